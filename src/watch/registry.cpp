/*
 * Keeps the list of watched checkouts as small records under a state directory and answers which
 * are removed, active or being watched right now. A checkout has its own record, and a selection
 * stored under the repository's identity overrides that record's Removed flag. Repositories first
 * registers configured and discovered paths, then reads the checkout records back. Changes to
 * checkout and runtime records go through a lock named after the path, so that reading, changing
 * and writing form one step. The last part asks Git for worktrees to find main and linked
 * checkouts.
 */
#include "watch/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/dir_read.h"
#include "base/files.h"
#include "base/process.h"
#include "git/root.h"
#include "git/run.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "sourcesnapshot/manifest.h"
#include "watch/records_json.h"
#include "watch/registry_json.h"
#include "watch/store_json.h"

namespace velmor::watch {

namespace registry_cpp {

// RecordPath takes these as the kind of record. Repositories also joins the first two to the state
// directory to list them, so they must match the directories in which the records lie.
constexpr std::string_view kCheckouts = "checkouts";
constexpr std::string_view kDiscovered = "discovered";
constexpr std::string_view kSelection = "repository-selection";
constexpr std::string_view kWatching = "watching";

std::string checkoutPath(const std::string& dir, std::string_view path) { return RecordPath(dir, kCheckouts, path); }
// The path is digested to make a lock name. The two prefixes keep a checkout's selection and its
// runtime under separate locks, so changing one does not wait for the other.
std::string checkoutLock(std::string_view path) { return "checkout-selection-" + sourcesnapshot::Digest(path); }
std::string runtimeLock(std::string_view path) { return "runtime-" + sourcesnapshot::Digest(path); }

// A record that cannot be read counts as empty.
Repository readCheckout(const std::string& dir, std::string_view path) {
  Repository r;
  if (!Read(checkoutPath(dir, path), r)) return Repository{};
  return r;
}

// Only ENOENT means absent. A record that cannot be examined for another reason counts as present,
// so it is not registered anew. With lstat a dangling link counts as present too.
bool recordExists(const std::string& file) {
  struct stat st;
  return ::lstat(file.c_str(), &st) == 0 || errno != ENOENT;
}

// A record directory holds one file per watched repository or discovered
// checkout, and briefly a temporary one beside each write: people watch
// tens, so this bound only stops a directory filled by something else.
constexpr std::size_t kRecordDirEntries = 100000;

// The names of a record directory, without hidden ones (temporary files of
// writes in progress among them); a missing directory has none.
base::Result<std::vector<std::string>> recordNames(const std::string& dir) {
  auto names = base::ReadDirNames(dir, kRecordDirEntries);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<std::string>{};
    return names;
  }
  std::erase_if(*names, [](const std::string& name) { return name.starts_with('.'); });
  return names;
}

}  // namespace registry_cpp

// Removal wins over everything, then an explicit choice keeps the checkout active without any
// activity. Otherwise the last activity must be less than kActivityWindow ago; an age of exactly
// the window is inactive.
bool Repository::Active(const base::Time& now) const {
  if (Removed) return false;
  if (Explicit) return true;
  if (LastAgentActivity.IsZero()) return false;
  return now.Sub(LastAgentActivity) < kActivityWindow;
}

// The stored ID is compared with the one asked for, and callers use removed only when matched is
// set. Otherwise the checkout's own flag stands.
groupSelectionResult groupSelection(const std::string& dir, std::string_view id) {
  repositorySelection sel;
  if (!Read(RecordPath(dir, registry_cpp::kSelection, id), sel)) return {};
  return {sel.ID, sel.Removed, sel.ID == id};
}

