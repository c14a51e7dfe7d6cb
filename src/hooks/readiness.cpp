/*
 * Tells a hook whether a live watcher and an answering service are there to wait for.
 * hookServiceReady goes from the stored answer to a lock, a second read, and only then a probe
 * whose result is stored for later hooks. Ages are measured against the now that the caller passes
 * in, not a clock read here. watcherAlive stands apart and needs only the heartbeat file.
 */
#include "hooks/readiness.h"

#include "base/json.h"
#include "base/url.h"
#include "http/http.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::hooks {

template <class V, base::RecordOf<hookServiceState> R>
void JSONFields(V& v, R& s) {
  v("API", s.API);
  v("AccountKey", s.AccountKey);
  v("Profile", s.Profile);
  v("CheckedAt", s.CheckedAt);
  v("Ready", s.Ready);
}

namespace readiness {
namespace {

constexpr std::string_view kServiceLock = "hook-service";
// How far ahead of now a heartbeat may be before it is a stale one.
constexpr std::chrono::seconds kHeartbeatAhead{5};

std::string servicePath(const std::string& dir) { return paths::Join({dir, "hook-service.json"}); }

}  // namespace
}  // namespace readiness

bool watcherAlive(const std::string& dir, const base::Time& now) {
  base::Time beat;
  if (!watch::Read(paths::Join({dir, watch::kHeartbeatFile}), beat)) return false;
  auto age = now.Sub(beat);
  // The age is negative for a beat ahead of now: 4 s ahead gives -4 s and passes, 6 s ahead gives
  // -6 s and is refused.
  if (age < -std::chrono::duration_cast<std::chrono::nanoseconds>(readiness::kHeartbeatAhead)) return false;
  return age < std::chrono::duration_cast<std::chrono::nanoseconds>(watch::kHeartbeatFresh);
}

cachedReadiness cachedHookReadiness(const std::string& dir, const watch::Config& cfg, const base::Time& now) {
  hookServiceState s;
  if (!watch::Read(readiness::servicePath(dir), s)) return {};
  // The file holds one login's answer, so a record made for another login counts as no answer.
  if (s.API != cfg.API || s.AccountKey != cfg.AccountKey || s.Profile != cfg.Profile) return {};
  auto age = now.Sub(s.CheckedAt);
  auto life = s.Ready ? std::chrono::duration_cast<std::chrono::nanoseconds>(kReadyCacheLife)
                      : std::chrono::duration_cast<std::chrono::nanoseconds>(kNotReadyCacheLife);
  // The end is exclusive: a ready answer serves at 1.9 s but not at 2 s. A record from the future
  // is refused as well.
  if (age < std::chrono::nanoseconds::zero() || age >= life) return {};
  return {s.Ready, true};
}

void recordHookReadiness(const std::string& dir, bool ready, const watch::Config& cfg, const base::Time& now) {
  // A cache that cannot be written only costs a later probe.
  (void)watch::Write(readiness::servicePath(dir), hookServiceState{cfg.API, cfg.AccountKey, cfg.Profile, now, ready});
}

bool hookServiceReady(const base::Context& ctx, const std::string& dir, const watch::Config& cfg,
                      const base::Time& now) {
  if (auto c = cachedHookReadiness(dir, cfg, now); c.valid) return c.ready;
  bool ready = false;
  (void)watch::Locked(dir, readiness::kServiceLock, [&]() -> base::Status {
    // Another hook may have stored its answer between the first read and this lock.
    if (auto c = cachedHookReadiness(dir, cfg, now); c.valid) {
      ready = c.ready;
      return base::Ok();
    }
    ready = pingHookService(ctx, cfg.API);
    // Stamped with the caller's now, from before the probe, so the probe's own time counts against
    // the answer's life.
    recordHookReadiness(dir, ready, cfg, now);
    return base::Ok();
  });
  return ready;
}

std::string healthURL(std::string_view apiURL) {
  std::string base(apiURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/api")) base.resize(base.size() - 4);
  base += "/healthz";
  auto u = base::ParseURL(base);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || u->Host.empty() || u->User || !u->RawQuery.empty() ||
      u->ForceQuery || !u->Fragment.empty() || base.find('#') != std::string::npos) {
    return {};
  }
  return base;
}

bool pingHookService(const base::Context& ctx, std::string_view apiURL) {
  std::string url = healthURL(apiURL);
  if (url.empty()) return false;
  auto [probe, cancel] = base::Context::WithTimeout(ctx, kProbeLimit);
  http::Client client(http::NewNetworkTransport({}), {.Timeout = kProbeLimit});
  http::Request req;
  req.URL = url;
  req.MaxBodyBytes = kProbeBodyBytes;
  req.MaxErrorBodyBytes = 1;
  auto resp = client.Do(probe, std::move(req));
  cancel();
  if (!resp || resp->StatusCode != 200) return false;
  auto doc = base::Parse(resp->Body);
  if (!doc || !doc->is_object()) return false;
  auto ok = doc->find("ok");
  // Only a JSON true counts; the string "true" or the number 1 does not.
  return ok != doc->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace velmor::hooks
