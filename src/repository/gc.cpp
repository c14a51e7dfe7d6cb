// Garbage collection: a plan computed without locks, applied under the
// lifecycle lock with every step journalled so that an interrupted run
// resumes with the same plan. Each removal is flushed before the journal
// records it: a journal may lag behind the disk, never run ahead of it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace gc_cpp {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kDeleted = "deleted";
constexpr std::string_view kRetained = "retained";

std::string ContentKey(std::string_view kind, std::string_view digest) {
  std::string k(kind);
  k.push_back('\0');
  k.append(digest);
  return k;
}

std::vector<std::string> ContentDigests(const Record& r) {
  std::vector<std::string> out;
  for (const auto* d : {&r.ManifestDigest, &r.ConfigDigest, &r.LayerDigest, &r.ZiruvovodManifestDigest}) {
    if (!d->empty()) out.push_back(*d);
  }
  return out;
}

base::Error CorruptJournal(const base::Error& cause) { return base::Error::Wrapf(cause, "corrupt GC journal"); }

// Removes rel and everything below it without following a symbolic link
// anywhere: a link, at the top or inside, is removed as a name. Sealed
// directories are made writable on the way down.
base::Status RemoveTree(const base::ConfinedRoot& root, const std::string& rel) {
  auto top = root.Stat(rel);
  if (!top) {
    if (base::IsNotExist(top.error())) return base::Ok();
    return base::Fail(top.error());
  }
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  if (!S_ISDIR(top->st_mode)) return root.Unlink(rel);
  // Post-order walk with an explicit stack: trees may be deeper than the
  // descriptors a process may hold.
  struct Frame {
    std::string path;
    bool expanded = false;
  };
  std::vector<Frame> stack{{rel, false}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.expanded) {
      std::string path = f.path;
      stack.pop_back();
      auto rm = root.Rmdir(path);
      if (!rm && !base::IsNotExist(rm.error())) return rm;
      continue;
    }
    f.expanded = true;
    const std::string dir = f.path;
    if (auto st = root.ChmodNoFollow(dir, 0700); !st && !base::IsNotExist(st.error())) return st;
    VELMOR_ASSIGN(std::vector<std::string> names, root.ReadDir(dir));
    for (const auto& name : names) {
      const std::string child = dir + "/" + name;
      VELMOR_ASSIGN(struct stat st, root.Stat(child));
      if (S_ISDIR(st.st_mode)) {
        stack.push_back({child, false});
      } else {
        auto rm = root.Unlink(child);
        if (!rm && !base::IsNotExist(rm.error())) return rm;
      }
    }
  }
  return base::Ok();
}

base::Status RemoveAbsentOk(const base::ConfinedRoot& root, const std::string& rel) {
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(rel);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

}  // namespace gc_cpp

std::string EncodeGCPlan(const GCPlan& plan) { return base::Write(base::EncodeValue(plan)); }

base::Result<GCPlan> DecodeGCPlan(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data, base::ParseOptions{.reject_duplicate_keys = true}));
  if (!v.is_object()) return base::Fail("GC plan is not a JSON object");
  GCPlan p;
  VELMOR_TRY(base::Decode(v, p, base::DecodeOptions{.fold_case = false, .strict = true}));
  return p;
}

std::string GCPlanID(const GCPlan& plan) {
  GCPlan bare = plan;
  bare.ID.clear();
  return "sha256:" + base::Sha256Hex(EncodeGCPlan(bare));
}

std::string EncodeGCReport(const GCReport& r) { return base::Write(base::EncodeValue(r)); }

std::string EncodeGCJournal(const GCJournal& j) { return base::Write(base::EncodeValue(j)); }

base::Result<GCJournal> DecodeGCJournal(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data, base::ParseOptions{.reject_duplicate_keys = true}));
  if (!v.is_object()) return base::Fail("GC journal is not a JSON object");
  GCJournal j;
  VELMOR_TRY(base::Decode(v, j, base::DecodeOptions{.fold_case = false, .strict = true}));
  return j;
}

std::string GCJournalPath(std::string_view plan_id) { return "checkpoints/gc-" + Key(plan_id) + ".json"; }

