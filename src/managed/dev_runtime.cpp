/*
 * Chooses the executable for a managed task and keeps copies of development builds. TaskBinary
 * checks the release before anything else, then returns either the running program, if the
 * environment, build, profile and service all qualify, or a versioned path under the task's
 * runtime home. StageDevelopmentBinary stands apart and files each copy under the digest of its
 * contents.
 */
#include "managed/dev_runtime.h"

#include <arpa/inet.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/url.h"
#include "managed/dev_runtime_build_values.h"
#include "managed/runtime_home.h"
#include "managed/store.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {
namespace dev_runtime_cpp {
namespace {

// Only a literal address counts: a name such as localhost resolves
// through whatever the system says.
bool loopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool developmentService(std::string_view api) {
  auto url = base::ParseURL(api);
  if (!url || !url->Opaque.empty()) return false;
  const std::string host = url->Hostname();
  bool hostOK = false;
  if (url->Scheme == "https") {
    hostOK = host.ends_with(dev_runtime_build::kDevTunnelSuffix);
  } else if (url->Scheme == "http") {
    hostOK = loopbackLiteral(host);
  }
  // The URL must be the bare endpoint. A trailing '#' with nothing behind it leaves the fragment
  // empty, hence the search of the text itself.
  return hostOK && url->Path == "/api" && url->RawPath.empty() && !url->User && url->RawQuery.empty() &&
         !url->ForceQuery && url->Fragment.empty() && !api.contains('#');
}

}  // namespace
}  // namespace dev_runtime_cpp

bool ValidTaskRelease(std::string_view release) {
  return release == kDevRelease || runtimeversion::IsStableVersion(release);
}

bool DevelopmentRuntimeFor(const base::Environment& env, std::string_view build_version, std::string_view api,
                           std::string_view profile) {
  return env.Get("VELMOR_DEV_CLI") == "1" && build_version == "dev" && profile == "local-dev" &&
         dev_runtime_cpp::developmentService(api);
}

bool DevelopmentRuntime(const base::Environment& env, std::string_view api, std::string_view profile) {
  return DevelopmentRuntimeFor(env, velmor::build::kVersion, api, profile);
}

base::Result<std::string> TaskBinary(const Task& task, const base::Environment& env) {
  // Comes first because the release is joined into a path below, where "../" would lead out of the
  // versions directory.
  if (!ValidTaskRelease(task.release)) return base::Fail(ErrInvalidRecord());
  if (task.release == kDevRelease) {
    if (!DevelopmentRuntime(env, task.api, task.profile)) {
      return base::Fail(
          "local development tasks require the dev CLI, VELMOR_DEV_CLI=1, local-dev profile, and an HTTPS ngrok "
          "API");
    }
    auto exe = runtimeversion::executablePath(env);
    if (!exe) return base::Fail("cannot find executable path");
    return *exe;
  }
  VELMOR_ASSIGN(std::string home, TaskRuntimeHome(task, env));
  return paths::Join({home, ".local", "share", "velmor", "versions", task.release, "velmor"});
}

base::Result<std::string> StageDevelopmentBinary(const std::string& source, const std::string& store_root) {
  VELMOR_ASSIGN(std::string bytes, base::ReadFile(source));
  const std::string digest = base::Sha256Hex(bytes);
  const std::string dir = paths::Join({store_root, "development", digest});
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole source is the
  // name.
  const std::string target = paths::Join({dir, source.substr(source.find_last_of('/') + 1)});
  // The copy is hashed again, not trusted for its directory name: a missing, unreadable or altered
  // one falls through and is written anew.
  if (auto staged = base::ReadFile(target); staged && base::Sha256Hex(*staged) == digest) return target;
  VELMOR_TRY(base::WriteFileAtomic(target, bytes, {.mode = 0700, .temp_prefix = ".velmor-"}));
  return target;
}

}  // namespace velmor::managed
