/*
 * Brings the installed runtime up to the version its release channel names. Update settles the
 * channel, takes a lock and follows a chain of digests: the feed gives the manifest's SHA-256 and
 * the manifest gives the package's. Install then downloads the package, checks its digest and
 * signature, unpacks it into a staging directory and renames the result over the installed file.
 * RunScheduled repeats an update operation until the runtime on disk is no longer the one running,
 * and NextCheck sets the pause between rounds by whether the error carries the Retry mark.
 */
#include "mdm/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/files.h"
#include "base/json.h"
#include "base/remove_tree.h"
#include "base/text.h"
#include "mdm/package.h"
#include "mdm/version.h"
#include "publock/publock.h"

namespace velmor::mdm {
namespace updater {
namespace {

constexpr std::string_view kUntrusted = "managed package does not have the expected trusted Velmor Installer signature";

// Digests are compared as plain text, so just one spelling is accepted: 64 characters, with no
// uppercase letters and no prefix.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string missingPackage(std::string_view channel) {
  return fmt::format("The {} channel has no managed Velmor package. The current runtime was kept.", channel);
}

// The package streamed to its file and hashed on the way; more than the
// limit is the updater's own final error, not the sink's.
class PackageSink : public http::FileSink {
 public:
  // The base sink gets one byte more than the limit, so the check in Write trips first and the
  // caller sees ErrDownloadTooLarge instead of the base sink's own error.
  PackageSink(int fd, uint64_t limit) : FileSink(fd, limit + 1), limit_(limit) {}
  base::Status Write(std::string_view chunk) override {
    // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90 bytes
    // stored, a chunk of 10 passes and one of 11 is refused before any of it is written.
    if (chunk.size() > limit_ - std::min(Size(), limit_)) return base::Fail(ErrDownloadTooLarge());
    return FileSink::Write(chunk);
  }