base::Result<GCPlan> Repository::PlanGC() const {
  GCPlan plan;
  VELMOR_ASSIGN(plan.References, referenceSnapshotMode(false));
  VELMOR_ASSIGN(plan.Universe, scanAllRecords());
  std::set<std::string> referenced;
  for (const auto& [ref, digest] : plan.References) referenced.insert(digest);
  std::vector<std::string> protected_list;
  for (const auto& rec : plan.Universe) {
    if (referenced.count(rec.Digest)) {
      for (auto& d : gc_cpp::ContentDigests(rec)) protected_list.push_back(std::move(d));
    } else {
      plan.Delete.push_back(rec);
    }
  }
  plan.ProtectedContent = Unique(std::move(protected_list));
  const std::set<std::string> protected_set(plan.ProtectedContent.begin(), plan.ProtectedContent.end());
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& rec : plan.Delete) {
    for (auto [kind, digest] : {std::pair<std::string, const std::string*>{"manifests", &rec.ManifestDigest},
                                {"blobs", &rec.ConfigDigest},
                                {"blobs", &rec.LayerDigest},
                                {"ziruvovod-manifests", &rec.ZiruvovodManifestDigest}}) {
      if (digest->empty() || protected_set.count(*digest)) continue;
      if (!taken.insert({kind, *digest}).second) continue;
      plan.DeleteContent.push_back(ContentAction{kind, *digest});
    }
  }
  std::sort(plan.DeleteContent.begin(), plan.DeleteContent.end(), [](const ContentAction& a, const ContentAction& b) {
    return std::tie(a.Kind, a.Digest) < std::tie(b.Kind, b.Digest);
  });
  plan.ID = GCPlanID(plan);
  return plan;
}

base::Result<std::set<std::string>> Repository::currentGCProtected(const GCPlan& plan) const {
  VELMOR_ASSIGN(auto refs, referenceSnapshotMode(false));
  (void)refs;  // taken for its checks: a corrupt reference fails the run
  // Every record file of the committed view, marker or not: protecting a
  // little more than the committed records never deletes what one needs.
  VELMOR_ASSIGN(std::vector<Record> records, scanRecordsMode(false, false));
  std::set<std::string> deleting;
  for (const auto& r : plan.Delete) deleting.insert(r.Digest);
  std::set<std::string> out;
  for (const auto& r : records) {
    if (deleting.count(r.Digest)) continue;
    for (auto& d : gc_cpp::ContentDigests(r)) out.insert(std::move(d));
  }
  return out;
}

namespace gc_cpp {

base::Status ValidateJournal(const GCJournal& j, const GCPlan& plan) {
  if (j.Plan.ID.empty() || j.Plan.ID != GCPlanID(j.Plan) || !(j.Plan == plan)) return base::Fail("journal plan mismatch");
  if (j.Phases.size() != plan.Delete.size() || j.Content.size() != plan.DeleteContent.size()) {
    return base::Fail("journal plan mismatch");
  }
  std::set<std::string> deleting;
  for (const auto& r : plan.Delete) deleting.insert(r.Digest);
  for (const auto& [digest, phase] : j.Phases) {
    if (!deleting.count(digest) || phase < 0 || phase > 3) return base::Fail("invalid journal phase");
  }
  std::set<std::string> actions;
  for (const auto& a : plan.DeleteContent) actions.insert(ContentKey(a.Kind, a.Digest));
  for (const auto& [key, state] : j.Content) {
    if (!actions.count(key) || (state != kPending && state != kDeleted && state != kRetained)) {
      return base::Fail("invalid journal content action");
    }
  }
  for (const auto& r : plan.Delete) {
    if (!j.Phases.count(r.Digest)) return base::Fail("missing journal phase");
  }
  return base::Ok();
}

}  // namespace gc_cpp

