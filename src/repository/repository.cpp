/*
 * Supplies the groundwork for the other repository operations: hashed file names, directory setup,
 * atomic writes, bounded reads and ordered locks. A write checks the root, creates missing
 * directories, fills a file under tmp and then moves it to its final path. A lock request is first
 * checked against a process-wide table of held locks, entered there, and only then acquired
 * through publock. The returned HeldLock owns both the acquired lock and the table entry, and
 * gives up both in Close or its destructor.
 */
#include "repository/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "oci/reference.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace {

// "refs/x.json" gives "refs". A path without a slash gives an empty view, which MkdirAllBelow
// takes as the root itself.
std::string_view ParentOf(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

// Makes rel and its missing parents below root, mode 0700.
base::Status MkdirAllBelow(const base::ConfinedRoot& root, std::string_view rel) {
  if (rel.empty() || rel == ".") return base::Ok();
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = rel.find('/', pos);
    // For "a/b" the prefixes are "a" and then "a/b". When no slash is left, substr with npos
    // yields the whole path.
    std::string_view prefix = rel.substr(0, slash);
    auto st = root.Mkdir(prefix, 0700);
    if (!st) {
      // An existing entry is fine only if it is a directory. This makes repeated calls harmless
      // and lets two callers create the same path at once.
      if (!base::IsExist(st.error())) return st;
      VELMOR_ASSIGN(struct stat s, root.Stat(prefix));
      if (!S_ISDIR(s.st_mode)) return base::Fail(base::Error::Errno("mkdirat", prefix, ENOTDIR));
    }
    if (slash == std::string_view::npos) return base::Ok();
    pos = slash + 1;
  }
}

// The root handle, refusing a root that is missing or a symbolic link,
// also one swapped in between the check and the open.
base::Result<base::ConfinedRoot> OpenCheckedRoot(const std::string& root) {
  struct stat lst;
  // lstat looks at the link itself, where stat would follow it and hide that the root is a
  // symbolic link.
  if (::lstat(root.c_str(), &lst) != 0) {
    int err = errno;
    if (err == ENOENT) return base::Fail("repository root must be durably provisioned by caller");
    return base::Fail(base::Error::Errno("lstat", root, err));
  }
  if (S_ISLNK(lst.st_mode)) return base::Fail("repository root must not be a symlink");
  VELMOR_ASSIGN(base::ConfinedRoot handle, base::ConfinedRoot::Open(root));
  struct stat st;
  if (::fstat(handle.fd(), &st) != 0) return base::Fail(base::Error::Errno("stat", root, errno));
  // The opened directory must be the very inode that lstat saw. A differing device or inode means
  // the path changed between the two calls.
  if (st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) return base::Fail("repository root must not be a symlink");
  return handle;
}

// ---- the order check of the lock layer ----

struct HeldEntry {
  // Identifies one acquisition. The lock name cannot do that, since several threads may have
  // entries for the same name, for example while waiting for it.
  uint64_t serial;
  std::thread::id thread;
  LockKind kind;
  std::string name;
  std::string part;
};

// Guards held_locks and next_serial. It is not held while waiting for a lock, so one blocked
// thread does not stall the others.
std::mutex held_mu;
std::vector<HeldEntry> held_locks;
// Starts at 1 because a HeldLock uses serial 0 for "no table entry".
uint64_t next_serial = 1;

// These words begin the names under which locks are acquired, so changing one makes old and new
// processes lock different names.
const char* KindWord(LockKind k) {
  switch (k) {
    case LockKind::kLifecycle: return "repo-lifecycle";
    case LockKind::kDigest: return "repo-digest";
    case LockKind::kMaterialize: return "repo-materialize";
    case LockKind::kContent: return "repo-content";
    case LockKind::kRef: return "repo-ref";
    case LockKind::kCheckpoint: return "repo-checkpoint";
  }
  return "?";
}

