/*
 * Builds a project with the machine's own npm and publishes the resulting dist/. LocalBuild
 * decides from the project directory and the npm lookup whether a build can run at all, and
 * consults the stale-dist policy where node_modules or npm is missing. It then checks the Node
 * version, copies the project to a staging directory and runs npm only in that copy, so install
 * and build output does not land in the project. The child environment is computed once and shared
 * by the version check and the npm runs, which keeps the Node that was checked the one that npm
 * finds.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "buildstate/stage.h"
#include "buildstate/tree_copy.h"
#include "distpublish/publish.h"
#include "paths/paths.h"
#include "projectbuild/builders.h"

namespace velmor::projectbuild {

namespace local_build {

// Whether rel names something below root, links that stay inside it
// followed; only absence is false.
base::Result<bool> Present(const base::ConfinedRoot& root, std::string_view rel) {
  // O_PATH needs no read permission on the file itself, so an unreadable entry still counts as
  // present.
  auto fd = root.OpenFile(rel, O_PATH);
  if (fd) return true;
  if (base::IsNotExist(fd.error())) return false;
  return base::Fail(fd.error());
}

base::Result<bool> HasDistDirectory(const base::ConfinedRoot& project) {
  auto fd = project.OpenFile("dist", O_PATH);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return false;
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("fstat", "dist", errno));
  // A dist that exists but is no directory gives false rather than an error, so it cannot satisfy
  // the stale-dist policy.
  return S_ISDIR(st.st_mode);
}

// Whether the stale-dist policy lets this build go without running; the
// notice names why it cannot run.
base::Result<bool> SkipWithStaleDist(const pack::BuildOptions& o, const base::ConfinedRoot& project,
                                     std::string_view missing) {
  // Without the policy the project is not even looked at, and the caller goes on to its own error
  // or fallback.
  if (!o.AllowStaleDist) return false;
  VELMOR_ASSIGN(bool dist, HasDistDirectory(project));
  if (!dist) return false;
  if (o.Stderr != nullptr) {
    *o.Stderr << "Skipping build by explicit stale-dist policy: " << missing
              << " was not found, using existing dist/ output\n";
    o.Stderr->flush();
  }
  return true;
}

// The staging copy goes however the build ends.
struct RemoveStaging {
  std::string path;
  ~RemoveStaging() { (void)buildstate::RemoveTree(path); }  // nothing left to report a failure to
};

}  // namespace local_build

base::Status LocalBuild(const base::Context& ctx, const pack::BuildOptions& o, const BuildEnvironment& tools,
                        const BuildTarget& target) {
  using namespace local_build;
  const base::ConfinedRoot& project = target.project.root;
  // Missing node_modules is not fatal by itself: a lock file lets npm ci install them later. The
  // stale-dist policy is asked first, so with it and an existing dist/ the build is skipped even
  // when a lock file is there.
  VELMOR_ASSIGN(bool modules, Present(project, "node_modules"));
  if (!modules) {
    VELMOR_ASSIGN(bool skip, SkipWithStaleDist(o, project, "node_modules"));
    if (skip) return base::Ok();
    VELMOR_ASSIGN(bool lock, Present(project, "package-lock.json"));
    if (!lock) {
      // Assigns the outer lock; the shrinkwrap file is looked for only when package-lock.json is
      // absent.
      VELMOR_ASSIGN(lock, Present(project, "npm-shrinkwrap.json"));
    }
    if (!lock) {
      return base::Fail(
          "build failed: node_modules was not found and no package-lock.json or npm-shrinkwrap.json to install from; "
          "run npm install or use --builder docker");
    }
  }
  if (tools.NPM.empty() || !tools.NPMError.empty()) {
    VELMOR_ASSIGN(bool skip, SkipWithStaleDist(o, project, "npm"));
    if (skip) return base::Ok();
    return base::Fail("build failed: npm was not found; install Node 22/npm, use --builder docker, or explicitly allow "
                      "stale dist");
  }
  // /opt/node/bin/npm gives /opt/node/bin. For /npm the part before the slash is empty, so the
  // root directory is passed instead.
  const std::string npmDir = tools.NPM.substr(0, tools.NPM.find_last_of('/'));
  const std::vector<std::string> childEnv = WithPathPrefix(target.env, npmDir.empty() ? "/" : npmDir);
  // Runs before staging, so an unsupported Node fails without the cost of copying the project.
  VELMOR_TRY(ValidateNodeRuntime(ctx, tools, childEnv));

  VELMOR_ASSIGN(std::string staging, buildstate::StageProject(ctx, project, target.project.dir,
                                                               buildstate::StageOptions::Local()));
  // Declared before the staging root is opened and the tools run, so each return from here on
  // removes the copy.
  RemoveStaging cleanup{staging};
  if (!tools.Run) return base::Fail(std::string(kNoRunner));
  VELMOR_ASSIGN(base::ConfinedRoot stagingRoot, base::ConfinedRoot::Open(staging));
  // Asked of the copy and not of the project, since npm works in the copy: what matters is whether
  // the modules arrived there.
  VELMOR_ASSIGN(bool stagedModules, Present(stagingRoot, "node_modules"));
  // Both npm runs share the directory, environment and output streams; the lambda returns the
  // outcome and leaves the error wording to its caller.
  auto npm = [&](std::vector<std::string> args) {
    return tools.Run(ctx, BuildRun{.program = tools.NPM,
                                   .args = std::move(args),
                                   .dir = staging,
                                   .env = childEnv,
                                   .out = o.Stdout,
                                   .err = o.Stderr});
  };
  if (!stagedModules) {
    RunOutcome ci = npm({"ci"});
    if (!ci.status) return base::Wrapped(ci.status.error(), "build failed: npm ci");
  }
  RunOutcome built = npm({"run", "build"});
  if (!built.status) return base::Wrapped(built.status.error(), "build failed");
  // The result is computed before cleanup is destroyed, so the staged dist still exists while it
  // is published.
  return distpublish::PublishDist(ctx, target.state, project, paths::Join({staging, "dist"}));
}

}  // namespace velmor::projectbuild