 private:
  uint64_t limit_;
};

// What an answer other than 200 means to a download: 404 and the
// statuses a server gives while it is busy pass, the others stay.
base::Error answerError(int code) {
  if (code == 200) return {};
  // The sentinel stays inside the retry error, so callers can still pick out a 404 with Is and
  // treat it as something other than a passing fault.
  if (code == 404) return Retry(ErrDownloadNotFound());
  if (code == 408 || code == 429 || code >= 500) return Retry(fmt::format("download returned HTTP {}", code));
  return base::Error::New(fmt::format("download returned HTTP {}", code));
}

// Removes a named entry of the runtime directory when the scope ends.
class RemoveOnExit {
 public:
  // The descriptor is borrowed, not owned. Declare this object after the UniqueFd it uses, so that
  // it is destroyed first, while the descriptor is still open.
  RemoveOnExit(int dir, std::string name, bool tree) : dir_(dir), name_(std::move(name)), tree_(tree) {}
  ~RemoveOnExit() {
    // Best effort on the way out: what stays is cleared by the next attempt.
    if (tree_) (void)base::RemoveTreeAt(dir_, name_);
    else (void)::unlinkat(dir_, name_.c_str(), 0);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  int dir_;
  std::string name_;
  bool tree_;
};

// The download directories earlier attempts left: a kill, an OOM or a
// power cut skips the removal on the way out, and each holds up to a
// whole package. Called under the update lock, so none is in use. Best
// effort: what cannot go now is tried again by the next attempt, and
// keeps no update from running.
void removeStaleDownloads(const std::string& runtime_dir) {
  auto dir = base::OpenNoFollow(runtime_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  constexpr std::string_view kPrefix = "download-";
  // Far more than the deployment and the updater ever put there.
  auto names = base::ReadDirNamesAt(dir->get(), runtime_dir, 4096);
  if (!names) return;
  for (const std::string& name : *names) {
    // mkdtemp's six characters after the prefix.
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) continue;
    struct stat st {};
    // A link or plain file that happens to have such a name was not made by mkdtemp and is left
    // alone.
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    (void)base::RemoveTreeAt(dir->get(), name);
  }
}

}  // namespace
}  // namespace updater

// Tells three cases apart: a malformed feed is an error, a feed whose managed_package is absent or
// null is valid but offers nothing, and otherwise the pointer is filled in. Only the JSON types
// are checked here; Update checks the form of the version and digest.
base::Result<Feed> DecodeFeed(std::string_view data) {
  const auto invalid = [] { return base::Fail("invalid managed Velmor channel feed"); };
  auto doc = base::Parse(data);
  if (!doc || !doc->is_object()) return invalid();
  auto schema = doc->find("schema_version");
  if (schema == doc->end() || !schema->is_number_integer() || schema->get<int64_t>() != 1) return invalid();
  Feed feed;
  auto pkg = doc->find("managed_package");
  if (pkg == doc->end() || pkg->is_null()) return feed;
  if (!pkg->is_object()) return invalid();
  auto version = pkg->find("version");
  auto digest = pkg->find("manifest_sha256");
  if (version == pkg->end() || !version->is_string() || digest == pkg->end() || !digest->is_string())
    return base::Fail("invalid managed package pointer");
  feed.has_package = true;
  feed.version = version->get<std::string>();
  feed.manifest_sha256 = digest->get<std::string>();
  return feed;
}

base::Result<std::string> DecodeManifest(std::string_view data, std::string_view expected_sha256) {
  const auto invalid = [] { return base::Fail("invalid managed package checksum manifest"); };
  // The hash is taken over the raw bytes before any parsing, so even a change of whitespace is
  // refused, and nothing in the manifest is read until it matches what the feed promised.
  if (base::Sha256Hex(data) != expected_sha256) return invalid();
  auto doc = base::Parse(data);
  if (!doc || !doc->is_object()) return invalid();
  auto schema = doc->find("schemaVersion");
  auto digest = doc->find("packageSHA256");
  if (schema == doc->end() || !schema->is_number_integer() || schema->get<int64_t>() != 2) return invalid();
  if (digest == doc->end() || !digest->is_string() || !updater::lowerHex64(digest->get_ref<const std::string&>()))
    return invalid();
  return digest->get<std::string>();
}

const base::Error& ErrDownloadNotFound() {
  static const base::Error e = base::Error::Sentinel("download not found");
  return e;
}

const base::Error& ErrDownloadTooLarge() {
  static const base::Error e = base::Error::Sentinel("managed download exceeds size limit");
  return e;
}

http::Client NewUpdaterClient() {
  // Content decoding is off because the digests are computed over the bytes as they were
  // published.
  return http::Client(http::NewNetworkTransport({.DecodeContent = false, .NoProxy = true}),
                      {.Timeout = std::chrono::seconds(120), .Redirect = {}});
}

base::Status Updater::Download(const base::Context& ctx, const std::string& url, uint64_t limit,
                               std::shared_ptr<http::BodySink> sink) const {
  http::Request req{.Method = "GET", .URL = url};
  req.Headers.Set("User-Agent", "Velmor-MDM-Updater");
  // One byte over the limit is let through so that a body of exactly the limit can be told from
  // one that is too long.
  req.MaxBodyBytes = static_cast<std::size_t>(limit) + 1;
  req.Sink = std::move(sink);
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) {
    // The sink's refusal comes back as a failed request. It has to be picked out before the line
    // below, which would mark it for retry and fetch the same oversized package again and again.
    if (resp.error().Is(ErrDownloadTooLarge())) return base::Fail(ErrDownloadTooLarge());
    return base::Fail(Retry(resp.error()));
  }
  if (base::Error err = updater::answerError(resp->StatusCode)) return base::Fail(err);
  // A body that went to the sink was measured there, so the size is compared only when the answer
  // was kept in memory.
  if (resp->BodyTruncated || (!resp->BodyInSink && resp->Body.size() > limit)) return base::Fail(ErrDownloadTooLarge());
  return base::Ok();
}

base::Result<std::string> Updater::DownloadBytes(const base::Context& ctx, const std::string& url,
                                                 uint64_t limit) const {
  // Kept in memory: a small bounded body, so the answer itself is the sink.
  http::Request req{.Method = "GET", .URL = url};
  req.Headers.Set("User-Agent", "Velmor-MDM-Updater");
  req.MaxBodyBytes = static_cast<std::size_t>(limit) + 1;
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return base::Fail(Retry(resp.error()));
  if (base::Error err = updater::answerError(resp->StatusCode)) return base::Fail(err);
  if (resp->BodyTruncated || resp->Body.size() > limit) return base::Fail(ErrDownloadTooLarge());
  return std::move(resp->Body);
}