// Adds or refreshes one checkout record. An agent's call cannot bring back a removed checkout,
// while an explicit one clears the Removed flag in this record; the selection stored for the
// repository is not written here.
base::Status RegisterRepository(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path,
                                std::string_view source, bool explicit_, const base::Time& activity) {
  return Locked(dir, registry_cpp::checkoutLock(path), [&]() -> base::Status {
    Repository rec = registry_cpp::readCheckout(dir, path);
    // Kept to compare with at the end, so that a call which changes nothing writes nothing.
    const Repository read = rec;
    std::optional<git::identityLookup> looked;
    // Asks Git at most once, and only if the record lacks an identity or a path; a complete record
    // needs no Git run.
    auto lookup = [&]() -> const git::identityLookup& {
      if (!looked) looked = git::lookupIdentity(ctx, env, path);
      return *looked;
    };
    std::string id = rec.RepositoryID;
    if (id.empty()) {
      id = lookup().id;
      // An identity that is not storable still serves to look up the selection, but is not saved,
      // so the next call looks it up again.
      if (lookup().storable) rec.RepositoryID = id;
    }
    if (auto sel = groupSelection(dir, id); sel.matched) rec.Removed = sel.removed;
    if (rec.Removed && !explicit_) return base::Ok();
    if (rec.Path.empty()) {
      // A record without a path is new or unreadable and is started afresh, which also drops the
      // identity set above; the next line puts it back.
      rec = Repository{.Path = std::string(path), .Source = std::string(source)};
      if (lookup().storable) rec.RepositoryID = lookup().id;
    }
    if (explicit_) {
      rec.Explicit = true;
      rec.Removed = false;
      rec.Source = std::string(kSourceExplicit);
    }
    // Activity only moves forward: a late report with an older time leaves the newer one in place.
    if (activity > rec.LastAgentActivity) rec.LastAgentActivity = activity;
    if (rec == read) return base::Ok();
    return Write(registry_cpp::checkoutPath(dir, path), rec);
  });
}

// Marks the record instead of deleting it. Repositories skips configured and discovered paths that
// already have a record, so a deleted one would be registered again at the next listing.
base::Status RemoveRepository(const std::string& dir, std::string_view path) {
  return Locked(dir, registry_cpp::checkoutLock(path), [&]() -> base::Status {
    Repository rec = registry_cpp::readCheckout(dir, path);
    rec.Path = std::string(path);
    rec.Explicit = false;
    rec.Removed = true;
    return Write(registry_cpp::checkoutPath(dir, path), rec);
  });
}

// Not a pure read: it may create records and fill in missing identities before returning the list.
// A failure to register or to list a directory ends the call with that error, while a single
// unreadable record is passed over.
base::Result<std::vector<Repository>> Repositories(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                                   const Config& cfg) {
  for (const auto& d : cfg.Directories) {
    if (registry_cpp::recordExists(registry_cpp::checkoutPath(dir, d))) continue;
    VELMOR_TRY(RegisterRepository(ctx, env, dir, d, kSourceExplicit, true, base::Time()));
  }

  const std::string discovered = paths::Join({dir, registry_cpp::kDiscovered});
  VELMOR_ASSIGN(auto found, registry_cpp::recordNames(discovered));
  for (const auto& name : found) {
    const std::string file = discovered + "/" + name;
    std::string path;
    // The checkout's path is the content of the file; the file's name is used only to open it.
    if (!Read(file, path) || path.empty()) continue;
    if (registry_cpp::recordExists(registry_cpp::checkoutPath(dir, path))) continue;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    // The file's modification time stands in for the agent's last activity unless the capture
    // state holds a request time, which then replaces it.
    base::Time when = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    State state;
    if (Read(StatePath(dir, path), state) && !state.RequestedAt.IsZero()) when = state.RequestedAt;
    VELMOR_TRY(RegisterRepository(ctx, env, dir, path, kSourceAgent, false, when));
  }

  const std::string checkouts = paths::Join({dir, registry_cpp::kCheckouts});
  VELMOR_ASSIGN(auto names, registry_cpp::recordNames(checkouts));
  std::vector<Repository> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    Repository rec;
    if (!Read(checkouts + "/" + name, rec) || rec.Path.empty()) continue;
    std::string id = rec.RepositoryID;
    if (id.empty()) {
      git::identityLookup found_id = git::lookupIdentity(ctx, env, rec.Path);
      id = found_id.id;
      if (found_id.storable) {
        rec.RepositoryID = id;
        // The record was read without the lock, so it is read again under it. Only the identity is
        // added, and only if still empty, which keeps changes another process made in between.
        VELMOR_TRY(Locked(dir, registry_cpp::checkoutLock(rec.Path), [&]() -> base::Status {
          const std::string file = registry_cpp::checkoutPath(dir, rec.Path);
          Repository again;
          VELMOR_TRY(Read(file, again));
          if (!again.RepositoryID.empty()) return base::Ok();
          again.RepositoryID = id;
          return Write(file, again);
        }));
      }
    }
    // Applied to the returned copy alone; the stored record keeps its own flag.
    if (auto sel = groupSelection(dir, id); sel.matched) rec.Removed = sel.removed;
    out.push_back(std::move(rec));
  }
  std::sort(out.begin(), out.end(), [](const Repository& a, const Repository& b) { return a.Path < b.Path; });
  return out;
}

