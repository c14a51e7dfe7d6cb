#include "cmd/runtime_release.h"

#include <sys/stat.h>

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

// What identifies one state of a file: any write, rename, link, chmod or
// chown of it moves its change time, which no caller can set back.
std::string fileStamp(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

struct Verified {
  std::string home;
  std::string executable;  // fileStamp of the executable
  std::string record;      // fileStamp of its installation record
  bool probed = false;     // answered runtime-info with protocol 1
};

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
  r.Field("executable", v.executable);
  r.Field("record", v.record);
  r.Field("probed", v.probed);
  if (!r.Finish()) return std::nullopt;
  return v;
}

void writeVerified(const std::string& path, const Verified& v) {
  base::JSON doc = base::JSON::object();
  doc["home"] = v.home;
  doc["executable"] = v.executable;
  doc["record"] = v.record;
  doc["probed"] = v.probed;
  // A record that cannot be written costs the next start a verification,
  // nothing else.
  (void)base::WriteFileAtomic(path, base::Write(doc), {.mode = 0600, .create_dir = true});
}

base::Error notReady(base::Error cause) { return base::Error::Wrapf(std::move(cause), std::string(ErrReleaseNotReady().message())); }

base::Result<struct stat> fstatOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::Errno("fstat", path, errno));
  return st;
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
  const std::string recordPath = paths::Join({dir, "installation.json"});

  struct stat exeStat {}, recStat {};
  auto exe = base::OpenRegularFile(release.path, &exeStat);
  if (!exe) return base::Fail(rr::notReady(exe.error()));
  auto rec = base::OpenRegularFile(recordPath, &recStat);
  if (!rec) return base::Fail(rr::notReady(rec.error()));
  release.fd = std::move(*exe);

  rr::Verified now{.home = home, .executable = rr::fileStamp(exeStat), .record = rr::fileStamp(recStat)};
  std::optional<std::string> cachePath = rr::verifiedPath(env, version);
  std::optional<rr::Verified> cached = cachePath ? rr::readVerified(*cachePath) : std::nullopt;
  const bool known = cached && cached->home == now.home && cached->executable == now.executable &&
                     cached->record == now.record;
  now.probed = known && cached->probed;
  if (known && (now.probed || !probe)) return release;

  if (!known) {
    // The installation's own check reads the files by their paths; the
    // opened ones must be what it read, unchanged from before to after.
    auto status = selfupdate::Updater{.side_by_side = true, .home = home}.Check(version);
    if (!status) return base::Fail(rr::notReady(status.error()));
    if (status->state != selfupdate::kReady) return base::Fail(rr::notReady(base::Error::New("state " + status->state)));
    VELMOR_ASSIGN(struct stat exeAfter, rr::fstatOf(release.fd.get(), release.path));
    VELMOR_ASSIGN(struct stat recAfter, rr::fstatOf(rec->get(), recordPath));
    struct stat atPath {};
    if (rr::fileStamp(exeAfter) != now.executable || rr::fileStamp(recAfter) != now.record ||
        ::lstat(release.path.c_str(), &atPath) != 0 || atPath.st_dev != exeStat.st_dev ||
        atPath.st_ino != exeStat.st_ino) {
      return base::Fail(rr::notReady(base::Error::New("installation changed while reading")));
    }
  }
  if (probe) {
    VELMOR_TRY(runtimeversion::SupportsOpened(ctx, env, release.fd.get(), release.path));
    now.probed = true;
  }
  if (cachePath) rr::writeVerified(*cachePath, now);
  return release;
}

}  // namespace velmor::cmd
