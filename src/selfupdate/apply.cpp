// Installing a release: as the global command or side by side (Apply), and
// the global command as a copy of a side-by-side release (InstallLauncher).
// Every writer of one home holds the "installation" lock, never waited for,
// and checks the state again under it before it writes.
//
// Crash safety. A side-by-side release is staged whole in a directory
// beside the others and renamed into place: it is missing or ready, never
// half there. The global command's executable and record cannot be
// replaced together, so the record goes first, still describing the old
// executable and naming the new one in a publication note (see
// internal::status); then the executable; then the record without the
// note. A crash at any point leaves the old or the new command ready. The
// next writer finishes a record left with its note and removes the
// temporary files a crash left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/remove_tree.h"
#include "paths/paths.h"
#include "publock/publock.h"
#include "rootreplace/failpoint.h"
#include "runtimeversion/runtimeversion.h"
#include "selfupdate/installation.h"
#include "selfupdate/internal.h"

namespace velmor::selfupdate {

namespace internal {

base::Result<std::string> randomName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(17));
  std::string out;
  out.reserve(26);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
    buffer &= (1u << bits) - 1;
  }
  return out;
}

base::Status writeNew(const base::ConfinedRoot& root, std::string_view rel, std::string_view data, mode_t mode) {
  VELMOR_TRY(rootreplace::Failpoint("write"));
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  base::Error failed;
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = base::Error::Errno("write", rel, errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failed.empty()) {
    if (auto fp = rootreplace::Failpoint("fsync"); !fp) failed = fp.error();
    else if (::fsync(fd.get()) != 0) failed = base::Error::Errno("sync", rel, errno);
  }
  auto closed = fd.Close();
  if (failed.empty()) return closed;
  if (!closed) return base::Fail(base::Error::Wrapf({failed, closed.error()}, failed.message() + "\n" + closed.error().message()));
  return base::Fail(failed);
}

}  // namespace internal

namespace apply {
namespace {

using internal::kGlobalCommand;
using internal::kGlobalRecord;
using internal::kShareDir;
using internal::kVersionsDir;

base::Error joined(const base::Error& first, const base::Error& second) {
  if (second.empty()) return first;
  return base::Error::Wrapf({first, second}, first.message() + "\n" + second.message());
}

std::string_view dirOf(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash);
}

// A rename whose result is on stable storage when it returns.
base::Status renameDurable(const base::ConfinedRoot& root, std::string_view from, std::string_view to) {
  VELMOR_TRY(rootreplace::Failpoint("rename"));
  VELMOR_TRY(root.Rename(from, to));
  VELMOR_TRY(rootreplace::Failpoint("fsync-dir"));
  VELMOR_TRY(root.SyncDir(dirOf(to)));
  if (dirOf(from) != dirOf(to)) VELMOR_TRY(root.SyncDir(dirOf(from)));
  return base::Ok();
}

// The lock every writer of the home's runtimes holds; busy is an error at
// once.
base::Result<publock::Lock> lockInstallation(const std::string& home) {
  return publock::TryAcquire(paths::Join({home, std::string(kShareDir)}), internal::kInstallationLock);
}

// Removes what crashed writers left: temporary executables and records of
// the global command and of releases, and staged release directories.
// Under the lock no other writer has any in flight.
void removeStale(const base::ConfinedRoot& root) {
  auto unlinkPrefixed = [&](std::string_view dir, std::initializer_list<std::string_view> prefixes) {
    auto names = root.ReadDir(dir);
    if (!names) return;
    for (const std::string& name : *names)
      for (std::string_view prefix : prefixes)
        if (name.starts_with(prefix)) (void)root.Unlink(fmt::format("{}/{}", dir, name));
  };
  unlinkPrefixed(".local/bin", {"velmor.next-"});
  unlinkPrefixed(kShareDir, {"installation.json.next-"});
  auto versions = root.OpenDir(kVersionsDir);
  if (!versions) return;
  auto names = versions->ReadDir(".");
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(".next-")) {
      (void)base::RemoveTreeAt(versions->fd(), name);
    } else if (runtimeversion::IsStableVersion(name)) {
      auto st = versions->Stat(name);
      if (st && S_ISDIR(st->st_mode))
        unlinkPrefixed(fmt::format("{}/{}", kVersionsDir, name), {"velmor.next-", "installation.json.next-"});
    }
  }
}

