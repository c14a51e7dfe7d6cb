#include "buildstate/stage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "buildstate/copy_walk.h"

namespace velmor::buildstate {
namespace stage_cpp {

// Build output, Git metadata and our own state never reach a build.
constexpr std::string_view kExcludedTop[] = {"dist", ".git", ".publication-locks", ".ziruvovod-train", ".worktrees"};

base::Error staged(const base::Error& cause) {
  return base::Error::Wrapf(cause, "stage build source: " + cause.message());
}

// Makes the remembered dependency links in the staging copy, then checks
// that each leads, without leaving the copy, to a file or directory.
// Made only now, so that the walk never meets a link it created.
base::Status createLinks(const base::Context& ctx, const base::ConfinedRoot& stage,
                         const std::vector<internal::DependencyLink>& links) {
  for (const auto& l : links) {
    if (base::Error e = ctx.Err()) return base::Fail(staged(e));
    const auto slash = l.path.rfind('/');
    const std::string dir = l.path.substr(0, slash);
    const std::string name = l.path.substr(slash + 1);
    auto parent = stage.OpenFile(dir, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    base::Error err = parent ? base::Error() : parent.error();
    if (parent && ::symlinkat(l.target.c_str(), parent->get(), name.c_str()) != 0) {
      err = base::Error::Errno("symlink", l.path, errno);
    }
    if (err) {
      return base::Fail(base::Error::Wrapf(err, fmt::format("stage build source: create dependency symlink {}: {}",
                                                            base::Quote(l.path), err.message())));
    }
  }
  for (const auto& l : links) {
    if (base::Error e = ctx.Err()) return base::Fail(staged(e));
    struct stat st {};
    auto fd = stage.OpenFile(l.path, O_PATH);
    base::Error err = fd ? base::Error() : fd.error();
    if (fd && ::fstat(fd->get(), &st) != 0) err = base::Error::Errno("stat", l.path, errno);
    if (err) {
      return base::Fail(base::Error::Wrapf(
          err, fmt::format("stage build source: dependency symlink {} has an unavailable or unsafe target: {}",
                           base::Quote(l.path), err.message())));
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return base::Failf("stage build source: dependency symlink {} resolves to an unsupported file",
                         base::Quote(l.path));
    }
  }
  return base::Ok();
}

base::Status fill(const base::Context& ctx, const base::ConfinedRoot& project, const base::ConfinedRoot& stage,
                  const StageOptions& options) {
  internal::CopyRules rules{.source_noun = "build source",
                            .limit_noun = "build source",
                            .excluded_top = {std::begin(kExcludedTop), std::end(kExcludedTop)},
                            .allow_dependency_links = options.allow_dependency_links,
                            .limits = options.limits};
  if (options.exclude_node_modules) rules.excluded_top.push_back("node_modules");
  auto copied = internal::CopyTree(ctx, project.fd(), stage.fd(), rules);
  if (!copied) return base::Fail(staged(copied.error()));
  VELMOR_TRY(createLinks(ctx, stage, copied->links));
  // Directory modes last: a read-only directory must still take its links.
  if (auto modes = internal::ApplyModes(ctx, stage, copied->modes); !modes) return base::Fail(staged(modes.error()));
  return base::Ok();
}

}  // namespace stage_cpp

base::Result<std::string> StageProject(const base::Context& ctx, const base::ConfinedRoot& project,
                                       const std::string& project_path, const StageOptions& options) {
  const auto slash = project_path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : project_path.substr(0, slash);
  std::string path = (parent == "/" ? "" : parent) + "/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    base::Error cause = base::Error::Errno("mkdirtemp", path, errno);
    return base::Fail(base::Error::Wrapf(cause, "create build staging directory: " + cause.message()));
  }
  base::Status filled = [&]() -> base::Status {
    // The parent is anyone's directory as far as we know: what we open
    // must be the directory mkdtemp made, not something put in its place.
    VELMOR_ASSIGN(struct stat made, base::Lstat(path));
    VELMOR_ASSIGN(base::ConfinedRoot stage, base::ConfinedRoot::Open(path));
    struct stat opened;
    if (::fstat(stage.fd(), &opened) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
    if (!S_ISDIR(made.st_mode) || opened.st_dev != made.st_dev || opened.st_ino != made.st_ino) {
      return base::Fail("create build staging directory: staging directory was replaced");
    }
    return stage_cpp::fill(ctx, project, stage, options);
  }();
  if (!filled) {
    // A failed staging copy leaves nothing behind; its own failure is the
    // one to report.
    (void)RemoveTree(path);
    return base::Fail(filled.error());
  }
  return path;
}

}  // namespace velmor::buildstate