base::Result<std::string> Updater::RuntimeVersion(const base::Context& ctx, const std::string& path) const {
  // The next line executes this file, so its owner, mode and kind are checked first.
  VELMOR_TRY(check_path(path, false));
  VELMOR_ASSIGN(std::string out, run(ctx, path, {"version", "--format", "json"}));
  auto doc = base::Parse(out);
  if (!doc || !doc->is_object()) return base::Fail("invalid managed runtime version");
  auto v = doc->find("version");
  if (v == doc->end() || !v->is_string() || !IsReleaseVersion(v->get_ref<const std::string&>()))
    return base::Fail("invalid managed runtime version");
  return v->get<std::string>();
}

base::Status Updater::Install(const base::Context& ctx, const std::string& package_url,
                              std::string_view package_sha256, std::string_view version, const std::string& target,
                              std::string_view channel_at_start) const {
  // Opened before anything is created because the cleanup of the download directory and the final
  // fsync both work through this descriptor.
  VELMOR_ASSIGN(base::UniqueFd runtime_dir, base::OpenNoFollow(layer.runtime_dir, O_RDONLY | O_DIRECTORY));

  // mkdtemp replaces the six X characters in place, so from then on the string holds the real
  // name. removeStaleDownloads relies on this pattern: 9 characters of prefix plus 6 make 15.
  std::string download_dir = layer.RuntimePath("download-XXXXXX");
  if (::mkdtemp(download_dir.data()) == nullptr)
    return base::Fail(base::Error::Errno("mkdtemp", layer.runtime_dir, errno));
  // Only the last path component is passed, since removal is relative to runtime_dir. The package
  // descriptor is declared later and so is closed before the directory is removed.
  updater::RemoveOnExit drop_download(runtime_dir.get(), download_dir.substr(download_dir.rfind('/') + 1), true);
  const std::string package_path = download_dir + "/velmor.pkg";
  VELMOR_ASSIGN(base::UniqueFd package,
                base::OpenNoFollow(package_path, O_RDWR | O_CREAT | O_EXCL, 0600));

  auto sink = std::make_shared<updater::PackageSink>(package.get(), kMaxPackageBytes);
  if (auto st = Download(ctx, package_url, kMaxPackageBytes, sink); !st)
    return base::Fail(base::Error::Wrapf(st.error(), "download managed package: " + st.error().message()));
  // A mismatch carries no retry mark, so the schedule waits for its regular check instead of
  // fetching the whole package again within minutes.
  if (base::HexEncode(sink->Digest()) != package_sha256) return base::Fail("managed package SHA-256 mismatch");

  // Fail closed: no identity, a malformed one, no signature or a bad one
  // all leave the package untrusted.
  const std::string identity_path = layer.RuntimePath("installer-identity");
  if (auto st = check_path(identity_path, false); !st) {
    if (base::IsNotExist(st.error())) return base::Fail(std::string(updater::kUntrusted));
    return st;
  }
  auto identity = base::ReadRegularFile(identity_path, 4096);
  if (!identity) return base::Fail(std::string(updater::kUntrusted));
  auto signature = DownloadBytes(ctx, package_url + ".sig", kMaxSignatureBytes);
  if (!signature) {
    // A missing or oversized signature gets a fresh error, which drops the retry mark that a 404
    // carries. Other download failures are wrapped.
    if (signature.error().Is(ErrDownloadNotFound()) || signature.error().Is(ErrDownloadTooLarge()))
      return base::Fail(std::string(updater::kUntrusted));
    return base::Fail(
        base::Error::Wrapf(signature.error(), "download managed package signature: " + signature.error().message()));
  }
  // The signature is checked against the version and digest together, and before the package is
  // unpacked or anything from it is run.
  if (!TrustedPackageSignature(base::TrimSpace(*identity), version, package_sha256, *signature))
    return base::Fail(std::string(updater::kUntrusted));

  // The download can take long enough for an administrator to change the setting, so it is read
  // again before anything is staged. The comparison is with the device's setting, not the chosen
  // channel: a manual run for beta expects to find "manual" again.
  VELMOR_ASSIGN(std::string channel_now, channel(ctx));
  if (channel_now != channel_at_start)
    return base::Fail(Retry("UpdateChannel changed while downloading the managed package"));

  const std::string incoming = layer.RuntimePath("incoming");
  // The deployment may leave the staging directory to us; made in a
  // runtime directory only root can write, it passes the same check.
  if (::mkdir(incoming.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(base::Error::Errno("mkdir", incoming, errno));
  VELMOR_TRY(check_path(incoming, true));
  const std::string staged = incoming + "/velmor";
  // An attempt that was killed may have left its file here; finding none is the usual case.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::Error::Wrapf(base::Error::Errno("unlink", staged, errno),
                                         fmt::format("clear staged runtime: unlink {}: {}", staged,
                                                     base::ErrnoText(errno))));
  VELMOR_ASSIGN(base::UniqueFd incoming_dir, base::OpenNoFollow(incoming, O_RDONLY | O_DIRECTORY));
  // Clears the staged file on the failure paths below. After a successful rename the name is gone,
  // so the unlink finds nothing and the installed runtime is untouched.
  updater::RemoveOnExit drop_staged(incoming_dir.get(), "velmor", false);

  // The open descriptor is handed over rather than the path, so it refers to the very file the
  // sink wrote and hashed.
  if (auto st = ExtractPackageRuntime(ctx, package.get(), incoming); !st) {
    base::Error err = base::Error::Wrapf(st.error(), "managed package installation failed: " + st.error().message());
    // A disk or read failure may pass; a package whose content we refuse
    // will be refused again, so it waits as long as any final error.
    if (st.error().Errno() != 0) return base::Fail(Retry(err));
    return base::Fail(err);
  }

  // The new runtime has to start and report its version while still in staging, so one that cannot
  // run, or is a different release, never replaces a working one.
  auto staged_version = RuntimeVersion(ctx, staged);
  if (!staged_version || *staged_version != version)
    return base::Fail("installed managed runtime did not report the expected version");

  // Rename replaces the target in one step, so anyone starting the runtime gets the old file or
  // the new one, never a partial one. A process already running keeps its old inode, which is how
  // RuntimeReplaced notices the change.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    int err = errno;
    return base::Fail(base::Error::Wrapf(base::Error::Errno("rename", staged, err),
                                         fmt::format("activate managed runtime: rename {} {}: {}", staged, target,
                                                     base::ErrnoText(err))));
  }
  // The swap is done; a lost flush only risks the old runtime after a crash.
  (void)::fsync(runtime_dir.get());
  return base::Ok();
}