// A global record whose executable was published but whose note was not
// yet dropped is rewritten as the plain record of what the note named, so
// that releases which do not read notes see it ready too.
base::Status finishPending(const base::ConfinedRoot& root, const Status& s, const internal::Observed& seen) {
  if (!seen.pending || !s.managed) return base::Ok();
  VELMOR_ASSIGN(std::string name, internal::randomName());
  std::string temp = fmt::format("{}.next-{}", kGlobalRecord, name);
  auto done = [&]() -> base::Status {
    VELMOR_TRY(internal::writeNew(root, temp, internal::recordJSON(s, s.version, s.sha256, true), 0600));
    return renameDurable(root, temp, kGlobalRecord);
  }();
  (void)root.Unlink(temp);
  return done;
}

// The state under the lock, with what it saw. The note a crash left is
// dealt with first, then the stale temporary files.
base::Status recheck(const base::ConfinedRoot& root, const Updater& u, std::string_view version, Status& out,
                     internal::Observed& seen) {
  out = Status{};
  out.required_version = std::string(version);
  VELMOR_TRY(internal::status(root, u.home, u.side_by_side, out, &seen));
  if (!u.side_by_side) VELMOR_TRY(finishPending(root, out, seen));
  removeStale(root);
  return base::Ok();
}

struct Publication {
  std::string executable, record;
  std::string exe_temp, record_temp, final_temp;
  bool backup = false;
  // The record until the executable is in place, and after.
  std::string interim_record, final_record;
  // What to put back when the executable could not be published.
  std::optional<std::string> old_record;
};

// Puts the old record back (or removes the new one when there was none).
base::Error restoreRecord(const base::ConfinedRoot& root, const Publication& p) {
  if (!p.old_record) {
    auto gone = root.Unlink(p.record);
    return gone || base::IsNotExist(gone.error()) ? base::Error() : gone.error();
  }
  auto name = internal::randomName();
  if (!name) return name.error();
  std::string temp = fmt::format("{}.next-{}", p.record, *name);
  auto done = [&]() -> base::Status {
    VELMOR_TRY(internal::writeNew(root, temp, *p.old_record, 0600));
    return renameDurable(root, temp, p.record);
  }();
  (void)root.Unlink(temp);
  return done ? base::Error() : done.error();
}

// The executable's copy beside it, a link as a link.
base::Result<std::string> makeBackup(const base::ConfinedRoot& root, const std::string& executable) {
  VELMOR_ASSIGN(std::string name, internal::randomName());
  std::string backup = fmt::format("{}.backup-{}", executable, name);
  VELMOR_ASSIGN(struct stat st, root.Stat(executable));
  if (S_ISLNK(st.st_mode)) {
    VELMOR_ASSIGN(base::ConfinedRoot dir, root.OpenDir(dirOf(executable)));
    std::string leaf = executable.substr(executable.rfind('/') + 1);
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir.fd(), leaf.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(base::Error::Errno("readlink", executable, errno));
    target.resize(static_cast<std::size_t>(n));
    VELMOR_TRY(rootreplace::Failpoint("link"));
    std::string backup_leaf = backup.substr(backup.rfind('/') + 1);
    if (::symlinkat(target.c_str(), dir.fd(), backup_leaf.c_str()) != 0)
      return base::Fail(base::Error::Errno("symlink", backup, errno));
  } else {
    VELMOR_ASSIGN(std::string bytes, internal::readRegular(root, executable, internal::kMaxExecutable));
    if (auto written = internal::writeNew(root, backup, bytes, st.st_mode & 07777); !written) {
      (void)root.Unlink(backup);
      return base::Fail(written.error());
    }
  }
  auto synced = [&]() -> base::Status {
    VELMOR_TRY(rootreplace::Failpoint("fsync-dir"));
    return root.SyncDir(dirOf(executable));
  }();
  if (!synced) {
    (void)root.Unlink(backup);
    return base::Fail(synced.error());
  }
  return backup;
}

