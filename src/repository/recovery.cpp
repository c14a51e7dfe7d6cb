// Roll-back of unfinished imports and reference changes, and the clean-up
// of what interrupted content writes leave.
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "repository/transactions.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace recovery_cpp {

base::Status Unlink(const base::ConfinedRoot& root, const std::string& rel) {
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(rel);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

// Moves an entry of transactions/ that none of our writers can have made
// out of the way, keeping it for whoever wants to look at it.
base::Result<std::string> Quarantine(const base::ConfinedRoot& root, const std::string& name) {
  auto mk = root.Mkdir(kQuarantineDirectory, 0700);
  if (!mk && !base::IsExist(mk.error())) return base::Fail(mk.error());
  VELMOR_ASSIGN(std::string nonce, Nonce());
  // Room for the nonce within a file name's 255 bytes.
  std::string target = std::string(kQuarantineDirectory) + "/" + nonce + "-" + name.substr(0, 200);
  VELMOR_TRY(rootreplace::Failpoint("rename"));
  VELMOR_TRY(root.Rename("transactions/" + name, target, RENAME_NOREPLACE));
  VELMOR_TRY(SyncDirs(root, {kQuarantineDirectory, "transactions"}));
  return target;
}

enum class Verdict { kHandle, kQuarantine };

// The structural checks of a reference journal: what our writer always
// produces. A journal that passes them but names a target that no longer
// loads is a real journal that cannot roll back.
bool WellFormedRefJournal(const Repository& repo, const std::string& name, std::string_view data) {
  auto j = DecodeRefMutationJournalStrict(data);
  if (!j || j->Version != 1 || j->Reference.empty() || (j->Delete && !j->Next.empty()) ||
      (!j->Delete && j->Next.empty())) {
    return false;
  }
  if ("transactions/" + name != RefMutationJournalPath(j->Reference)) return false;
  auto canonical = repo.canonicalRef(j->Reference);
  return canonical && *canonical == j->Reference;
}

}  // namespace recovery_cpp

base::Status Repository::rollbackImportJournal(const ImportJournal& j) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  const std::string k = Key(j.Digest);
  base::Error err;
  if (j.CreatedReference && !j.Reference.empty()) {
    auto current = referenceDigestRaw(j.Reference);
    if (!current) {
      if (!base::IsNotExist(current.error())) err = current.error();
    } else if (*current != j.Digest) {
      return base::Fail(JoinErr(base::Error::New("journal reference ownership changed"), ErrOf(root.Close())));
    } else {
      err = JoinErr(err, ErrOf(recovery_cpp::Unlink(root, "refs/" + Key(j.Reference) + ".json")));
    }
  }
  if (j.CreatedCommit) err = JoinErr(err, ErrOf(recovery_cpp::Unlink(root, "commits/" + k + ".json")));
  if (j.CreatedRecord) err = JoinErr(err, ErrOf(recovery_cpp::Unlink(root, "records/" + k + ".json")));
  // The removals must be on disk before the journal's removal is: a
  // record or reference revived without its journal would stand as
  // committed.
  if (err.empty()) err = ErrOf(SyncDirs(root, {"refs", "commits", "records"}));
  err = JoinErr(err, ErrOf(root.Close()));
  if (err.empty()) err = ErrOf(rebuildAliases());
  if (!err.empty()) return base::Fail(err);
  return RemoveJournalDurably(*this, ImportJournalPath(j.Digest, j.Reference), nullptr);
}

base::Status Repository::recoverImportsLocked() const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(std::vector<std::string> names, ListTransactions(root));
  base::Error quarantined;
  auto quarantine = [&](const std::string& name, std::string why) -> base::Status {
    VELMOR_ASSIGN(std::string target, recovery_cpp::Quarantine(root, name));
    quarantined = JoinErr(quarantined, base::Error::New(fmt::format("{} (moved to {})", why, base::Quote(target))));
    return base::Ok();
  };
  auto run = [&]() -> base::Status {
    for (const auto& name : names) {
      const std::string path = "transactions/" + name;
      VELMOR_ASSIGN(struct stat st, root.Stat(path));
      if (IsAtomicWriteTemp(name) && S_ISREG(st.st_mode)) {
        VELMOR_TRY(RemoveWithRoot(root, path));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        VELMOR_TRY(quarantine(name, fmt::format("invalid transaction journal {}", base::Quote(name))));
        continue;
      }
      const bool is_ref = name.starts_with("ref-");
      const bool is_import = name.starts_with("import-");
      if (!is_ref && !is_import) {
        VELMOR_TRY(quarantine(name, fmt::format("unknown transaction journal {}", base::Quote(name))));
        continue;
      }
      auto data = read(path);
      if (!data && data.error().message() == "repository object exceeds limit") {
        VELMOR_TRY(quarantine(name, fmt::format("{}: {}", base::Quote(name), data.error().message())));
        continue;
      }
      if (!data) return base::Fail(data.error());
      if (is_ref) {
        const std::string malformed = fmt::format("malformed reference transaction journal {}", base::Quote(name));
        if (!recovery_cpp::WellFormedRefJournal(*this, name, *data)) {
          VELMOR_TRY(quarantine(name, malformed));
          continue;
        }
        auto j = readRefMutationJournal(LenientJournalReference(*data));
        if (!j) return base::Fail(malformed);
        VELMOR_TRY(rollbackRefMutation(*j));
        continue;
      }
      auto j = DecodeImportJournalStrict(*data);
      if (!j || j->Version != 1 || j->Digest.empty() || path != ImportJournalPath(j->Digest, j->Reference)) {
        VELMOR_TRY(quarantine(name, fmt::format("malformed transaction journal {}", base::Quote(name))));
        continue;
      }
      VELMOR_TRY(rollbackImportJournal(*j));
    }
    return base::Ok();
  };
  auto st = run();
  if (!quarantined.empty()) {
    // What the moved entries covered is unknown: the indexes are made
    // whole again from what is stored.
    st = base::Status(base::Fail(JoinErr(quarantined, JoinErr(ErrOf(st), ErrOf(rebuildAliases())))));
  }
  auto close = root.Close();
  if (!st) return st;
  return close;
}

base::Status Repository::Recover(const base::Context& ctx) const {
  VELMOR_TRY(init());
  VELMOR_ASSIGN(HeldLock life, lock(ctx, LockKind::kLifecycle));
  auto recovered = recoverImportsLocked();
  // Temporary files of interrupted content writes and repairs: their
  // writers hold the lifecycle lock, so none is in use now, whatever the
  // journals said. tmp/ is left alone: signature storage and checkpoints
  // write there without the lock.
  auto sweep = [&]() -> base::Status {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    for (std::string_view dir : {"blobs", "manifests", "ziruvovod-manifests"}) {
      VELMOR_ASSIGN(std::vector<std::string> names, root.ReadDir(dir));
      bool removed = false;
      for (const auto& name : names) {
        if (!name.starts_with(".stream-") && !name.starts_with(".repair-")) continue;
        VELMOR_TRY(recovery_cpp::Unlink(root, std::string(dir) + "/" + name));
        removed = true;
      }
      if (removed) VELMOR_TRY(rootreplace::SyncDirectory(root, dir));
    }
    return root.Close();
  };
  auto swept = sweep();
  base::Error err = JoinErr(ErrOf(recovered), ErrOf(swept));
  if (!err.empty()) return base::Fail(err);
  return base::Ok();
}

}  // namespace velmor::repository
