/*
 * Builds a project with docker and publishes the dist/ directory that comes out. ContainerBuild
 * first checks the lock file and the docker lookup, then makes a temporary directory for the build
 * file and the exported output, and a staging copy of the project that docker gets as its build
 * context. Each directory gets a cleanup guard as soon as it exists, so every later return removes
 * it. Publishing reads from the temporary directory and therefore has to finish before the guards
 * run.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/environment.h"
#include "buildstate/stage.h"
#include "buildstate/tree_copy.h"
#include "distpublish/publish.h"
#include "paths/paths.h"
#include "projectbuild/build.h"
#include "projectbuild/builders.h"

namespace velmor::projectbuild {

namespace container_build {

// A directory that goes, with everything in it, however the build ends.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    if (!path.empty()) (void)buildstate::RemoveTree(path);  // nothing left to report a failure to
  }
};

base::Result<std::string> MakeTempDir() {
  // mkdtemp overwrites the XXXXXX in place, so after success pattern holds the real directory name
  // and can be returned as it is.
  std::string pattern = base::TempDir() + "/ziruvovod-pack-docker-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(base::Error::Errno("create docker build directory", pattern, errno));
  }
  return pattern;
}

base::Status WriteBuildFile(const std::string& path) {
  // O_EXCL makes an existing file or link at path an error, so nothing already there is
  // overwritten or followed.
  VELMOR_ASSIGN(base::UniqueFd fd,
                base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The mode is exact whatever the umask: the container build reads it.
  if (::fchmod(fd.get(), 0644) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  VELMOR_TRY(base::WriteAll(fd.get(), ContainerBuildFile()));
  // Close is part of the result, because a write error may only show up when the descriptor is
  // closed.
  return fd.Close();
}

}  // namespace container_build

base::Status ContainerBuild(const base::Context& ctx, const pack::BuildOptions& o, const BuildEnvironment& tools,
                            const BuildTarget& target) {
  using namespace container_build;
  const base::ConfinedRoot& project = target.project.root;
  // npm ci installs what the lock file pins; a shrinkwrap file is not one.
  auto lockFile = project.OpenFile("package-lock.json", O_PATH);
  // O_PATH only locates the file. Absence gets the explanatory message, while any other failure
  // keeps its own error.
  if (!lockFile) {
    if (!base::IsNotExist(lockFile.error())) return base::Fail(lockFile.error());
    return base::Fail("docker release build requires package-lock.json and npm ci");
  }
  if (tools.Docker.empty() || !tools.DockerError.empty()) {
    return base::Fail("build failed: docker was not found; install Docker or use --builder local");
  }
  VELMOR_ASSIGN(std::string tmp, MakeTempDir());
  RemovedAtEnd tmpCleanup{tmp};
  VELMOR_ASSIGN(std::string staging, buildstate::StageProject(ctx, project, target.project.dir,
                                                               buildstate::StageOptions::Container()));
  RemovedAtEnd stagingCleanup{staging};
  const std::string dockerfile = paths::Join({tmp, "Dockerfile"});
  VELMOR_TRY(WriteBuildFile(dockerfile));
  if (!tools.Run) return base::Fail(std::string(kNoRunner));

  // Docker's local output writes the build's final files below this directory, so a /dist in the
  // container becomes out/dist here.
  const std::string out = paths::Join({tmp, "out"});
  RunOutcome ran = tools.Run(ctx, BuildRun{.program = tools.Docker,
                                           .args = {"build", "--output", "type=local,dest=" + out, "-f", dockerfile,
                                                    staging},
                                           .env = target.env,
                                           .out = o.Stdout,
                                           .err = o.Stderr});
  if (!ran.status) return base::Wrapped(ran.status.error(), "docker build failed");
  const std::string dist = paths::Join({out, "dist"});
  struct stat st;
  // A zero exit status does not prove that there is output. stat follows links, so a dist that
  // links to a directory passes this check.
  if (::stat(dist.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("docker build did not produce dist/");
  return distpublish::PublishDist(ctx, target.state, project, dist);
}

}  // namespace velmor::projectbuild
