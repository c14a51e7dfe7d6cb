// Whether a hook should wait for a review: a background watcher is alive
// and the service answers its health check. The answer is cached in the
// state directory for a few seconds, so a burst of hooks costs one probe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/text.h"
#include "watch/config.h"

namespace velmor::hooks {

inline constexpr std::chrono::seconds kReadyCacheLife{2};
inline constexpr std::chrono::seconds kNotReadyCacheLife{10};
inline constexpr std::chrono::milliseconds kProbeLimit{500};
inline constexpr std::size_t kProbeBodyBytes = 1024;

struct hookServiceState {
  std::string API;
  std::string AccountKey;
  std::string Profile;
  base::Time CheckedAt;
  bool Ready = false;
};

// A heartbeat under 5 s old. One more than 5 s ahead of now (a clock that
// stepped back, or a forged file) is stale: a dead watcher must not make
// every Stop wait.
bool watcherAlive(const std::string& dir, const base::Time& now);

struct cachedReadiness {
  bool ready = false;
  bool valid = false;
};
cachedReadiness cachedHookReadiness(const std::string& dir, const watch::Config& cfg, const base::Time& now);
void recordHookReadiness(const std::string& dir, bool ready, const watch::Config& cfg, const base::Time& now);

// The cached answer, else one probe under the "hook-service" lock (busy:
// not ready without probing).
bool hookServiceReady(const base::Context& ctx, const std::string& dir, const watch::Config& cfg,
                      const base::Time& now);

// GET <API base without "/api">/healthz within 500 ms, no redirect
// followed, no credential: ready on 200 with {"ok":true} in the first
// 1024 bytes.
bool pingHookService(const base::Context& ctx, std::string_view apiURL);

// The probe's URL, or "" when the API URL cannot be probed.
std::string healthURL(std::string_view apiURL);

}  // namespace velmor::hooks
