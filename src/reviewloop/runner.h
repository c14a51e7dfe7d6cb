// The per-repository review runner of the watch. The background watcher
// runs one per repository; commands and managed tasks take one from
// ForUploads to use its snapshot upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/text.h"
#include "ferrowick/service.h"
#include "ferrowick/workspace_upload.h"
#include "sourcesnapshot/manifest.h"
#include "watch/config.h"

namespace velmor::reviewloop {

// "base and current repository do not match": the two trees of one upload
// came back under different repository ids.
const base::Error& ErrRepositoryMismatch();

// The three ids a snapshot upload answers.
struct UploadedSnapshots {
  std::string RepositoryID;
  std::string BaseSnapshotID;
  std::string CurrentSnapshotID;
};

struct Runner {
  std::string Root;
  watch::Config Config;
  std::string Token;
  std::shared_ptr<ferrowick::Service> Service;
  // Log lines go here when set; shared writers must take whole lines.
  std::ostream* Output = nullptr;
  std::chrono::nanoseconds Interval{};
  std::string Base;
  bool Debug = false;
  base::Time StartedAt;
  std::string WatchSession;
  std::string WatchToken;
  // The environment of the loop's captures and git children, as the
  // command that built the runner was given it.
  base::Environment Env;
  // The clock of log lines and timings; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;

  // A runner for snapshot uploads alone: its upload cache under stateRoot,
  // keyed by the profile's API URL, profile and token.
  static Runner ForUploads(std::shared_ptr<ferrowick::Service> service, std::string stateRoot, std::string apiURL,
                           std::string profile, std::string token, std::ostream* output,
                           base::Environment env);

  // "[hh:mm:ss] <message>\n" in local time, when Output is set.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    writeLine("", fmt::format(f, std::forward<Args>(args)...));
  }
  // "[debug hh:mm:ss] <message>\n", only with Debug.
  template <class... Args>
  void debugf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Debug) writeLine("debug ", fmt::format(f, std::forward<Args>(args)...));
  }

  // Uploads the manifest's base side as the baseline and its target side
  // as the current checkout; answers the repository id and both snapshot
  // ids. Incremental against the checkout's upload cache.
  // saveOn, when given, writes the upload cache of a success there, so
  // that the caller's next request need not wait for it; the group must
  // be waited for before this runner goes.
  base::Result<UploadedSnapshots> UploadSnapshots(const base::Context& ctx, const std::string& checkout,
                                                  const std::string& repository,
                                                  const sourcesnapshot::Manifest& manifest,
                                                  base::TaskGroup* saveOn = nullptr) const;
  base::Result<UploadedSnapshots> uploadSnapshots(const base::Context& ctx, const std::string& checkout,
                                                  const std::string& repository,
                                                  const sourcesnapshot::Manifest& manifest) const {
    return UploadSnapshots(ctx, checkout, repository, manifest);
  }
  // Uploads the base side alone and records it as the cache's base.
  base::Status uploadBaseline(const base::Context& ctx, const std::string& checkout, const std::string& repository,
                              const sourcesnapshot::Manifest& manifest) const;
  // uploads/<digest of API, profile, token, checkout, repository>.json.
  std::string uploadCachePath(const std::string& checkout, const std::string& repository) const;

  std::chrono::system_clock::time_point now() const { return Now ? Now() : std::chrono::system_clock::now(); }

 private:
  void writeLine(std::string_view level, const std::string& message) const;
};

// The trees of the last upload of one checkout.
struct uploadCache {
  ferrowick::WorkspaceTree Base;
  ferrowick::WorkspaceTree Head;
};

// The largest cache file read: two sides of the workspace entry limit at
// a generous size per entry (about 130 bytes is usual).
int64_t uploadCacheLimit();

// The cache at path; a missing, unreadable, oversized or malformed file is
// an error (callers take it as an empty cache).
base::Result<uploadCache> readUploadCache(const std::string& path);

// Under the cache file's lock: replaces Base and/or Head (null keeps the
// stored one) and writes the file whole. A stored file that cannot be read
// is replaced, so that a damaged or oversized cache does not stay for good.
base::Status mergeUploadCache(const std::string& path, const ferrowick::WorkspaceTree* base,
                              const ferrowick::WorkspaceTree* head);

// Removes the cache file under its lock; a missing file is no error.
base::Status dropUploadCache(const std::string& path);

// "1023 B", "1.5 KiB", "1.0 MiB", ..., GiB at most.
std::string formatUploadBytes(int64_t n);

// Progress of one upload call (both trees): a line at most every 5 s, never
// in the first 5 s and never with a smaller number than before.
class uploadProgressDisplay {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  uploadProgressDisplay(std::function<void(const std::string&)> log, std::string label, Clock now,
                        std::chrono::system_clock::time_point start)
      : log_(std::move(log)), label_(std::move(label)), now_(std::move(now)), lastReport_(start) {}

  // The progress callback's event; only the byte count is used. Safe to
  // call from the pack transfer's ticker thread.
  void update(std::string_view stage, int64_t count, int64_t bytes, std::chrono::milliseconds elapsed);

 private:
  std::mutex mu_;
  std::function<void(const std::string&)> log_;
  std::string label_;
  Clock now_;
  std::chrono::system_clock::time_point lastReport_;
  int64_t sent_ = 0;
  int64_t total_ = 0;
  int64_t reported_ = 0;
  bool finished_ = false;
};

}  // namespace velmor::reviewloop
