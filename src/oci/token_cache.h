// Bearer tokens by cache key, shared by the registry clients of a command:
// one fetch in flight per key, no lock held while fetching, and a token
// fetched across an invalidation thrown away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "oci/auth.h"

namespace velmor::oci {

// A token is usable when it is not empty and now + 10 s is before expiry.
bool usableBearerToken(std::string_view value, std::chrono::system_clock::time_point expiry,
                       std::chrono::system_clock::time_point now);

// "registry bearer token is empty or expires too soon".
const base::Error& ErrTokenUnusable();

class BearerTokenCache {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  using FetchFunc = std::function<base::Result<BearerToken>(const base::Context&)>;

  BearerTokenCache();
  explicit BearerTokenCache(NowFunc now);

  std::optional<std::string> get(const std::string& key);
  void invalidate(const std::string& key);
  base::Result<std::string> getOrFetch(const base::Context& ctx, const std::string& key, const FetchFunc& fetch);

 private:
  struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  std::mutex mu_;
  std::map<std::string, BearerToken> entries_;
  std::map<std::string, std::shared_ptr<Inflight>> inflight_;
  std::map<std::string, uint64_t> generation_;
  NowFunc now_;
};

std::shared_ptr<BearerTokenCache> NewBearerTokenCache();

// getOrFetch of cache, or, without a cache, one fetch checked for use.
base::Result<std::string> fetchBearerToken(BearerTokenCache* cache, const base::Context& ctx, const std::string& key,
                                           const BearerTokenCache::FetchFunc& fetch);

}  // namespace velmor::oci
