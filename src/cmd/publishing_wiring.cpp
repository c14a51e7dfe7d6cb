/*
 * Fills the application dependencies with the concrete parts that publishing needs: the local
 * repository, resolver, project builder, credential helper and registry factory. wirePublishing
 * reads RegistryHost and Auth from the same structure, so both must be set before it is called.
 * With prepare set it also creates the repository directory and recovers leftover transactions
 * first, before anything is built on the repository.
 */
#include "cmd/publishing_wiring.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

#include "application/publishing.h"
#include "base/files.h"
#include "base/process.h"
#include "buildstate/state_dir.h"
#include "cmd/root.h"
#include "oci/credentials.h"
#include "oci/token_cache.h"
#include "paths/paths.h"
#include "projectbuild/build.h"
#include "publishing/adapters.h"
#include "publishing/registry_factory.h"

namespace velmor::cmd {

namespace publishing_wiring {

// Whether the directory holds any entry; a missing one holds none.
base::Result<bool> HasEntries(const std::string& dir) {
  // O_NOFOLLOW refuses a symbolic link in the last path component, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::Error::Errno("open", dir, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("open", dir, err));
  }
  bool found = false;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    found = true;
    break;
  }
  int err = errno;
  ::closedir(d);
  if (!found && err != 0) return base::Fail(base::Error::Errno("readdir", dir, err));
  return found;
}

// A program's path on the search path, or why there is none.
void Find(const std::vector<std::string>& env, const char* name, std::string& path, base::Error& err) {
  // A missing program is recorded, not returned, so wiring succeeds on a machine without docker,
  // for example.
  auto found = base::LookPath(name, env);
  if (found) {
    path = *found;
  } else {
    err = found.error();
  }
}

}  // namespace publishing_wiring

base::Status wirePublishing(const base::Context& ctx, application::Dependencies& deps, const base::Environment& env,
                            bool prepare) {
  VELMOR_ASSIGN(std::string dataDir, paths::DataDir(env));
  VELMOR_ASSIGN(std::string stateDir, buildstate::ResolveBuildStateDir("", env));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  // Untrimmed: the reference parser trims it where it matters.
  const std::string ns = env.Get("VELMOR_REGISTRY_NAMESPACE");
  const std::string host = deps.RegistryHost;

  repository::Repository repo{.Root = paths::Join({dataDir, "repository-v1"}), .DefaultRegistry = host,
                              .DefaultNamespace = ns};
  // Without prepare nothing is created or recovered on disk here. Recover is skipped when the
  // transactions directory is missing or empty.
  if (prepare) {
    VELMOR_TRY(base::MkdirAll(repo.Root, 0700));
    VELMOR_ASSIGN(bool leftovers, publishing_wiring::HasEntries(paths::Join({repo.Root, "transactions"})));
    if (leftovers) VELMOR_TRY(repo.Recover(ctx));
  }

  const std::vector<std::string> environment = env.Entries();
  publishing::BuildEnvironment build;
  publishing_wiring::Find(environment, "npm", build.NPM, build.NPMError);
  publishing_wiring::Find(environment, "node", build.Node, build.NodeError);
  publishing_wiring::Find(environment, "docker", build.Docker, build.DockerError);
  build.Environment = environment;
  build.Run = publishing::RunBuild;

  auto docker = std::make_shared<oci::DockerCredentialStore>(oci::SystemDockerCredentialStore(home, {}));
  // Captures the environment by value, since the helper outlives this function.
  docker->RunHelper = [environment](const base::Context& c, const std::string& program, const std::string& input) {
    return publishing::RunCredentialProgram(c, program, input, environment);
  };

  auto references = std::make_shared<publishing::References>(host, ns);
  deps.RegistryNS = ns;
  deps.References = references;
  deps.Repository = std::make_shared<publishing::Repository>(repo);
  deps.Resolver = std::make_shared<publishing::Resolver>(repo);
  deps.Projects = std::make_shared<publishing::Projects>(std::make_shared<publishing::References>(host, ns), stateDir,
                                                         std::move(build), projectbuild::BuildProjectWithEnvironment);
  std::shared_ptr<application::AuthStore> auth = deps.Auth;
  deps.Registries = std::make_shared<publishing::RegistryFactory>(
      [auth, host](const std::string& apiURL, const std::string& profile) {
        return scopedAuth(*auth, apiURL, profile, host);
      },
      host, docker, oci::NewBearerTokenCache());
  return base::Ok();
}

}  // namespace velmor::cmd
