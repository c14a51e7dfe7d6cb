#include "managed/result_status.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/task_group.h"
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

namespace result_status_cpp {

// A report counted and ready to go.
struct prepared {
  std::string api;
  std::string token;
  ferrowick::ManagedStatus status;
};

// The report of state, counted; nullopt when the task is not reported or
// anything it needs is missing.
std::optional<prepared> prepare(const std::string& store_root, std::string_view state, const Task& task) {
  if (task.release.empty() || task.release == "dev" || task.account_id.empty()) return std::nullopt;
  std::string configDir = paths::Clean(store_root + "/..");
  ferrowick::ConfigStore credentials{.Path = paths::Join({configDir, "config.json"})};
  auto stored = credentials.StoredAuthE(ferrowick::AuthKey(task.api, task.profile));
  if (!stored || !stored->found) return std::nullopt;
  std::string token = std::move(stored->auth.Token);
  if (token.empty() || ferrowick::IsAnonymousToken(token)) return std::nullopt;
  auto id = watch::EnsureInstallationID(InstallationIdentityDir(store_root, task.api, task.profile));
  if (!id) return std::nullopt;
  auto sequence = CountObservation(store_root, task.handle);
  if (!sequence) return std::nullopt;

  return prepared{.api = task.api,
                  .token = std::move(token),
                  .status = ferrowick::ManagedStatus{.InstallationID = *id,
                                                     .Repository = sourcesnapshot::Digest(task.repository_id),
                                                     .Task = task.handle,
                                                     .Agent = task.agent,
                                                     .Release = task.release,
                                                     .Protocol = kManagedProtocol,
                                                     .Policy = task.bootstrap.policy.update_policy,
                                                     .State = std::string(state),
                                                     .Sequence = *sequence,
                                                     .Paused = task.paused,
                                                     .HookActivated = task.hook_activated}};
}

void send(const base::Context& ctx, const prepared& report) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kReportLimit);
  ferrowick::Client client = ferrowick::NewClientWithBaseURL(report.api);
  // Best effort: the service only watches, and the command's own outcome
  // never depends on it.
  (void)ferrowick::ReportManagedStatus(client, limited, report.token, report.status);
  cancel();
}

}  // namespace result_status_cpp

void ReportManagedStatus(const base::Context& ctx, const std::string& store_root, std::string_view state,
                         const Task& task) {
  if (auto report = result_status_cpp::prepare(store_root, state, task)) result_status_cpp::send(ctx, *report);
}

base::Status ObserveAndReport(const base::Context& ctx, const Store& store, std::string_view state, const Task& task) {
  if (task.handle.empty()) {
    ReportManagedStatus(ctx, store.root, state, task);
    return base::Ok();
  }
  // The observation and the report's counter are two records, each
  // written and synced: they are written at once, so that the waits for
  // the disk overlap. The report still goes out only once the observation
  // is kept.
  base::Status observed = base::Fail("observation not written");
  std::optional<result_status_cpp::prepared> report;
  {
    base::TaskGroup writer(ctx);
    if (writer.Spawn([&] { observed = store.Observe(state, task); })) {
      report = result_status_cpp::prepare(store.root, state, task);
    } else {
      observed = store.Observe(state, task);
      if (observed) report = result_status_cpp::prepare(store.root, state, task);
    }
    (void)writer.Wait();  // the outcome is in observed
  }
  VELMOR_TRY(observed);
  if (report) result_status_cpp::send(ctx, *report);
  return base::Ok();
}

}  // namespace velmor::managed
