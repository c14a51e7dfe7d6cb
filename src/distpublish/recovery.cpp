#include "distpublish/recovery.h"

#include <fmt/format.h>

#include "base/text.h"
#include "distpublish/durability.h"
#include "distpublish/publish.h"
#include "distpublish/tree.h"
#include "rootreplace/failpoint.h"

namespace velmor::distpublish {

namespace recovery_cpp {

// Removals of the publication's own directories. Their failure does not
// stop the recovery, but the journal must outlive the directories it
// names: a journal dropped while a stage or backup stays would leave that
// directory in the project for good.
class Leftovers {
 public:
  explicit Leftovers(const base::ConfinedRoot& project) : project_(project) {}
  void Remove(std::string_view name) {
    auto s = removeEntry(project_, name);
    if (!s && err_.empty()) err_ = s.error();
  }
  base::Status Gone() const {
    if (err_.empty()) return base::Ok();
    return base::Fail(err_);
  }

 private:
  const base::ConfinedRoot& project_;
  base::Error err_;
};

base::Status Rename(const base::ConfinedRoot& project, std::string_view from, std::string_view to) {
  VELMOR_TRY(rootreplace::Failpoint("recover-rename"));
  return project.Rename(from, to);
}

// The previous dist was moved to the backup and the new one may be in
// place: put the previous one back.
base::Status RestoreFromBackup(const base::ConfinedRoot& project, const BuildJournal& j, Leftovers& left) {
  VELMOR_ASSIGN(EntryKind backup, entryKind(project, j.Backup));
  VELMOR_ASSIGN(EntryKind dist, entryKind(project, kDist));
  if (!j.HadDist) {
    // There was no dist: whatever stands at the backup is the empty
    // directory that reserved its name, never something to restore.
    if (dist != EntryKind::kAbsent) left.Remove(kDist);
    left.Remove(j.Backup);
    return base::Ok();
  }
  if (backup == EntryKind::kAbsent) {
    if (dist == EntryKind::kAbsent) return base::Fail("cannot recover publication: both prior dist backup and visible dist are absent");
    // A link or file here is the former dist already put back.
    if (dist != EntryKind::kDirectory) return base::Ok();
    if (auto s = validateRootedDist(project, kDist); !s) {
      return base::Wrapped(s.error(), "backup is absent and visible dist is invalid");
    }
    return base::Ok();
  }
  // A backup that is a link or a file is the project's former dist entry
  // itself, moved aside by its own rename: it goes back as it was, and
  // nothing is followed.
  if (backup == EntryKind::kDirectory) {
    if (auto s = validateRootedDist(project, j.Backup); !s) return base::Wrapped(s.error(), "refuse rollback from invalid backup");
  }
  if (dist == EntryKind::kAbsent) return Rename(project, j.Backup, kDist);
  left.Remove(j.Stage);
  VELMOR_TRY(Rename(project, kDist, j.Stage));
  if (auto s = Rename(project, j.Backup, kDist); !s) {
    if (auto back = Rename(project, j.Stage, kDist); !back) {
      return base::Fail(base::Error::Wrapf({s.error(), back.error()},
                                           fmt::format("{} (put new dist back: {})", s.error().message(), back.error().message())));
    }
    return s;
  }
  return base::Ok();
}

base::Status Act(const base::ConfinedRoot& project, const BuildJournal& j, Leftovers& left) {
  if (j.State == kStateStaging) {
    left.Remove(j.Stage);
    left.Remove(j.Backup);
    return base::Ok();
  }
  if (j.State == kStatePrepared) {
    if (j.HadDist) {
      // A dist whose presence cannot be told is left alone: the failure
      // is returned and the journal stays.
      VELMOR_ASSIGN(EntryKind dist, entryKind(project, kDist));
      if (dist != EntryKind::kAbsent) {
        left.Remove(j.Backup);
      } else {
        VELMOR_ASSIGN(EntryKind backup, entryKind(project, j.Backup));
        if (backup != EntryKind::kAbsent) VELMOR_TRY(Rename(project, j.Backup, kDist));
      }
    } else {
      left.Remove(j.Backup);
    }
    left.Remove(j.Stage);
    return base::Ok();
  }
  if (j.State == kStateBackupMoved) {
    VELMOR_TRY(RestoreFromBackup(project, j, left));
    left.Remove(j.Stage);
    return base::Ok();
  }
  if (j.State == kStatePublished) {
    left.Remove(j.Backup);
    left.Remove(j.Stage);
    return base::Ok();
  }
  return base::Failf("invalid build journal state {}", base::Quote(j.State));
}

// A journal write killed before its rename leaves its temporary file; the
// project lock keeps every other writer out, so any there is stale.
void RemoveJournalTemporaries(const base::ConfinedRoot& state) {
  auto names = state.ReadDir(".");
  if (!names) return;  // the journal itself is what matters; debris waits for the next recovery
  for (const auto& name : *names) {
    if (validBuildTemp(name, kJournalTempPrefix)) (void)state.Unlink(name);  // as above
  }
}

}  // namespace recovery_cpp

base::Status RecoverDistPublication(const base::ConfinedRoot& state, const base::ConfinedRoot& project) {
  VELMOR_ASSIGN(std::optional<BuildJournal> journal, readBuildJournal(state));
  recovery_cpp::RemoveJournalTemporaries(state);
  if (!journal) return base::Ok();
  if (journal->Project != projectCorrelation(project) || !validBuildTemp(journal->Stage, kStagePrefix) ||
      !validBuildTemp(journal->Backup, kBackupPrefix)) {
    return base::Fail("invalid build journal paths");
  }
  recovery_cpp::Leftovers left(project);
  VELMOR_TRY(recovery_cpp::Act(project, *journal, left));
  VELMOR_TRY(syncRootDurable(project, "project-recovery"));
  VELMOR_TRY(left.Gone());
  return removeBuildJournal(state);
}

base::Status rollbackKnownPublication(const base::ConfinedRoot& state, const base::ConfinedRoot& project,
                                      const BuildJournal& journal) {
  recovery_cpp::Leftovers left(project);
  VELMOR_TRY(removeEntry(project, kDist));
  if (journal.HadDist) {
    VELMOR_TRY(recovery_cpp::Rename(project, journal.Backup, kDist));
  } else {
    left.Remove(journal.Backup);
  }
  left.Remove(journal.Stage);
  VELMOR_TRY(syncRootDurable(project, "project-recovery"));
  VELMOR_TRY(left.Gone());
  (void)removeBuildJournal(state);  // the rollback is done; a journal left is recovered as a no-op
  return base::Ok();
}

}  // namespace velmor::distpublish
