/*
 * Creates a project by rendering embedded template files into a temporary directory and then
 * publishing that directory under its final name. Create checks the SDK, name and destination
 * first, then writes and flushes the files, flushes the directories and renames. Until the rename
 * succeeds a guard object owns the temporary directory and removes it on every return.
 * ResolveInitDestination turns command arguments into a destination for Create, and RenderSuccess
 * formats the text for the path and SDK name that Create returns.
 */
#include "initproject/initproject.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "initproject/embedded.h"
#include "manifest/manifest.h"
#include "paths/paths.h"

namespace velmor::initproject {

namespace initproject {

// The map is built on first use and lives until the program ends, so Create can hold an iterator
// into it. A key is also the first path component of that SDK's embedded files, so the two must
// agree.
const std::map<std::string, std::string, std::less<>>& SDKNames() {
  static const std::map<std::string, std::string, std::less<>> names = {{"typescript", "TypeScript"}};
  return names;
}

// Template entries that never reach a project, should a template carry
// them.
bool SkippedTemplatePath(std::string_view rel) {
  // Matches whole path components: "node_modules" and "node_modules/a.js" are skipped,
  // "node_modules_old" is not.
  for (std::string_view dir : {std::string_view("node_modules"), std::string_view("vendor/ziruvovod-sdk")}) {
    if (rel == dir || (rel.starts_with(dir) && rel.size() > dir.size() && rel[dir.size()] == '/')) return true;
  }
  return false;
}

std::string BaseName(std::string_view path) {
  std::string clean = manifest::CleanPath(path);
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Expects an absolute path: "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
std::string ParentOf(const std::string& abs) {
  auto slash = abs.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return abs.substr(0, slash);
}

// A file written whole and flushed: the rename that publishes the project
// must never make visible a file whose bytes are not yet on disk.
base::Status WriteFlushed(const std::string& path, std::string_view data) {
  // With O_EXCL a file that already exists is an error, so two template entries with the same path
  // cannot silently overwrite each other.
  VELMOR_ASSIGN(base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  // The mode passed to open is reduced by the umask; setting it again gives 0644 for every user.
  if (::fchmod(fd.get(), 0644) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  VELMOR_TRY(base::WriteAll(fd.get(), data));
  if (::fsync(fd.get()) != 0) return base::Fail(base::Error::Errno("fsync", path, errno));
  // The result of closing is passed on because some file systems report a failed write only then.
  return fd.Close();
}

base::Status MakeDir(const std::string& path) {
  // An existing directory is accepted. The chmod below undoes the effect of the umask on the mode
  // given here.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::Error::Errno("mkdir", path, errno));
  if (::chmod(path.c_str(), 0755) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  return base::Ok();
}

// Removes the staging directory however Create ends; after a successful
// rename it is gone already.
struct StagingDir {
  // Empty means there is nothing to remove, which holds before the directory is made and after it
  // is published.
  std::string path;
  ~StagingDir() {
    if (path.empty()) return;
    // The overload with an error code is used so that a failed removal cannot throw out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Does not follow links, so a dangling link counts as existing, just as it does for the rename.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace initproject

using namespace initproject;

std::vector<std::string> SupportedSDKs() {
  std::vector<std::string> out;
  for (const auto& [key, name] : SDKNames()) out.push_back(key);
  return out;
}

// Without a parent the name may itself be a path and is returned trimmed. With one it must be a
// single component: "my-app" and "../packages" give "../packages/my-app", while "a/b" is refused.
// Backslashes are refused as well.
base::Result<std::string> ResolveInitDestination(std::string_view name_arg, std::string_view parent_arg) {
  std::string name = base::TrimSpace(name_arg);
  std::string parent = base::TrimSpace(parent_arg);
  if (name.empty()) return base::Fail("project name is required");
  if (parent.empty()) return name;
  if (name.starts_with('/') || name.find_first_of("/\\") != std::string::npos) {
    return base::Failf("use either a simple name with --path, or a full destination without --path (got name {} and "
                       "--path {})",
                       base::Quote(name), base::Quote(parent));
  }
  return (std::filesystem::path(parent) / name).string();
}

// Makes one pass per key, in map order. An inserted value is not searched again for its own key
// but is for later ones: if "a" has the value "{{b}}" and "b" is a key too, the result holds b's
// value. Markers with unknown keys stay as they are.
std::string ApplyPlaceholders(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out(text);
  for (const auto& [key, value] : values) {
    const std::string marker = "{{" + key + "}}";
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(marker, from)) != std::string::npos; from = at + marker.size()) {
      next.append(out, from, at - from);
      next += value;
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

// The existence check and the rename are a single step in the kernel. A plain rename would replace
// an empty directory, and a separate check beforehand would leave a gap in which the destination
// could appear.
base::Status PublishNoReplace(const std::string& staging, const std::string& destination) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::Error::Errno("rename", destination, errno));
  }
  return base::Ok();
}

base::Result<Created> Create(std::string_view destination_arg, std::string_view sdk_arg) {
  std::string destination = base::TrimSpace(destination_arg);
  if (destination.empty()) return base::Fail("destination is required");
  std::string sdk = base::TrimSpace(sdk_arg);
  if (sdk.empty()) sdk = std::string(kDefaultSDK);
  auto sdk_name = SDKNames().find(sdk);
  if (sdk_name == SDKNames().end()) {
    return base::Failf("unsupported SDK {}; supported SDKs: {}", base::Quote(sdk), base::Join(SupportedSDKs(), ", "));
  }
  // The slash keeps an SDK from matching the files of another whose name merely starts the same
  // way.
  const std::string prefix = sdk + "/";
  bool have_template = false;
  for (std::size_t i = 0; i < kEmbeddedFileCount; i++) have_template |= kEmbeddedFiles[i].path.starts_with(prefix);
  if (!have_template) return base::Failf("template missing for SDK {}", base::Quote(sdk));

  const std::string name = BaseName(destination);
  VELMOR_TRY(manifest::ValidateProjectName(name));
  VELMOR_ASSIGN(std::string abs, paths::Absolute(destination));
  const std::string parent = ParentOf(abs);
  // From here on the disk is changed, so the checks on SDK and name have to come before this. The
  // parent must exist for the temporary directory to be made in it, which keeps the rename on one
  // file system.
  if (auto st = base::MkdirAll(parent, 0755); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "create destination parent"));
  }
  struct stat st;
  // An early answer that saves the work; the rename at the end still decides if the destination
  // appears in the meantime.
  if (::lstat(abs.c_str(), &st) == 0) return base::Failf("destination already exists: {}", destination);
  if (errno != ENOENT) return base::Fail(base::Error::Errno("lstat", abs, errno));

  StagingDir staging;
  std::string pattern = parent + "/.ziruvovod-init-XXXXXX";
  // The call writes the chosen name into the string itself. The guard is given the path only after
  // success, so a failure leaves it nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Error::Wrap(base::Error::Errno("mkdtemp", pattern, errno), "create project staging directory"));
  }
  staging.path = pattern;

  const std::map<std::string, std::string> values = {{"name", name},
                                                     {"version", std::string(kStarterVersion)},
                                                     {"description", "Replace with a description."},
                                                     {"sdk", sdk}};
  // The temporary directory itself, first in the list and therefore flushed last. Every other
  // entry is added after its parent, an order that the flushing relies on.
  std::vector<std::string> dirs = {"."};
  for (std::size_t i = 0; i < kEmbeddedFileCount; i++) {
    const EmbeddedFile& f = kEmbeddedFiles[i];
    if (!f.path.starts_with(prefix)) continue;
    std::string rel(f.path.substr(prefix.size()));
    if (SkippedTemplatePath(rel)) continue;
    // Every directory on the way, parents first.
    for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      // For "src/a/b.ts" this yields "src" and then "src/a"; the list also keeps a directory
      // shared by several files from being made twice.
      std::string dir = rel.substr(0, slash);
      if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
      VELMOR_TRY(MakeDir(staging.path + "/" + dir));
      dirs.push_back(dir);
    }
    VELMOR_TRY(WriteFlushed(staging.path + "/" + rel, ApplyPlaceholders(f.content, values)));
  }
  // The temporary directory was made with mode 0700, which would otherwise become the mode of the
  // project root.
  if (::chmod(staging.path.c_str(), 0755) != 0) {
    return base::Fail(base::Error::Wrap(base::Error::Errno("chmod", staging.path, errno), "set project root permissions"));
  }
  // Children before parents, so that each directory's entries are
  // durable before the directory itself is.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) VELMOR_TRY(base::FsyncDir(staging.path + "/" + *it));

  if (auto published = PublishNoReplace(staging.path, abs); !published) {
    // Tells a destination created since the first check apart from other rename failures, so that
    // both checks give the same message.
    if (Exists(abs)) return base::Failf("destination already exists: {}", destination);
    return base::Fail(base::Error::Wrap(published.error(), "publish generated project"));
  }
  staging.path.clear();
  // Makes the rename itself durable. If this fails the error is returned although the project is
  // already in place.
  VELMOR_TRY(base::FsyncDir(parent));
  return Created{.path = abs, .sdk_name = sdk_name->second};
}

// Each shell has its own way to put a quote inside single quotes. For the path "/it's", PowerShell
// gets '/it''s' with the quote doubled, and a POSIX shell gets '/it'"'"'s', which closes the
// string, adds a quoted quote and opens it again.
std::string RenderSuccess(std::string_view project_path, std::string_view sdk_name, std::string_view platform) {
  std::string enter;
  if (platform == "windows") {
    std::string quoted;
    for (char c : project_path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    enter = "Set-Location -LiteralPath '" + quoted + "'";
  } else {
    std::string quoted;
    for (char c : project_path) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    enter = "cd '" + quoted + "'";
  }
  // With no slash in the path, rfind returns npos and adding 1 wraps to 0, so the whole path is
  // taken.
  std::string base_name(project_path.substr(project_path.rfind('/') + 1));
  std::string out;
  out += "Creating ziruvovod...\n\n";
  out += "\xe2\x9c\x93 Generated project\n\n";
  out += "Location\n\n";
  out += "  " + std::string(project_path) + "\n\n";
  out += "SDK\n\n";
  out += "  " + std::string(sdk_name) + "\n\n";
  out += "Next steps\n\n";
  out += "  " + enter + "\n";
  out += "  npm ci\n";
  out += "  npm run build\n";
  out += "  npm test\n";
  out += "  velmor ziruvovod pack . --check\n";
  out += "  velmor ziruvovod pack .\n";
  out += "  velmor ziruvovod push " + base_name + ":" + std::string(kStarterVersion) + "\n";
  return out;
}

}  // namespace velmor::initproject