// Same precedence as in Repositories: the repository's selection first, then the checkout's flag.
// Git is asked only when the record holds no identity.
bool RepositoryRemoved(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path) {
  Repository rec = registry_cpp::readCheckout(dir, path);
  std::string id = rec.RepositoryID.empty() ? git::repositoryIdentity(ctx, env, path) : rec.RepositoryID;
  if (auto sel = groupSelection(dir, id); sel.matched) return sel.removed;
  return rec.Removed;
}

// Stored under the identity rather than the path, so one choice covers each checkout that shares
// that identity. The selection is replaced whole, with nothing merged from the former one.
base::Status SetRepositorySelection(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path,
                                    bool removed) {
  Repository rec = registry_cpp::readCheckout(dir, path);
  std::string id = rec.RepositoryID.empty() ? git::repositoryIdentity(ctx, env, path) : rec.RepositoryID;
  return Write(RecordPath(dir, registry_cpp::kSelection, id), repositorySelection{id, removed});
}

base::Status SetWatchRuntime(const std::string& dir, std::string_view path, std::string_view session,
                             std::string_view token, std::string_view status) {
  return Locked(dir, registry_cpp::runtimeLock(path), [&]() -> base::Status {
    return Write(RecordPath(dir, registry_cpp::kWatching, path),
                 WatchRuntime{std::string(session), std::string(token), std::string(status)});
  });
}

// Removes the runtime record only for the holder of its token. Checking and unlinking under the
// lock that SetWatchRuntime takes keeps a watcher that is ending from deleting the record of one
// that has since taken over.
base::Status ClearWatchRuntime(const std::string& dir, std::string_view path, std::string_view token) {
  return Locked(dir, registry_cpp::runtimeLock(path), [&]() -> base::Status {
    const std::string file = RecordPath(dir, registry_cpp::kWatching, path);
    WatchRuntime w;
    if (!Read(file, w) || w.Token != token) return base::Ok();
    // A file that is already gone is the wanted result, not an error.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", file, errno));
    return base::Ok();
  });
}

// The tests run from strongest to weakest: removed, then inactive, and only then whether a watcher
// is alive. The stored status is believed only with a fresh heartbeat and a matching session.
std::string RepositoryStatus(const std::string& dir, const base::Time& now, const Repository& record) {
  if (record.Removed) return std::string(kStatusRemoved);
  if (!record.Active(now)) return std::string(kStatusInactive);
  base::Time beat;
  // A beat 2 seconds old is fresh, one of exactly 3 seconds is not.
  if (Read(paths::Join({dir, "heartbeat.json"}), beat)) {
    auto age = now.Sub(beat);
    // A beat written between the caller reading its clock and this read
    // is newer than now by a moment; it is as fresh as any.
    if (age > -std::chrono::seconds(1) && age < std::chrono::seconds(3)) {
      std::string session;
      WatchRuntime w;
      // The watching record must name the current session; one left behind by an earlier session
      // falls through to not running.
      if (Read(paths::Join({dir, "watch-session.json"}), session) &&
          Read(RecordPath(dir, registry_cpp::kWatching, record.Path), w) && w.Session == session) {
        return w.Status;
      }
    }
  }
  return std::string(kStatusNotRunning);
}

