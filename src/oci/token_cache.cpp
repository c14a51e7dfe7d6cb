// The bearer token cache.
#include "oci/token_cache.h"

#include "base/saturating_time.h"

namespace velmor::oci {

const base::Error& ErrTokenUnusable() {
  static const base::Error e = base::Error::Sentinel("registry bearer token is empty or expires too soon");
  return e;
}

bool usableBearerToken(std::string_view value, std::chrono::system_clock::time_point expiry,
                       std::chrono::system_clock::time_point now) {
  // The comparison is strict: a token expiring exactly 10 seconds from now is refused, one
  // expiring in 11 is accepted.
  return !value.empty() && base::SaturatingAdd(now, std::chrono::seconds(10)) < expiry;
}

BearerTokenCache::BearerTokenCache() : now_([] { return std::chrono::system_clock::now(); }) {}

BearerTokenCache::BearerTokenCache(NowFunc now) : now_(std::move(now)) {
  // An empty function is replaced here because get and getOrFetch call now_ without checking it.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<BearerTokenCache> NewBearerTokenCache() { return std::make_shared<BearerTokenCache>(); }

std::optional<std::string> BearerTokenCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (usableBearerToken(it->second.Value, it->second.ExpiresAt, now_())) return it->second.Value;
  // An entry that fails the check is dropped during the lookup; no other step sweeps out expired
  // tokens.
  entries_.erase(it);
  return std::nullopt;
}

void BearerTokenCache::invalidate(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  entries_.erase(key);
  // Erasing can't reach a token still being fetched, so the count is raised as well: getOrFetch
  // compares it before and after its fetch.
  ++generation_[key];
}

base::Result<std::string> BearerTokenCache::getOrFetch(const base::Context& ctx, const std::string& key,
                                                       const FetchFunc& fetch) {
  for (;;) {
    // The cache and the fetches in flight are read under one lock: a fetch
    // that ends between two looks would otherwise leave neither its token
    // seen nor its flight, and a second fetch would start.
    std::unique_lock lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (usableBearerToken(it->second.Value, it->second.ExpiresAt, now_())) return it->second.Value;
      entries_.erase(it);
    }
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      // This copy keeps the flight alive after the fetching thread erases it from inflight_.
      std::shared_ptr<Inflight> flight = it->second;
      lk.unlock();
      // Wait for the running fetch, or for our own context to end.
      auto wake = ctx.OnCancel([flight] {
        std::lock_guard fl(flight->mu);
        flight->cv.notify_all();
      });
      std::unique_lock fl(flight->mu);
      while (!flight->done && !ctx.Done()) {
        if (auto rem = ctx.Remaining()) {
          flight->cv.wait_for(fl, *rem);
        } else {
          flight->cv.wait(fl);
        }
      }
      if (!flight->done) return base::Fail(ctx.Err());
      // A finished flight carries no result. The waiter looks in the cache again and, if the fetch
      // failed or was invalidated, may start one with its own context.
      continue;
    }
    auto flight = std::make_shared<Inflight>();
    inflight_[key] = flight;
    const uint64_t gen = generation_[key];
    lk.unlock();

    // mu_ is released during the fetch, so other keys and invalidate are not held up.
    base::Result<BearerToken> fetched = fetch(ctx);

    lk.lock();
    const bool usable = fetched && usableBearerToken(fetched->Value, fetched->ExpiresAt, now_());
    // If invalidate ran meanwhile, say moving the count from 3 to 4, the token is not stored.
    const bool current = generation_[key] == gen;
    if (usable && current) entries_[key] = *fetched;
    // The flight leaves the map before done is set, so a woken waiter can't find this finished one
    // again.
    inflight_.erase(key);
    lk.unlock();
    {
      std::lock_guard fl(flight->mu);
      flight->done = true;
    }
    flight->cv.notify_all();

    if (!fetched) return base::Fail(fetched.error());
    // A fetch error is returned even after an invalidation, but an outdated token, usable or not,
    // leads to another fetch.
    if (!current) continue;
    if (!usable) return base::Fail(ErrTokenUnusable());
    return fetched->Value;
  }
}

base::Result<std::string> fetchBearerToken(BearerTokenCache* cache, const base::Context& ctx, const std::string& key,
                                           const BearerTokenCache::FetchFunc& fetch) {
  // Without a cache each call fetches for itself, and expiry is judged by the system clock.
  if (cache != nullptr) return cache->getOrFetch(ctx, key, fetch);
  VELMOR_ASSIGN(BearerToken token, fetch(ctx));
  if (!usableBearerToken(token.Value, token.ExpiresAt, std::chrono::system_clock::now())) {
    return base::Fail(ErrTokenUnusable());
  }
  return token.Value;
}

}  // namespace velmor::oci
