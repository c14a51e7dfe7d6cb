#include "managed/result_status.h"

#include <chrono>

#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "ferrowick/installations.h"
#include "ferrowick/response_error.h"
#include "managed/adoption.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "sourcesnapshot/manifest.h"
#include "watch/installation_id.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::managed {

namespace result_status_cpp {

// The report is advisory: a slow service must not hold up the agent.
constexpr std::chrono::seconds kReportLimit{2};

}  // namespace result_status_cpp

base::Result<int64_t> CountObservation(const std::string& store_root, std::string_view handle) {
  if (!ValidHandle(handle)) return base::Fail(ErrInvalidHandle());
  std::string name = "observation-" + std::string(handle);
  int64_t next = 0;
  VELMOR_TRY(watch::Locked(store_root, name, [&]() -> base::Status {
    std::string path = paths::Join({store_root, "observation-sequences", std::string(handle) + ".json"});
    int64_t count = 0;
    if (auto read = watch::Read(path, count); !read && !base::IsNotExist(read.error())) return read;
    next = count + 1;
    return watch::Write(path, next);
  }));
  return next;
}

void ReportManagedStatus(const base::Context& ctx, const std::string& store_root, std::string_view state,
                         const Task& task) {
  if (task.release.empty() || task.release == "dev" || task.account_id.empty()) return;
  std::string configDir = paths::Clean(store_root + "/..");
  ferrowick::ConfigStore credentials{.Path = paths::Join({configDir, "config.json"})};
  auto stored = credentials.StoredAuthE(ferrowick::AuthKey(task.api, task.profile));
  if (!stored || !stored->found) return;
  const std::string& token = stored->auth.Token;
  if (token.empty() || ferrowick::IsAnonymousToken(token)) return;
  auto id = watch::EnsureInstallationID(InstallationIdentityDir(store_root, task.api, task.profile));
  if (!id) return;
  auto sequence = CountObservation(store_root, task.handle);
  if (!sequence) return;

  ferrowick::ManagedStatus status{.InstallationID = *id,
                                  .Repository = sourcesnapshot::Digest(task.repository_id),
                                  .Task = task.handle,
                                  .Agent = task.agent,
                                  .Release = task.release,
                                  .Protocol = kManagedProtocol,
                                  .Policy = task.bootstrap.policy.update_policy,
                                  .State = std::string(state),
                                  .Sequence = *sequence,
                                  .Paused = task.paused,
                                  .HookActivated = task.hook_activated};
  auto [limited, cancel] = base::Context::WithTimeout(ctx, result_status_cpp::kReportLimit);
  ferrowick::Client client = ferrowick::NewClientWithBaseURL(task.api);
  // Best effort: the service only watches, and the command's own outcome
  // never depends on it.
  (void)ferrowick::ReportManagedStatus(client, limited, token, status);
  cancel();
}

}  // namespace velmor::managed