namespace registry_cpp {

constexpr std::size_t kWorktreeListLimit = 4 * 1024 * 1024;

// With -z the lines end in NUL instead of a newline, so a path that contains a newline stays in
// one piece.
base::Result<std::string> worktreeList(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  git::Call call = git::filesystemGit(checkout, {"worktree", "list", "--porcelain", "-z"});
  call.output_limit = kWorktreeListLimit;
  call.discard_stderr = true;
  VELMOR_ASSIGN(base::RunResult res, git::Run(ctx, env, call));
  return std::move(res.stdout_data);
}

// Keeps empty pieces: "a", NUL, "b" gives two strings, "a" and NUL gives "a" and an empty one, and
// empty input gives one empty string.
std::vector<std::string> splitNul(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The records of porcelain -z output: separated by an empty line.
std::vector<std::string_view> porcelainRecords(std::string_view s) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    // The length is given because a plain literal would be measured up to its first NUL, giving an
    // empty pattern that matches at once.
    auto end = s.find(std::string_view("\0\0", 2));
    if (end == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    out.push_back(s.substr(0, end));
    // Skips both NULs, the end of the last line and the empty line after it. Output that ends with
    // such a pair therefore adds no empty record.
    s.remove_prefix(end + 2);
  }
  return out;
}

// The common directory string as Git prints it (not resolved).
std::optional<std::string> commonDirText(const base::Context& ctx, const base::Environment& env, std::string_view dir) {
  git::Call call = git::filesystemGit(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  call.discard_stderr = true;
  auto res = git::Run(ctx, env, call);
  if (!res) return std::nullopt;
  return base::TrimSpace(res->stdout_data);
}

}  // namespace registry_cpp

// Git lists the main worktree first, so only the first record is looked at. An empty string means
// there is no usable main checkout, for example in a bare repository; an error means that Git
// failed, gave no absolute path or the context ended.
base::Result<std::string> PrimaryCheckout(const base::Context& ctx, const base::Environment& env, std::string_view checkout) {
  VELMOR_ASSIGN(std::string out, registry_cpp::worktreeList(ctx, env, checkout));
  auto records = registry_cpp::porcelainRecords(out);
  std::string main;
  if (!records.empty()) {
    for (const auto& line : registry_cpp::splitNul(records.front())) {
      if (line == "bare" || line.starts_with("prunable")) return std::string();
      // "worktree " is 9 characters long, so "worktree /src/a" yields "/src/a".
      if (line.starts_with("worktree ")) main = line.substr(9);
    }
  }
  if (!main.starts_with('/')) return base::Failf("Git did not report a main checkout for {}", checkout);
  auto root = git::Root(ctx, env, main);
  if (root) return *root;
  // A failed root lookup is reported as an error only if the context has ended; otherwise it
  // counts as no main checkout.
  if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
  return std::string();
}

bool AllowedRecord(const base::Context& ctx, const base::Environment& env, const Repository& record, const Config& cfg) {
  const auto listed = [](const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  // The stored identity can decide only if there is one, a list of identities narrows the choice
  // and the path is not itself listed. In the other cases Allowed judges the path.
  if (record.RepositoryID.empty() || cfg.AllRepositories || cfg.RepositoryIDs.empty() ||
      listed(cfg.Directories, record.Path)) {
    return Allowed(ctx, env, record.Path, cfg);
  }
  // A configured runtime version must equal the checkout's pin; a checkout whose pin cannot be
  // read is refused.
  if (!cfg.RuntimeVersion.empty()) {
    auto pin = runtimeversion::Pin(record.Path);
    if (!pin || pin->version != cfg.RuntimeVersion) return false;
  }
  return listed(cfg.RepositoryIDs, record.RepositoryID);
}

// Finds the checkouts that share a repository with the given directories. Directories or worktrees
// Git cannot answer for are skipped, so the result may be partial but the call does not fail.
std::vector<std::string> LinkedWorktrees(const base::Context& ctx, const base::Environment& env, const std::vector<std::string>& dirs,
                                         const Config& cfg) {
  std::set<std::string> listed, result;
  for (const auto& dir : dirs) {
    auto common = registry_cpp::commonDirText(ctx, env, dir);
    // Two directories of one repository print the same common directory, so its worktrees are
    // listed only once.
    if (!common || !listed.insert(*common).second) continue;
    auto out = registry_cpp::worktreeList(ctx, env, dir);
    if (!out) continue;
    for (std::string_view record : registry_cpp::porcelainRecords(*out)) {
      std::string path;
      bool skip = false;
      for (const auto& line : registry_cpp::splitNul(record)) {
        // Matched by prefix because Git may add a reason after the word. Here just this record is
        // skipped, and the others still count.
        if (line == "bare" || line.starts_with("prunable")) skip = true;
        if (line.starts_with("worktree ")) path = line.substr(9);
      }
      if (skip || !path.starts_with('/')) continue;
      auto root = git::Root(ctx, env, path);
      if (!root || !Allowed(ctx, env, *root, cfg)) continue;
      // The path Git listed may by now hold a different repository; only a root with the same
      // common directory is kept.
      auto again = registry_cpp::commonDirText(ctx, env, *root);
      if (again && *again == *common) result.insert(*root);
    }
  }
  // Coming from a set, the roots are sorted and without duplicates.
  return {result.begin(), result.end()};
}

}  // namespace velmor::watch
