#include "distpublish/publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "buildstate/tree_copy.h"
#include "distpublish/durability.h"
#include "distpublish/journal.h"
#include "distpublish/recovery.h"
#include "distpublish/tree.h"
#include "rootreplace/failpoint.h"

namespace velmor::distpublish {

namespace publish_cpp {

// A failure after which recovery restores the state the journal on disk
// names. A recovery that fails too is left for the next build, which finds
// the journal.
base::Error RecoverAfter(const base::ConfinedRoot& state, const base::ConfinedRoot& project, base::Error err) {
  (void)RecoverDistPublication(state, project);  // its failure leaves the journal for the next build
  return err;
}

// The same, for the failures whose message reports a failed recovery:
// text is the failure's own message.
base::Error RecoverAfterReporting(const base::ConfinedRoot& state, const base::ConfinedRoot& project, base::Error err,
                                  const std::string& text) {
  auto recovered = RecoverDistPublication(state, project);
  if (recovered) return base::Error::Wrapf(std::move(err), text);
  return base::Error::Wrapf(std::move(err), fmt::format("{} (recovery failed: {})", text, recovered.error().message()));
}

// Copies the build's output into the stage and puts it on stable storage
// before the journal may call it prepared: a journal that says "prepared"
// over files still in the page cache could, after a power cut, publish a
// dist of empty files and let recovery delete the good backup. One syncfs
// flushes every file and directory of the copy at once, where a flush per
// file would cost a disk round trip each.
base::Status FillStage(const base::Context& ctx, const base::ConfinedRoot& project, const std::string& stage,
                       const std::string& built_dist, bool* copy_failed) {
  VELMOR_ASSIGN(base::ConfinedRoot source, base::ConfinedRoot::Open(built_dist));
  VELMOR_ASSIGN(base::ConfinedRoot dest, project.OpenDir(stage));
  // Opened before the copy: syncfs reports the write-back errors the file
  // system met since this descriptor was opened.
  VELMOR_ASSIGN(base::UniqueFd flush, dest.OpenFile(".", O_RDONLY | O_DIRECTORY));
  if (auto s = buildstate::CopyRootTree(ctx, source, dest); !s) {
    *copy_failed = true;
    return s;
  }
  VELMOR_TRY(rootreplace::Failpoint("syncfs-stage"));
  if (::syncfs(flush.get()) != 0) return base::Fail(base::Error::Errno("syncfs", stage, errno));
  VELMOR_TRY(flush.Close());
  VELMOR_TRY(source.Close());
  return dest.Close();
}

// One file-system step of the publication behind its failpoint.
template <class F>
base::Status Step(std::string_view point, F&& step) {
  VELMOR_TRY(rootreplace::Failpoint(point));
  return step();
}

}  // namespace publish_cpp

base::Status PublishDist(const base::Context& ctx, const base::ConfinedRoot& state, const base::ConfinedRoot& project,
                         const std::string& built_dist) {
  using publish_cpp::RecoverAfter;
  using publish_cpp::RecoverAfterReporting;
  // 1
  if (base::Error e = ctx.Err(); e) return base::Wrapped(e, "build canceled before output validation");
  // 2
  VELMOR_TRY(rootreplace::Failpoint("publish-names"));
  BuildJournal journal;
  VELMOR_ASSIGN(journal.Stage, randomBuildName(kStagePrefix));
  VELMOR_ASSIGN(journal.Backup, randomBuildName(kBackupPrefix));
  // 3
  VELMOR_ASSIGN(EntryKind dist, entryKind(project, kDist));
  journal.HadDist = dist != EntryKind::kAbsent;
  // 4
  journal.Project = projectCorrelation(project);
  journal.State = kStateStaging;
  VELMOR_TRY(writeBuildJournal(state, journal));
  // 5
  VELMOR_TRY(rootreplace::Failpoint("publish-create-stage"));
  if (auto s = project.Mkdir(journal.Stage, 0700); !s) {
    (void)removeBuildJournal(state);  // nothing was created; a journal left is recovered as a no-op
    return s;
  }
  // 6: the empty backup directory reserves its name until dist moves there.
  if (auto s = publish_cpp::Step("publish-create-backup", [&] { return project.Mkdir(journal.Backup, 0700); }); !s) {
    if (removeEntry(project, journal.Stage)) (void)removeBuildJournal(state);  // else the journal stays to name the stage
    return s;
  }
  // 7
  bool copy_failed = false;
  if (auto s = publish_cpp::FillStage(ctx, project, journal.Stage, built_dist, &copy_failed); !s) {
    if (copy_failed) return base::Fail(RecoverAfter(state, project, base::Error::Wrap(s.error(), "stage dist")));
    return base::Fail(RecoverAfter(state, project, s.error()));
  }
  // 8
  journal.State = kStatePrepared;
  if (auto s = writeBuildJournal(state, journal); !s) return base::Fail(RecoverAfter(state, project, s.error()));
  // 9
  if (base::Error e = ctx.Err(); e) {
    return base::Fail(RecoverAfter(state, project, base::Error::Wrap(e, "build canceled before dist publication")));
  }
  // 10
  if (journal.HadDist) {
    auto removed = publish_cpp::Step("publish-free-backup", [&] { return project.Rmdir(journal.Backup); });
    if (!removed) return base::Fail(RecoverAfter(state, project, removed.error()));
    auto moved = publish_cpp::Step("publish-move-dist", [&] { return project.Rename(kDist, journal.Backup); });
    if (!moved) return base::Fail(RecoverAfter(state, project, base::Error::Wrap(moved.error(), "prepare dist replacement")));
    if (auto s = syncRootDurable(project, "project-backup-rename"); !s) {
      return base::Fail(RecoverAfterReporting(state, project, s.error(), s.error().message()));
    }
  } else {
    (void)removeEntry(project, journal.Backup);  // a backup left is removed by the final clean-up or recovery
  }
  // 11
  journal.State = kStateBackupMoved;
  if (auto s = writeBuildJournal(state, journal); !s) return base::Fail(RecoverAfter(state, project, s.error()));
  // 12
  auto published = publish_cpp::Step("publish-rename-stage", [&] { return project.Rename(journal.Stage, kDist); });
  if (!published) {
    return base::Fail(RecoverAfterReporting(state, project, published.error(),
                                            fmt::format("publish dist: {}", published.error().message())));
  }
  // 13
  if (auto s = syncRootDurable(project, "project-published-rename"); !s) {
    return base::Fail(RecoverAfterReporting(state, project, s.error(), s.error().message()));
  }
  // 14: the commit point.
  journal.State = kStatePublished;
  if (auto committed = writeBuildJournal(state, journal); !committed) {
    const base::Error& err = committed.error();
    BuildJournal intent = journal;
    intent.State = kStateBackupMoved;
    if (auto again = writeBuildJournal(state, intent); again) {
      return base::Fail(RecoverAfterReporting(state, project, err, fmt::format("commit dist publication: {}", err.message())));
    } else if (auto rolled = rollbackKnownPublication(state, project, intent); rolled) {
      return base::Fail(base::Error::Wrapf(
          err, fmt::format("{} (could not sync rollback intent: {}; rolled back from in-memory transaction state)", err.message(),
                           again.error().message())));
    } else {
      return base::Fail(base::Error::Wrapf(err, fmt::format("{} (could not sync rollback intent: {}; rollback failed: {})",
                                                            err.message(), again.error().message(), rolled.error().message())));
    }
  }
  // 15: the backup goes before the journal does, so that a backup that
  // cannot be removed now is named by a journal the next build finishes.
  if (removeEntry(project, journal.Backup)) (void)removeBuildJournal(state);  // a journal left is finished by recovery
  return base::Ok();
}

}  // namespace velmor::distpublish