// Puts the old executable back (from its backup, or by removing the new
// one when there was none), then the old record.
base::Error rollBack(const base::ConfinedRoot& root, const Publication& p, const std::string& backup) {
  if (!backup.empty()) {
    if (auto back = renameDurable(root, backup, p.executable); !back) return back.error();
  } else if (auto gone = root.Unlink(p.executable); !gone && !base::IsNotExist(gone.error())) {
    return gone.error();
  }
  return restoreRecord(root, p);
}

// Publishes the global command: record with note, executable, record.
// Returns the backup's name (empty without one). On a failure everything
// is put back as it was, the backup consumed.
base::Result<std::string> publishPaths(const base::ConfinedRoot& root, const Publication& p) {
  std::string backup;
  if (p.backup) {
    VELMOR_ASSIGN(backup, makeBackup(root, p.executable));
  }
  auto published = [&]() -> base::Status {
    VELMOR_TRY(renameDurable(root, p.record_temp, p.record));
    VELMOR_TRY(renameDurable(root, p.exe_temp, p.executable));
    VELMOR_TRY(internal::writeNew(root, p.final_temp, p.final_record, 0600));
    return renameDurable(root, p.final_temp, p.record);
  }();
  if (published) return backup;
  return base::Fail(joined(published.error(), rollBack(root, p, backup)));
}

// The record while the executable is replaced: the plain record of the
// executable there now when that one is managed (else of the new one),
// with the note of the executable about to replace it.
std::string interimRecord(const Status& before, std::string_view version, std::string_view sha256) {
  base::JSON note = base::JSON::object();
  note["path"] = before.path;
  note["version"] = std::string(version);
  note["sha256"] = std::string(sha256);
  auto rec = before.managed ? base::Parse(internal::recordJSON(before, before.version, before.sha256, false))
                            : base::Parse(internal::recordJSON(before, version, sha256, false));
  base::JSON out = rec ? std::move(*rec) : base::JSON::object();
  out["next"] = std::move(note);
  return base::Write(out, {.indent = true});
}

// Writes the two temporary files and publishes them.
base::Status publishGlobal(const base::ConfinedRoot& root, const Status& before, const internal::Observed& seen,
                           std::string_view version, std::string_view bytes, std::string_view sha256, bool indent,
                           Status& out_backup) {
  internal::Layout l = internal::layout(false, version);
  Publication p;
  p.executable = l.executable;
  p.record = l.record;
  VELMOR_ASSIGN(std::string a, internal::randomName());
  VELMOR_ASSIGN(std::string b, internal::randomName());
  VELMOR_ASSIGN(std::string c, internal::randomName());
  p.exe_temp = fmt::format("{}.next-{}", l.executable, a);
  p.record_temp = fmt::format("{}.next-{}", l.record, b);
  p.final_temp = fmt::format("{}.next-{}", l.record, c);
  p.backup = before.state != kMissing;
  p.old_record = seen.record;
  p.interim_record = interimRecord(before, version, sha256);
  p.final_record = internal::recordJSON(before, version, sha256, indent);
  auto done = [&]() -> base::Status {
    VELMOR_TRY(internal::writeNew(root, p.exe_temp, bytes, 0755));
    VELMOR_TRY(internal::writeNew(root, p.record_temp, p.interim_record, 0600));
    VELMOR_ASSIGN(std::string backup, publishPaths(root, p));
    if (!backup.empty()) out_backup.backup = paths::Join({root.path(), backup});
    return base::Ok();
  }();
  (void)root.Unlink(p.exe_temp);
  (void)root.Unlink(p.record_temp);
  (void)root.Unlink(p.final_temp);
  return done;
}