// Whether this thread may take kind/part given what it holds. Empty when
// it may, else why not.
std::string OrderViolation(LockKind kind, std::string_view name, std::string_view part) {
  // The caller must hold held_mu, as the whole table is read here.
  auto me = std::this_thread::get_id();
  bool lifecycle = false, digest = false, same_digest = false, materialize = false, content = false, ref = false, checkpoint = false;
  for (const auto& h : held_locks) {
    // A default id marks a lock held for the whole process (a lease).
    if (h.thread != me && h.thread != std::thread::id()) continue;
    if (h.name == name) return "already held by this thread";
    switch (h.kind) {
      case LockKind::kLifecycle: lifecycle = true; break;
      case LockKind::kDigest:
        digest = true;
        // Remembers whether a held digest lock covers the requested part, which the materialize
        // rule below depends on.
        same_digest = same_digest || h.part == part;
        break;
      case LockKind::kMaterialize: materialize = true; break;
      case LockKind::kContent: content = true; break;
      case LockKind::kRef: ref = true; break;
      case LockKind::kCheckpoint: checkpoint = true; break;
    }
  }
  bool any = lifecycle || digest || materialize || content || ref || checkpoint;
  switch (kind) {
    case LockKind::kLifecycle:
    case LockKind::kCheckpoint:
      // These two come first, so neither can be taken while holding the other.
      if (any) return "must be taken before any other repository lock";
      return {};
    case LockKind::kDigest:
      if (!lifecycle || digest || materialize || content || ref || checkpoint) return "must be taken under \"repo-lifecycle\" alone";
      return {};
    case LockKind::kMaterialize:
      // Holding the digest lock of another record is not enough: the part must be equal. The usual
      // sequence is lifecycle, digest, materialize.
      if (!same_digest || materialize || content || ref || checkpoint) return "must be taken under the digest lock of its record";
      return {};
    case LockKind::kContent:
      if (!lifecycle || digest || materialize || content || ref || checkpoint) return "must be taken under \"repo-lifecycle\" alone";
      return {};
    case LockKind::kRef:
      // Unlike the content rule, this one tolerates a held digest lock, so a reference can be
      // locked with or without one.
      if (!lifecycle || materialize || content || ref || checkpoint) return "must be taken under \"repo-lifecycle\"";
      return {};
  }
  return {};
}

void Forget(uint64_t serial) {
  std::lock_guard g(held_mu);
  std::erase_if(held_locks, [&](const HeldEntry& h) { return h.serial == serial; });
}

}  // namespace

// Gives a fixed-length name without slashes, so a reference like "reg.example/acme/tool:stable"
// fits into a single file name.
std::string Key(std::string_view x) { return "v1-" + base::Sha256Hex(x); }

// 16 random bytes become 32 hex digits, used to keep temporary names apart.
base::Result<std::string> Nonce() {
  VELMOR_ASSIGN(std::string b, base::RandomBytes(16));
  return base::HexEncode(b);
}

// Drops empty strings and duplicates and sorts the rest: "b", "", "a", "b" becomes "a", "b".
std::vector<std::string> Unique(std::vector<std::string> list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& s : list) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Matches the temporary names made by writeAtomic, but not the ".repair-" names used by
// replaceSource.
bool IsAtomicWriteTemp(std::string_view name) { return name.size() >= 5 && name.starts_with(".tmp-"); }

// For name "tool", version "1.0.0" and reference "reg.example/acme/tool:stable" the result is
// "acme/tool", "acme/tool:stable", "tool", "tool:1.0.0" and "tool:stable". If the reference does
// not parse, only the name and the name with its version remain.
std::vector<std::string> Aliases(std::string_view reference, std::string_view name, std::string_view version) {
  std::vector<std::string> out{std::string(name), std::string(name) + ":" + std::string(version)};
  auto ref = oci::ParseReferenceWithDefaults(reference, build::kDefaultRegistryHost, "library");
  if (ref) {
    const std::string& repo = ref->Repository;
    auto slash = repo.rfind('/');
    std::string last = slash == std::string::npos ? repo : repo.substr(slash + 1);
    out.push_back(last);
    out.push_back(repo);
    if (!ref->Tag.empty()) {
      out.push_back(last + ":" + ref->Tag);
      out.push_back(repo + ":" + ref->Tag);
    }
  }
  return Unique(std::move(out));
}

std::string LockName(LockKind kind, std::string_view part) {
  std::string name = KindWord(kind);
  if (kind == LockKind::kLifecycle) return name;
  // The zero byte separates kind and part. The name must therefore travel with its length, as a C
  // string would end here and lose the part. For the lifecycle lock the part is ignored.
  name.push_back('\0');
  name.append(part);
  return name;
}

const std::vector<std::string>& FixedDirectories() {
  static const std::vector<std::string> dirs = {"blobs",   "manifests",   "ziruvovod-manifests", "records",      "refs", "aliases",
                                                "commits", "checkpoints", "materialized",        "transactions", "tmp"};
  return dirs;
}

// Creates the fixed directories but not the root. It can be run again at any time, as existing
// directories are accepted.
base::Status Repository::init() const {
  VELMOR_ASSIGN(base::ConfinedRoot root, OpenCheckedRoot(Root));
  for (const auto& d : FixedDirectories()) VELMOR_TRY(MkdirAllBelow(root, d));
  // Flushes the root directory so that newly made entries survive a crash.
  VELMOR_TRY(rootreplace::SyncDirectory(root, "."));
  return root.Close();
}

