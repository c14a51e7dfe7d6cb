// The upload approval a per-turn watcher reports in its control replies:
// re-derived from the installer state at every reply, so that a withdrawn
// grant or an uninstallation shows at once, with the account of the token
// from a cache that the service fills in the background.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/task_group.h"
#include "cli/command.h"
#include "cmd/watch/watch_configuration.h"
#include "cmd/watch/watch_credentials.h"
#include "sessionwatch/records.h"
#include "watch/watch_env.h"

namespace velmor::cmd {

// The account each token belongs to. Asking the service takes up to five
// seconds, and the evidence goes into every reply of the watcher's loop,
// whose clients give up after five: so each token is looked up once, on a
// task of its own, and a reply takes what is known by then.
class watchAccounts {
 public:
  // The account id of a token, or why there is none.
  using Lookup = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& token)>;

  // Lookups run as tasks of group.
  watchAccounts(base::TaskGroup& group, Lookup lookup);

  // Starts the lookup of token unless its account is known or being looked
  // up; a failed lookup is tried again once kRetryAfter has passed.
  void Prefetch(const std::string& token);
  // The account when known; never waits (starts the lookup as Prefetch).
  std::optional<std::string> Account(const std::string& token);

  static constexpr std::chrono::seconds kRetryAfter{10};

 private:
  struct entry {
    std::optional<std::string> account;
    bool running = false;
    bool failed = false;
    base::Clock::time_point failedAt{};
  };
  // Shared with the lookups under way, which may end after this does.
  struct known {
    Lookup lookup;
    std::mutex mu;
    std::map<std::string, entry> entries;
  };

  base::TaskGroup& group_;
  std::shared_ptr<known> known_;
};

// The service's answer to who a token belongs to, within 5 s: its
// non-empty account id.
watchAccounts::Lookup serviceAccountLookup(const std::string& apiURL);

// The evidence for the watcher's configuration (its resolved API, token,
// agent and manager home): none once uninstalling.json exists, the state
// cannot be read, the service and agent are no longer approved, the token
// resolves to another one or its account is not known (yet).
std::optional<sessionwatch::ConsentEvidence> currentWatchConsent(cli::Command& cmd, const base::Environment& env,
                                                                 const watch::watchEnvironment& file,
                                                                 const watchCredentials& credentials,
                                                                 const watchConfiguration& cfg,
                                                                 watchAccounts& accounts);

}  // namespace velmor::cmd