// A side-by-side release staged whole in versions/.next-<random> and
// renamed onto versions/<version> (absent, or an empty directory).
base::Status publishSideBySide(const base::ConfinedRoot& root, const Status& before, std::string_view version,
                               std::string_view bytes, std::string_view sha256) {
  VELMOR_ASSIGN(std::string name, internal::randomName());
  std::string stage = fmt::format("{}/.next-{}", kVersionsDir, name);
  std::string target = fmt::format("{}/{}", kVersionsDir, version);
  VELMOR_TRY(rootreplace::Failpoint("mkdir"));
  VELMOR_TRY(root.Mkdir(stage, 0700));
  auto done = [&]() -> base::Status {
    VELMOR_TRY(internal::writeNew(root, stage + "/velmor", bytes, 0755));
    VELMOR_TRY(internal::writeNew(root, stage + "/installation.json",
                                  internal::recordJSON(before, version, sha256, true), 0600));
    VELMOR_TRY(rootreplace::Failpoint("fsync-dir"));
    VELMOR_TRY(root.SyncDir(stage));
    VELMOR_TRY(rootreplace::Failpoint("rename"));
    return root.Rename(stage, target);
  }();
  // Published, but not known to be durable until versions/ is flushed: a
  // failure there takes the release away again.
  base::Status flushed = done ? [&]() -> base::Status {
    VELMOR_TRY(rootreplace::Failpoint("fsync-dir"));
    return root.SyncDir(kVersionsDir);
  }() : base::Ok();
  if (!done || !flushed) {
    if (auto versions = root.OpenDir(kVersionsDir)) {
      std::string leaf = done ? std::string(version) : stage.substr(stage.rfind('/') + 1);
      (void)base::RemoveTreeAt(versions->fd(), leaf);
    }
  }
  return done ? flushed : done;
}

// versions/ and, when present, versions/<version>: real directories.
base::Status releaseDirectories(const base::ConfinedRoot& root, std::string_view version) {
  auto made = root.Mkdir(kVersionsDir, 0700);
  if (!made && !base::IsExist(made.error())) return made;
  std::string dir = fmt::format("{}/{}", kVersionsDir, version);
  for (const std::string& rel : {std::string(kVersionsDir), dir}) {
    auto st = root.Stat(rel);
    if (!st && rel == dir && base::IsNotExist(st.error())) continue;
    if (!st) return base::Fail(st.error());
    if (!S_ISDIR(st->st_mode)) return base::Failf("invalid release directory {}", rel);
  }
  return base::Ok();
}

// A global record a crash left with its note, while the command reads
// ready: finished by whoever comes next, when nobody else is writing.
// Best effort: the command is ready for this release either way.
void finishAnyPending(const Updater& global, std::string_view version) {
  auto root = internal::openHome(global.home, false);
  if (!root) return;
  auto record = internal::readRegular(*root, kGlobalRecord, internal::kMaxRecord);
  if (!record || record->find("\"next\"") == std::string::npos) return;
  auto lock = lockInstallation(global.home);
  if (!lock) return;
  Status again;
  internal::Observed seen;
  (void)recheck(*root, global, version, again, seen);
  (void)lock->Close();
}

bool sameState(const Status& a, const Status& b) {
  return a.state == b.state && a.sha256 == b.sha256 && a.version == b.version;
}

}  // namespace
}  // namespace apply

base::Status Updater::Apply(const base::Context& ctx, std::string_view version, bool adopt, Status& status) const {
  auto [deadline, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(180));
  VELMOR_TRY(Check(version, status));
  const Status before = status;
  if (before.state == kReady) {
    if (!side_by_side) apply::finishAnyPending(*this, version);
    return base::Ok();
  }
  if (side_by_side && before.state != kMissing)
    return base::Fail("versioned release already exists and failed verification; retain it for inspection");
  if (before.state == kNewerInstalled) return base::Fail("refusing to downgrade a newer managed CLI");
  if (before.state == kUnsupported) return base::Fail("installation path is not a file or symlink");
  if (!before.managed && before.state != kMissing && !adopt) {
    // An update running in another process shows its half-published
    // command as unmanaged to a look without the lock: look again under it.
    auto lock = apply::lockInstallation(home);
    if (!lock && publock::Busy(lock.error())) return base::Fail(lock.error());
    Status again;
    if (lock && Check(version, again) && again.managed) {
      status = again;
      if (again.state == kReady) return base::Ok();
      return base::Fail("installation changed during update; check it again");
    }
    return base::Fail("installation is not managed; obtain approval and use --adopt");
  }

  VELMOR_ASSIGN(std::string bytes, DownloadVerified(deadline, version));
  VELMOR_ASSIGN(base::ConfinedRoot root, internal::openHome(home, true));
  if (side_by_side) VELMOR_TRY(apply::releaseDirectories(root, version));
  VELMOR_ASSIGN(publock::Lock lock, apply::lockInstallation(home));
  if (auto err = deadline.Err()) return base::Fail(err);

  Status now;
  internal::Observed seen;
  if (auto again = apply::recheck(root, *this, version, now, seen); !again) return again;
  if (!apply::sameState(before, now)) {
    status = now;
    return base::Fail("installation changed during update; check it again");
  }
  std::string sha256 = base::Sha256Hex(bytes);
  Status made;
  base::Status published = side_by_side ? apply::publishSideBySide(root, before, version, bytes, sha256)
                                        : apply::publishGlobal(root, before, seen, version, bytes, sha256, true, made);
  if (!published) return published;
  Status after;
  after.required_version = std::string(version);
  base::Status checked = internal::status(root, home, side_by_side, after);
  after.backup = made.backup;
  status = after;
  return checked;
}

