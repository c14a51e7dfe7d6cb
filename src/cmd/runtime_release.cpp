/*
 * Opens a release's executable and hands that descriptor on after either a match with a cached
 * record or a full verification. The cached path compares file stamps; when that fails, the
 * updater verifies the release, the probe runs if asked for, and a new record is written. A failed
 * verification is wrapped as ErrReleaseNotReady, while a failed probe is returned as it came.
 */
#include "cmd/runtime_release.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "selfupdate/installation.h"

namespace velmor::cmd {
namespace runtime_release {

// Verified releases, one record per version, in the cache directory.
constexpr std::string_view kVerifiedDir = "runtime-releases";
constexpr std::size_t kMaxVerifiedRecord = 4096;

struct Verified {
  std::string home;
  std::string stamp;    // of the executable and its record, as verified
  bool probed = false;  // answered runtime-info with protocol 1
};

// Without a cache directory the result is nullopt, and openRelease then verifies on every call and
// records nothing.
std::optional<std::string> verifiedPath(const base::Environment& env, const std::string& version) {
  auto cache = paths::CacheDir(env);
  if (!cache || cache->empty()) return std::nullopt;
  return paths::Join({*cache, kVerifiedDir, version + ".json"});
}

// The cache only ever spares work: anything unreadable is a miss.
std::optional<Verified> readVerified(const std::string& path) {
  auto fd = base::OpenRegularFile(path);
  if (!fd) return std::nullopt;
  auto data = base::ReadAll(fd->get(), kMaxVerifiedRecord);
  if (!data) return std::nullopt;
  auto doc = base::Parse(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  Verified v;
  base::ObjectReader r(*doc);
  r.Field("home", v.home);
  r.Field("stamp", v.stamp);
  r.Field("probed", v.probed);
  if (!r.Finish()) return std::nullopt;
  return v;
}

void writeVerified(const std::string& path, const Verified& v) {
  base::JSON doc = base::JSON::object();
  doc["home"] = v.home;
  doc["stamp"] = v.stamp;
  doc["probed"] = v.probed;
  // A record that cannot be written costs the next start a verification,
  // nothing else.
  (void)base::WriteFileAtomic(path, base::Write(doc), {.mode = 0600, .create_dir = true});
}

// Wraps both errors, so that the launcher can match the sentinel with Is and the message still
// carries the cause, as in "side-by-side release is not ready: state ...".
base::Error notReady(const base::Error& cause) {
  return base::Error::Wrapf({ErrReleaseNotReady(), cause}, ErrReleaseNotReady().message() + ": " + cause.message());
}

}  // namespace runtime_release

const base::Error& ErrReleaseNotReady() {
  static const base::Error e = base::Error::Sentinel("side-by-side release is not ready");
  return e;
}

std::vector<std::string> releaseArgv(const OpenedRelease& release, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {release.path};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<OpenedRelease> openRelease(const base::Context& ctx, const base::Environment& env, const std::string& home,
                                        const std::string& version, bool probe) {
  namespace rr = runtime_release;
  const std::string dir = paths::Join({home, ".local/share/velmor/versions", version});
  OpenedRelease release{.version = version, .path = paths::Join({dir, "velmor"})};

  // An unchanged release, verified before: its descriptor is opened here
  // and nothing is read but two file states.
  std::optional<std::string> cachePath = rr::verifiedPath(env, version);
  std::optional<rr::Verified> cached = cachePath ? rr::readVerified(*cachePath) : std::nullopt;
  // The file name holds only the version, so the home is compared here. A probed record serves a
  // caller that wants no probe, but not the other way round.
  if (cached && cached->home == home && (cached->probed || !probe)) {
    struct stat exeStat {}, recStat {};
    auto exe = base::OpenRegularFile(release.path, &exeStat);
    // The executable's state comes from the open that yields the descriptor, the record's from its
    // path. A change in either half of the stamp is a miss.
    if (exe && ::lstat(paths::Join({dir, "installation.json"}).c_str(), &recStat) == 0 &&
        cached->stamp == selfupdate::FileStamp(exeStat) + "/" + selfupdate::FileStamp(recStat)) {
      release.fd = std::move(*exe);
      return release;
    }
  }

  auto verified = selfupdate::Updater{.side_by_side = true, .home = home}.CheckVerified(version);
  if (!verified) return base::Fail(rr::notReady(verified.error()));
  if (verified->status.state != selfupdate::kReady) {
    return base::Fail(rr::notReady(base::Error::New("state " + verified->status.state)));
  }
  release.fd = std::move(verified->executable);
  rr::Verified now{.home = home, .stamp = verified->stamp};
  if (probe) {
    // A failed probe returns before the record is written, so the next call verifies and probes
    // again.
    VELMOR_TRY(runtimeversion::SupportsOpened(ctx, env, release.fd.get(), release.path));
    now.probed = true;
  }
  if (cachePath) rr::writeVerified(*cachePath, now);
  return release;
}

}  // namespace velmor::cmd