base::Status Repository::validateGCJournalState(const GCJournal& j, const std::set<std::string>& protected_now) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  for (const auto& rec : j.Plan.Delete) {
    const int p = j.Phases.at(rec.Digest);
    const std::string key = Key(rec.Digest);
    if (p >= 1) {
      auto st = root.Stat("materialized/" + key);
      if (st || !base::IsNotExist(st.error())) return base::Fail("journal materialization phase mismatch");
    }
    if (p >= 2) {
      auto st = readLimit("commits/" + key + ".json", kMetadataReadLimit);
      if (st || !base::IsNotExist(st.error())) return base::Fail("journal commit phase mismatch");
    }
    auto record_file = readLimit("records/" + key + ".json", kMetadataReadLimit);
    if (p >= 3 && (record_file || !base::IsNotExist(record_file.error()))) return base::Fail("journal record phase mismatch");
    // At phase 2 the record file may already be gone: its removal is
    // flushed before the journal says so, and a stop between the two
    // leaves exactly this. The record phase then finishes it.
    if (p < 3 && !record_file && !(p == 2 && base::IsNotExist(record_file.error()))) {
      return base::Fail("journal record missing before deletion");
    }
  }
  for (const auto& a : j.Plan.DeleteContent) {
    const std::string& state = j.Content.at(gc_cpp::ContentKey(a.Kind, a.Digest));
    const bool is_protected = protected_now.count(a.Digest) > 0;
    if (state == gc_cpp::kDeleted && !is_protected) {
      auto st = root.Stat(a.Kind + "/" + Key(a.Digest));
      if (st || !base::IsNotExist(st.error())) return base::Fail("journal deleted content remains");
    }
    if (state == gc_cpp::kRetained) {
      if (!is_protected) return base::Fail("journal retained content is not reachable");
      if (auto st = verifyContent(a.Kind, a.Digest); !st) {
        return base::Fail(base::Error::Wrapf(st.error(), "journal retained content failed verification: " + st.error().message()));
      }
    }
  }
  return base::Ok();
}