base::Status Updater::InstallLauncher(const base::Context& ctx, std::string_view version, bool adopt,
                                      Status& status) const {
  Updater release = *this;
  release.side_by_side = true;
  auto verified = release.CheckVerified(version);
  if (!verified || verified->status.state != kReady) {
    if (!verified) {
      status = Status{};
      status.required_version = std::string(version);
      return base::Fail(base::Error::Wrapf(verified.error(),
                                           "install and verify the versioned release first\n" + verified.error().message()));
    }
    status = verified->status;
    return base::Fail("install and verify the versioned release first");
  }
  status = verified->status;
  if (!supports) return base::Fail("no runtime probe to ask the versioned release");
  VELMOR_TRY(supports(ctx, *verified));

  Updater global = *this;
  global.side_by_side = false;
  VELMOR_TRY(global.Check(version, status));
  const Status before = status;
  if (before.state == kReady || before.state == kNewerInstalled) {
    apply::finishAnyPending(global, version);
    return base::Ok();
  }
  if (!before.managed && before.state != kMissing && !adopt)
    return base::Fail("global command is unmanaged; obtain approval and use --adopt");

  VELMOR_ASSIGN(base::ConfinedRoot root, internal::openHome(home, true));
  VELMOR_ASSIGN(publock::Lock lock, apply::lockInstallation(home));
  Status now;
  internal::Observed seen;
  if (auto again = apply::recheck(root, global, version, now, seen); !again) {
    status = now;
    return base::Fail(base::Error::Wrapf(again.error(),
                                         "global command changed during launcher installation\n" + again.error().message()));
  }
  if (now.managed && (now.state == kReady || now.state == kNewerInstalled)) {
    status = now;
    return base::Ok();
  }
  if (now.state != before.state || now.sha256 != before.sha256) {
    status = now;
    return base::Fail("global command changed during launcher installation");
  }

  // The bytes that were verified and probed, read again through the same
  // descriptor and checked once more.
  auto bytes = internal::readOpen(verified->executable.get(), verified->status.path, internal::kMaxExecutable);
  if (!bytes || base::Sha256Hex(*bytes) != verified->status.sha256) {
    status = verified->status;
    if (!bytes)
      return base::Fail(base::Error::Wrapf(bytes.error(), "versioned release changed during launcher installation\n" +
                                                               bytes.error().message()));
    return base::Fail("versioned release changed during launcher installation");
  }
  Status made;
  VELMOR_TRY(apply::publishGlobal(root, before, seen, version, *bytes, verified->status.sha256, false, made));
  Status after;
  after.required_version = std::string(version);
  base::Status checked = internal::status(root, home, false, after);
  after.backup = made.backup;
  status = after;
  return checked;
}

base::Result<std::string> Updater::NewestInstalled(std::string_view version) const {
  VELMOR_TRY(compareVersions(version, version));
  std::string best(version);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(home));
  auto names = root.ReadDir(internal::kVersionsDir);
  if (!names) {
    if (base::IsNotExist(names.error())) return best;
    return base::Fail(names.error());
  }
  Updater release = *this;
  release.side_by_side = true;
  for (const std::string& name : *names) {
    if (!runtimeversion::IsStableVersion(name)) continue;
    VELMOR_ASSIGN(int order, compareVersions(name, best));
    if (order <= 0) continue;
    auto st = root.Stat(fmt::format("{}/{}", internal::kVersionsDir, name));
    if (!st || !S_ISDIR(st->st_mode)) continue;
    VELMOR_ASSIGN(Status s, release.Check(name));
    if (s.state == kReady) best = name;
  }
  return best;
}

}  // namespace velmor::selfupdate
