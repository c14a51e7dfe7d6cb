/*
 * Turns user input into what packing works on: a checked builder name, a confined handle on the
 * project directory, the manifest as bytes and parsed form, and an optional local name. The
 * directory is opened first, and its root is then what the manifest is read through.
 */
#include "pack/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "blobsource/blobsource.h"
#include "pack/layer.h"
#include "paths/paths.h"

namespace velmor::pack {

base::Status CheckBuilder(std::string_view builder) {
  if (builder.empty() || builder == "local" || builder == "docker") return base::Ok();
  return base::Failf("unsupported builder {}; supported builders: local, docker", base::Quote(builder));
}

base::Result<ValidatedProject> OpenValidatedProject(std::string_view dir) {
  VELMOR_ASSIGN(std::string abs, paths::Absolute(dir.empty() ? "." : dir));
  struct stat st;
  // lstat does not follow the last element, so a project path that is itself a link is refused
  // below. Links in parent directories are accepted and resolved afterwards.
  if (::lstat(abs.c_str(), &st) != 0) {
    return base::Fail(base::Error::Wrap(base::Error::Errno("lstat", abs, errno), "project directory"));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("project path must be an existing non-symlink directory");
  auto canonical = paths::ResolveLinks(abs);
  if (!canonical) return base::Fail(base::Error::Wrap(canonical.error(), "canonicalize project directory"));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(*canonical));
  return ValidatedProject{.dir = *canonical, .root = std::move(root)};
}

// Compares device and inode of the path before and after the read, so a manifest replaced
// meanwhile is refused. Parsing waits until that check has passed.
base::Result<ProjectManifest> ReadProjectManifest(const base::ConfinedRoot& root) {
  VELMOR_ASSIGN(struct stat before, root.Stat(kManifestFileName));
  base::Result<std::string> data = [&]() -> base::Result<std::string> {
    // O_NONBLOCK keeps a FIFO under this name from stalling the open; the file type check then
    // rejects it.
    VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(kManifestFileName, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", kManifestFileName, errno));
    if (!S_ISREG(st.st_mode)) return base::Failf("{} is not a regular file", kManifestFileName);
    // One byte past the parser's bound is enough for it to refuse the
    // file with its own message; the rest is never read.
    std::string bytes;
    const std::size_t want = manifest::kMaxManifestBytes + 1;
    char buf[32768];
    while (bytes.size() < want) {
      ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, want - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Error::Errno("read", kManifestFileName, errno));
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
  }();
  if (!data) return base::Fail(data.error());
  auto after = root.Stat(kManifestFileName);
  if (!after || after->st_dev != before.st_dev || after->st_ino != before.st_ino) {
    base::Error changed = base::Error::New("manifest changed while reading");
    if (!after) return base::Fail(blobsource::JoinErrors(after.error(), changed));
    return base::Fail(changed);
  }
  VELMOR_ASSIGN(manifest::Manifest m, manifest::Parse(*data));
  return ProjectManifest{.bytes = std::move(*data), .manifest = std::move(m)};
}

// Blank text is a valid answer meaning no override, and it returns before the parser is needed.
base::Result<std::string> NormalizeNameOverride(std::string_view text, const ReferenceParser& parse) {
  std::string name = base::TrimSpace(text);
  if (name.empty()) return name;
  if (name.find('@') != std::string::npos) return base::Fail("--name must not include a digest");
  // A colon counts as a tag only after the last slash, since an earlier one belongs to a registry
  // port. "localhost:5000/team/app" has its colon at 9 and last slash at 19 and passes;
  // "team/app:1.0" has them at 8 and 4 and is refused.
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return base::Fail("--name must not include a tag; version comes from ziruvovod.yaml");
  }
  if (!parse) return base::Fail("reference parser dependency is required for --name");
  // The parser only judges the name. Its result is dropped, so no normalised form replaces what
  // the user wrote.
  if (auto ref = parse(name); !ref) return base::Fail(base::Error::Wrap(ref.error(), "invalid --name"));
  return name;
}

}  // namespace velmor::pack