std::pair<GCReport, base::Status> Repository::ApplyGC(const base::Context& ctx, const GCPlan& plan, bool dry_run) const {
  if (plan.ID.empty() || plan.ID != GCPlanID(plan)) return {GCReport{}, base::Fail("invalid GC plan identity")};
  GCReport report;
  report.PlanID = plan.ID;
  report.DryRun = dry_run;
  for (const auto& r : plan.Delete) report.PlannedRecords.push_back(r.Digest);
  std::sort(report.PlannedRecords.begin(), report.PlannedRecords.end());
  if (dry_run) return {std::move(report), base::Ok()};

  auto lifecycle = lock(ctx, LockKind::kLifecycle);
  if (!lifecycle) return {std::move(report), base::Fail(lifecycle.error())};
  auto run = [&]() -> base::Status {
    const std::string path = GCJournalPath(plan.ID);
    // The lifecycle lock keeps every writer of records and references out
    // for the whole run, so the protected set and the reference snapshot
    // cannot change while it lasts: each is taken once.
    GCJournal journal;
    std::set<std::string> protected_now;
    auto existing = readLimit(path, kGCJournalReadLimit);
    if (!existing) {
      if (!base::IsNotExist(existing.error())) return base::Fail(existing.error());
      VELMOR_ASSIGN(GCPlan fresh, PlanGC());
      if (fresh.ID != plan.ID) return base::Fail(ErrReferenceChanged());
      journal.Plan = plan;
      for (const auto& r : plan.Delete) journal.Phases[r.Digest] = 0;
      for (const auto& a : plan.DeleteContent) journal.Content[gc_cpp::ContentKey(a.Kind, a.Digest)] = std::string(gc_cpp::kPending);
      VELMOR_TRY(atomic(path, EncodeGCJournal(journal)));
      VELMOR_ASSIGN(protected_now, currentGCProtected(plan));
    } else {
      auto decoded = DecodeGCJournal(*existing);
      if (!decoded) return base::Fail(gc_cpp::CorruptJournal(decoded.error()));
      journal = std::move(*decoded);
      if (auto st = gc_cpp::ValidateJournal(journal, plan); !st) return base::Fail(gc_cpp::CorruptJournal(st.error()));
      VELMOR_ASSIGN(protected_now, currentGCProtected(plan));
      if (auto st = validateGCJournalState(journal, protected_now); !st) return base::Fail(gc_cpp::CorruptJournal(st.error()));
    }
    auto save = [&]() { return atomic(path, EncodeGCJournal(journal)); };

    VELMOR_ASSIGN(auto refs, referenceSnapshotMode(false));
    bool progressed = false;
    for (const auto& [d, p] : journal.Phases) progressed = progressed || p > 0;
    if (refs != plan.References && !progressed) return base::Fail(ErrReferenceChanged());
    std::set<std::string> referenced;
    for (const auto& [ref, digest] : refs) referenced.insert(digest);

    for (const auto& rec : plan.Delete) {
      if (journal.Phases.at(rec.Digest) != 0) continue;
      if (referenced.count(rec.Digest)) return base::Fail(ErrReferenceChanged());
      auto loaded = loadRecordMode(rec.Digest, false, false);
      if (!loaded || !(*loaded == rec)) return base::Failf("GC candidate changed or corrupt: {}", rec.Digest);
    }

    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    for (const auto& rec : plan.Delete) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      int& phase = journal.Phases.at(rec.Digest);
      const bool resumed_at_record = phase == 2;
      const std::string key = Key(rec.Digest);
      VELMOR_ASSIGN(HeldLock digest_lock, lock(ctx, LockKind::kDigest, rec.Digest));
      VELMOR_ASSIGN(HeldLock materialize_lock, lock(ctx, LockKind::kMaterialize, rec.Digest));
      if (phase < 1) {
        // A symbolic link planted at the tree's place is removed as a
        // name; the walk never follows one.
        VELMOR_TRY(gc_cpp::RemoveTree(root, "materialized/" + key));
        VELMOR_TRY(rootreplace::SyncDirectory(root, "materialized"));
        phase = 1;
        VELMOR_TRY(save());
      }
      report.DeletedMaterialized.push_back(rec.Digest);
      if (phase < 2) {
        if (referenced.count(rec.Digest)) return base::Fail(ErrReferenceChanged());
        VELMOR_TRY(pruneAliasTarget(rec.Digest));
        VELMOR_TRY(gc_cpp::RemoveAbsentOk(root, "commits/" + key + ".json"));
        VELMOR_TRY(rootreplace::SyncDirectory(root, "commits"));
        phase = 2;
        VELMOR_TRY(save());
      }
      if (phase < 3) {
        // A whole alias rebuild between runs (recovery, a roll-back, repair)
        // reads the record file still here and lists the record again.
        if (resumed_at_record) VELMOR_TRY(pruneAliasTarget(rec.Digest));
        VELMOR_TRY(gc_cpp::RemoveAbsentOk(root, "records/" + key + ".json"));
        VELMOR_TRY(rootreplace::SyncDirectory(root, "records"));
        phase = 3;
        VELMOR_TRY(save());
      }
      report.DeletedRecords.push_back(rec.Digest);
      VELMOR_TRY(materialize_lock.Close());
      VELMOR_TRY(digest_lock.Close());
    }

    for (const auto& a : plan.DeleteContent) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      std::string& state = journal.Content.at(gc_cpp::ContentKey(a.Kind, a.Digest));
      if (state == gc_cpp::kDeleted) {
        report.DeletedContent.push_back(a.Digest);
        continue;
      }
      if (state != gc_cpp::kPending) continue;
      if (protected_now.count(a.Digest)) {
        if (auto st = verifyContent(a.Kind, a.Digest); !st) {
          return base::Fail(base::Error::Wrapf(
              st.error(), fmt::format("retained content {} failed verification: {}", a.Digest, st.error().message())));
        }
        state = std::string(gc_cpp::kRetained);
      } else {
        VELMOR_ASSIGN(HeldLock content, lock(ctx, LockKind::kContent, a.Digest));
        base::Error err = ErrOf(gc_cpp::RemoveAbsentOk(root, a.Kind + "/" + Key(a.Digest)));
        if (err.empty()) err = ErrOf(rootreplace::SyncDirectory(root, a.Kind));
        err = JoinErr(err, ErrOf(content.Close()));
        if (!err.empty()) return base::Fail(err);
        report.DeletedContent.push_back(a.Digest);
        state = std::string(gc_cpp::kDeleted);
      }
      VELMOR_TRY(save());
    }
    // The run is complete; a journal that survives a failed removal only
    // lets the same plan run again to the same end.
    if (root.Unlink(path)) (void)rootreplace::SyncDirectory(root, "checkpoints");  // as above
    (void)root.Close();  // read and removed names only, each flushed
    return base::Ok();
  };
  auto st = run();
  auto release = lifecycle->Close();
  if (!st) return {std::move(report), base::Fail(JoinErr(st.error(), ErrOf(release)))};
  for (auto* list : {&report.DeletedRecords, &report.DeletedContent, &report.DeletedMaterialized}) std::sort(list->begin(), list->end());
  if (!release) return {std::move(report), release};
  return {std::move(report), base::Ok()};
}

}  // namespace velmor::repository