// Returns a sentence for the log or terminal. Having nothing to do (manual mode, no package,
// already current, would downgrade) is a success with its own text, so it leads to the long wait
// and not the back-off.
base::Result<std::string> Updater::Update(const base::Context& ctx, std::string_view requested) const {
  VELMOR_ASSIGN(std::string device, channel(ctx));
  std::string chosen = device;
  if (device == "manual") {
    if (requested.empty()) return std::string("Managed Velmor updates are in manual mode.");
    chosen = std::string(requested);
  } else if (!requested.empty()) {
    return base::Fail("--channel is only available when UpdateChannel is manual");
  }
  if (chosen != "stable" && chosen != "beta") return base::Fail("UpdateChannel must be stable, beta, or manual");

  // Taken before the first download and kept in scope to the end of the function, so Install also
  // runs under it. A second updater does not queue but gets a retry error.
  auto lock = publock::TryAcquire(layer.runtime_dir, "mdm-update");
  if (!lock) {
    if (publock::Busy(lock.error())) return base::Fail(Retry("another managed Velmor update is running"));
    return base::Fail(base::Error::Wrapf(lock.error(), "lock managed Velmor update: " + lock.error().message()));
  }
  updater::removeStaleDownloads(layer.runtime_dir);

  std::string base = base_url;
  while (base.ends_with('/')) base.pop_back();
  auto feed_bytes = DownloadBytes(ctx, fmt::format("{}/{}.json", base, chosen), kMaxFeedBytes);
  if (!feed_bytes) {
    // A channel that has no feed is reported like one with no package, as a success, although the
    // 404 itself was marked for retry.
    if (feed_bytes.error().Is(ErrDownloadNotFound())) return updater::missingPackage(chosen);
    return base::Fail(base::Error::Wrapf(feed_bytes.error(),
                                         fmt::format("read {} channel: {}", chosen, feed_bytes.error().message())));
  }
  VELMOR_ASSIGN(Feed feed, DecodeFeed(*feed_bytes));
  if (!feed.has_package) return updater::missingPackage(chosen);
  // The version has to match the channel it came from: one containing "-beta." is refused on
  // stable, and one without it is refused on beta.
  const bool beta = feed.version.find("-beta.") != std::string::npos;
  if (!IsReleaseVersion(feed.version) || !updater::lowerHex64(feed.manifest_sha256) || beta != (chosen == "beta"))
    return base::Fail("invalid managed package pointer");

  const std::string installed = layer.RuntimePath("velmor");
  std::string current = installed;
  struct stat st {};
  // When the runtime is absent, or is a file with no execute bit (mode 0644, say), the bootstrap
  // copy supplies the current version. A link or directory at this path is not replaced by the
  // bootstrap; it goes on to the path check in RuntimeVersion.
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::Error::Errno("lstat", installed, errno));
    current = layer.RuntimePath("bootstrap-velmor");
  } else if (S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) {
    current = layer.RuntimePath("bootstrap-velmor");
  }
  auto current_version = RuntimeVersion(ctx, current);
  if (!current_version)
    return base::Fail(base::Error::Wrapf(current_version.error(), "read current managed Velmor version: " +
                                                                      current_version.error().message()));
  if (*current_version == feed.version) return fmt::format("Managed Velmor is already current at {}.", feed.version);
  // Equal versions have already returned, so this catches an installed runtime newer than the
  // offer, for instance after a move from beta to stable. It is kept.
  if (!VersionLess(*current_version, feed.version))
    return fmt::format("Managed Velmor is at {}. The {} package {} would downgrade it.", *current_version, chosen,
                       feed.version);

  const std::string dir = fmt::format("{}/releases/{}/", base, feed.version);
  auto manifest = DownloadBytes(ctx, dir + "mdm-release.json", kMaxManifestBytes);
  if (!manifest)
    return base::Fail(base::Error::Wrapf(manifest.error(),
                                         "download managed checksum manifest: " + manifest.error().message()));
  // The feed's digest vouches for the manifest, and the digest returned here is what Install holds
  // the package to.
  VELMOR_ASSIGN(std::string package_sha256, DecodeManifest(*manifest, feed.manifest_sha256));

  VELMOR_TRY(Install(ctx, fmt::format("{}Velmor-MDM-{}.pkg", dir, feed.version), package_sha256, feed.version,
                     installed, device));
  return fmt::format("Installed managed Velmor {} from the {} channel.", feed.version, chosen);
}

