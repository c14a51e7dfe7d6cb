// The system updater of organisation-managed installations: one update
// reads the device's channel, follows the digests from the channel feed
// to the checksum manifest to the package, checks the package's signature,
// stages its runtime in `incoming/velmor` and renames it over `velmor` in
// one step. Transient failures are wrapped with Retry (system.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "mdm/system.h"

namespace velmor::mdm {

inline constexpr uint64_t kMaxFeedBytes = uint64_t{8} << 20;
inline constexpr uint64_t kMaxManifestBytes = 4096;
inline constexpr uint64_t kMaxPackageBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxSignatureBytes = 4096;

// The updater's HTTP client: no content encoding (digests are of the
// bytes as published), 120 s for a whole exchange, no redirect followed.
http::Client NewUpdaterClient();

struct Updater {
  SystemLayer layer;
  // The downloads endpoint followed by "/cli".
  std::string base_url;
  std::shared_ptr<const http::Client> client;
  ChannelSource channel;
  CommandRunner run;
  PathCheck check_path;

  // One update; requested is "" or the channel asked for on the command
  // line. Gives the operator's message.
  base::Result<std::string> Update(const base::Context& ctx, std::string_view requested) const;
  // Downloads, verifies and stages the package, then activates it at
  // target. channel_at_start is the device channel the update began with.
  base::Status Install(const base::Context& ctx, const std::string& package_url, std::string_view package_sha256,
                       std::string_view version, const std::string& target, std::string_view channel_at_start) const;
  // The release version a runtime reports through `version --format json`.
  base::Result<std::string> RuntimeVersion(const base::Context& ctx, const std::string& path) const;
  // A GET of url whose 200 body goes to sink, at most limit bytes.
  base::Status Download(const base::Context& ctx, const std::string& url, uint64_t limit,
                        std::shared_ptr<http::BodySink> sink) const;
  base::Result<std::string> DownloadBytes(const base::Context& ctx, const std::string& url, uint64_t limit) const;
};

// What the channel feed points at: a release's version and the digest of
// its checksum manifest, or no package at all.
struct Feed {
  bool has_package = false;
  std::string version;
  std::string manifest_sha256;
};
base::Result<Feed> DecodeFeed(std::string_view data);
// The package digest (lower-case hex) the checksum manifest names; the
// manifest's own bytes must hash to expected_sha256 first.
base::Result<std::string> DecodeManifest(std::string_view data, std::string_view expected_sha256);

// "download not found": a 404 of Download, transient.
const base::Error& ErrDownloadNotFound();
// "managed download exceeds size limit", final.
const base::Error& ErrDownloadTooLarge();

// Whether the runtime at path is now another file than the running one:
// it exists, is a regular file with an execute bit, and differs by device
// or inode. A runtime without execute permission is not one the service
// manager could start, so it does not end the loop.
bool RuntimeReplaced(const std::string& path, const struct stat& running);

// The wait after an outcome: transient errors wait backoff and double it
// (at most 30 min); anything else waits 6 h plus jitter and resets the
// back-off to 60 s.
std::chrono::seconds NextCheck(const base::Error& err, std::chrono::seconds& backoff, std::chrono::seconds jitter);

struct Schedule {
  std::function<base::Result<std::string>(const base::Context&)> update;
  // Writes an outcome to the system log; its failure is ignored.
  std::function<void(const base::Context&, const std::string&)> log;
  // Waits d; ends early with the context's error.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> wait;
  // 0 to 3600 s, uniformly.
  std::function<std::chrono::seconds()> jitter;
};

// Uniform 0 to 3600 s inclusive from the system's random source.
std::chrono::seconds RandomJitter();

// Updates until the runtime at runtime_path is another file than running,
// then succeeds; cancellation during a wait gives the context's error.
base::Status RunScheduled(const base::Context& ctx, const std::string& runtime_path, const struct stat& running,
                          const Schedule& schedule);

}  // namespace velmor::mdm