base::Status Repository::writeAtomic(std::string_view path, bool create_once, std::string_view bytes) const {
  VELMOR_TRY(init());
  VELMOR_ASSIGN(base::ConfinedRoot root, OpenCheckedRoot(Root));
  VELMOR_TRY(MkdirAllBelow(root, ParentOf(path)));
  VELMOR_TRY(MkdirAllBelow(root, "tmp"));
  VELMOR_ASSIGN(std::string nonce, Nonce());
  const std::string temp = "tmp/.tmp-" + nonce;
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  // VELMOR_TRY returns from the function it stands in. Inside this lambda a failure ends only the
  // lambda, and the removal of the temporary file below still runs.
  auto run = [&]() -> base::Status {
    VELMOR_TRY(rootreplace::Failpoint("write"));
    VELMOR_TRY(base::WriteAll(fd.get(), bytes));
    // Closed before the move, so an error reported only at close still prevents publication.
    VELMOR_TRY(fd.Close());
    if (create_once) return rootreplace::Immutable(root, temp, path);
    return rootreplace::Mutable(root, temp, path);
  };
  auto st = run();
  // Whatever happened, the temporary name goes; after a successful move
  // there is nothing left, and a failed removal changes no outcome.
  (void)root.Unlink(temp);  // ignored: see above
  return st;
}

base::Result<std::string> Repository::readLimit(std::string_view path, std::size_t limit) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type check then uses
  // the open descriptor, so it concerns the object actually read.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("repository object {} is not a regular file", base::Quote(path));
  auto data = base::ReadAll(fd.get(), limit);
  if (!data) {
    if (data.error().Is(base::ErrTooLarge())) return base::Fail("repository object exceeds limit");
    return base::Fail(base::Error::Wrap(data.error(), fmt::format("read {}", path)));
  }
  return std::move(*data);
}

// Blank settings count as unset: " acme " gives "acme", while "  " falls back to the built-in
// value.
std::pair<std::string, std::string> Repository::registryDefaults() const {
  std::string reg = base::TrimSpace(DefaultRegistry);
  std::string ns = base::TrimSpace(DefaultNamespace);
  if (reg.empty()) reg = build::kDefaultRegistryHost;
  if (ns.empty()) ns = "library";
  return {reg, ns};
}

// Shared requests go through the same order check as exclusive ones, so a thread holding a lock
// cannot take it a second time in either mode. A refusal is returned at once, without waiting.
base::Result<HeldLock> Repository::lock(const base::Context& ctx, LockKind kind, std::string_view part, bool shared) const {
  std::string name = LockName(kind, part);
  uint64_t serial;
  {
    std::lock_guard g(held_mu);
    std::string why = OrderViolation(kind, name, part);
    if (!why.empty()) {
      return base::Failf("repository lock {} refused: {}", base::Quote(name), why);
    }
    serial = next_serial++;
    // Recorded before the wait so that this thread cannot race itself;
    // forgotten again below when the acquisition fails.
    held_locks.push_back(HeldEntry{serial, std::this_thread::get_id(), kind, name, std::string(part)});
  }
  auto l = shared ? publock::AcquireShared(ctx, Root, name) : publock::Acquire(ctx, Root, name);
  if (!l) {
    // Without this the thread would count as holder of a lock it never got, and later requests
    // would be refused.
    Forget(serial);
    return base::Fail(l.error());
  }
  HeldLock h;
  h.lock_ = std::move(*l);
  h.serial_ = serial;
  return h;
}

// The source's serial becomes 0, so its destructor does not remove the entry that now belongs to
// this object.
HeldLock::HeldLock(HeldLock&& o) noexcept : lock_(std::move(o.lock_)), serial_(std::exchange(o.serial_, 0)) {}

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
  // On self-assignment Close would release the very lock that is to be kept.
  if (this != &o) {
    (void)Close();  // a release error has no caller here; the file is closed regardless
    lock_ = std::move(o.lock_);
    serial_ = std::exchange(o.serial_, 0);
  }
  return *this;
}

HeldLock::~HeldLock() {
  (void)Close();  // as above: nobody to report to
}

// Afterwards every thread counts as holder in the order check. Other threads can then take locks
// that need this one, and none of them can take this one again.
void HeldLock::ShareWithProcess() {
  std::lock_guard g(held_mu);
  for (auto& h : held_locks) {
    if (h.serial == serial_) h.thread = std::thread::id();
  }
}

base::Status HeldLock::Close() {
  auto st = lock_.Close();
  // The entry goes even if the release failed, and only after it was attempted. Setting the serial
  // to 0 makes later calls leave the table alone.
  if (serial_ != 0) {
    Forget(serial_);
    serial_ = 0;
  }
  return st;
}

}  // namespace velmor::repository