// Compares device and inode, since a rename puts a different inode at the same path. A missing,
// non-regular or non-executable file counts as not replaced, so the running process does not stop
// when nothing could take its place.
bool RuntimeReplaced(const std::string& path, const struct stat& running) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return st.st_dev != running.st_dev || st.st_ino != running.st_ino;
}

std::chrono::seconds NextCheck(const base::Error& err, std::chrono::seconds& backoff, std::chrono::seconds jitter) {
  using std::chrono::seconds;
  // Returns the current back-off and doubles it for the next time: 60, 120, 240, 480, 960, then
  // 1800 seconds, where it stays. Success or a final error resets it to 60 and waits six hours
  // plus jitter.
  if (err && IsRetry(err)) {
    seconds wait = backoff;
    backoff = std::min(backoff * 2, seconds(1800));
    return wait;
  }
  backoff = seconds(60);
  return std::chrono::hours(6) + jitter;
}

std::chrono::seconds RandomJitter() {
  auto bytes = base::RandomBytes(8);
  // Without random bytes the middle of the range is used, so scheduling goes on.
  if (!bytes) return std::chrono::seconds(1800);
  uint64_t n = 0;
  for (unsigned char c : *bytes) n = (n << 8) | c;
  // The remainder lies between 0 and 3600, so the regular check falls six to seven hours after the
  // last.
  return std::chrono::seconds(static_cast<int64_t>(n % 3601));
}

// Returns success once the file at runtime_path has been replaced, which leaves the caller, still
// running the old code, free to exit. The back-off lives here and lasts across rounds.
base::Status RunScheduled(const base::Context& ctx, const std::string& runtime_path, const struct stat& running,
                          const Schedule& schedule) {
  std::chrono::seconds backoff(60);
  while (!RuntimeReplaced(runtime_path, running)) {
    auto outcome = schedule.update(ctx);
    const std::string text = outcome ? *outcome : outcome.error().message();
    if (!text.empty()) schedule.log(ctx, text);
    // Checked again straight after the update, because otherwise the old process would sleep for
    // hours after installing its successor.
    if (RuntimeReplaced(runtime_path, running)) break;
    auto wait = NextCheck(outcome ? base::Error() : outcome.error(), backoff, schedule.jitter());
    // A failed update only sets the length of the pause; an error from the wait itself ends the
    // loop and is returned.
    VELMOR_TRY(schedule.wait(ctx, wait));
  }
  return base::Ok();
}

}  // namespace velmor::mdm
