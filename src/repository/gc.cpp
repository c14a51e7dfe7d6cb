// Garbage collection: a plan computed without locks, applied under the
// lifecycle lock with every step journalled so that an interrupted run
// resumes with the same plan. Each removal is flushed before the journal
// records it: a journal may lag behind the disk, never run ahead of it.
// Records and content are removed in batches, each with one flush per
// directory it touched and one append to the journal, so the cost of a
// removed record does not grow with the repository.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <set>
#include <span>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "repository/alias_prune.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace gc_cpp {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kDeleted = "deleted";
constexpr std::string_view kRetained = "retained";
// The first word of a progress line: "record <step> <digest>" and
// "content <state> <kind> <digest>".
constexpr std::string_view kRecordLine = "record";
constexpr std::string_view kContentLine = "content";
// Records (and content files) removed between two appends to the journal.
constexpr std::size_t kBatch = 512;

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

// The journal's appended progress: lines gathered while a batch runs and
// written with one append and one flush once what they record is flushed.
class ProgressLog {
 public:
  ProgressLog(const base::ConfinedRoot& root, std::string path) : root_(root), path_(std::move(path)) {}

  void Record(int step, std::string_view digest) { fmt::format_to(std::back_inserter(pending_), "{} {} {}\n", kRecordLine, step, digest); }
  void Content(std::string_view state, std::string_view kind, std::string_view digest) {
    fmt::format_to(std::back_inserter(pending_), "{} {} {} {}\n", kContentLine, state, kind, digest);
  }

  base::Status Flush() {
    if (pending_.empty()) return base::Ok();
    if (!fd_) {
      VELMOR_ASSIGN(fd_, root_.OpenFile(path_, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK));
      struct stat st;
      if (::fstat(fd_.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path_, errno));
      if (!S_ISREG(st.st_mode)) return base::Failf("GC journal {} is not a regular file", path_);
    }
    VELMOR_TRY(rootreplace::Failpoint("write"));
    VELMOR_TRY(base::WriteAll(fd_.get(), pending_));
    VELMOR_TRY(rootreplace::Failpoint("fsync"));
    if (::fdatasync(fd_.get()) != 0) return base::Fail(base::Error::Errno("fdatasync", path_, errno));
    pending_.clear();
    return base::Ok();
  }

  base::Status Close() { return fd_ ? fd_.Close() : base::Ok(); }

 private:
  const base::ConfinedRoot& root_;
  std::string path_;
  std::string pending_;
  base::UniqueFd fd_;
};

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

namespace gc_cpp {

// The fields of one progress line, split at single spaces.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

// Applies the progress lines that follow a journal's state. A step only
// ever moves forward, and a content action leaves "pending" once.
base::Status ApplyProgress(GCJournal& j, std::string_view lines) {
  for (std::size_t n = 1;; n++) {
    const auto nl = lines.find('\n');
    // What follows the last line end was cut short by a stop in the
    // middle of an append: the steps it names are not relied on.
    if (nl == std::string_view::npos) return base::Ok();
    const std::vector<std::string_view> f = Fields(lines.substr(0, nl));
    lines.remove_prefix(nl + 1);
    auto bad = [&] { return base::Failf("invalid GC journal progress line {}", n); };
    if (f.size() == 3 && f[0] == kRecordLine) {
      auto it = j.Phases.find(std::string(f[2]));
      if (it == j.Phases.end() || f[1].size() != 1 || f[1][0] < '1' || f[1][0] > '3') return bad();
      it->second = std::max(it->second, f[1][0] - '0');
    } else if (f.size() == 4 && f[0] == kContentLine) {
      auto it = j.Content.find(ContentKey(f[2], f[3]));
      if (it == j.Content.end() || (f[1] != kDeleted && f[1] != kRetained)) return bad();
      if (it->second != kPending && it->second != f[1]) return bad();
      it->second = std::string(f[1]);
    } else {
      return bad();
    }
  }
}

}  // namespace gc_cpp

base::Result<GCJournal> DecodeGCJournal(std::string_view data) {
  // The state as one JSON line, then the progress lines; a journal of an
  // earlier build is the state alone, without a line end.
  const auto nl = data.find('\n');
  VELMOR_ASSIGN(base::JSON v, base::Parse(data.substr(0, nl), base::ParseOptions{.reject_duplicate_keys = true}));
  if (!v.is_object()) return base::Fail("GC journal is not a JSON object");
  GCJournal j;
  VELMOR_TRY(base::Decode(v, j, base::DecodeOptions{.fold_case = false, .strict = true}));
  if (nl != std::string_view::npos) VELMOR_TRY(gc_cpp::ApplyProgress(j, data.substr(nl + 1)));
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
      VELMOR_TRY(atomic(path, EncodeGCJournal(journal) + "\n"));
      VELMOR_ASSIGN(protected_now, currentGCProtected(plan));
    } else {
      auto decoded = DecodeGCJournal(*existing);
      if (!decoded) return base::Fail(gc_cpp::CorruptJournal(decoded.error()));
      journal = std::move(*decoded);
      if (auto st = gc_cpp::ValidateJournal(journal, plan); !st) return base::Fail(gc_cpp::CorruptJournal(st.error()));
      VELMOR_ASSIGN(protected_now, currentGCProtected(plan));
      if (auto st = validateGCJournalState(journal, protected_now); !st) return base::Fail(gc_cpp::CorruptJournal(st.error()));
      // Written whole again, with the progress folded in: appends then
      // start at a line end whatever the stop cut short, also after a
      // journal of an earlier build, which has none.
      VELMOR_TRY(atomic(path, EncodeGCJournal(journal) + "\n"));
    }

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
    gc_cpp::ProgressLog progress(root, path);
    std::optional<AliasPruner> aliases;  // read when a batch first needs it
    for (std::size_t start = 0; start < plan.Delete.size(); start += gc_cpp::kBatch) {
      const std::span<const Record> batch(plan.Delete.data() + start, std::min(gc_cpp::kBatch, plan.Delete.size() - start));
      // Where each record of the batch stood when the batch began.
      std::vector<int> began;
      for (const auto& rec : batch) began.push_back(journal.Phases.at(rec.Digest));

      // Trees. The record's locks wait for a lease of it to end; no lease
      // of it can begin again while this run holds the lifecycle lock.
      bool trees = false;
      for (const auto& rec : batch) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        VELMOR_ASSIGN(HeldLock digest_lock, lock(ctx, LockKind::kDigest, rec.Digest));
        VELMOR_ASSIGN(HeldLock materialize_lock, lock(ctx, LockKind::kMaterialize, rec.Digest));
        if (journal.Phases.at(rec.Digest) < 1) {
          // A symbolic link planted at the tree's place is removed as a
          // name; the walk never follows one.
          VELMOR_TRY(gc_cpp::RemoveTree(root, "materialized/" + Key(rec.Digest)));
          trees = true;
        }
        VELMOR_TRY(materialize_lock.Close());
        VELMOR_TRY(digest_lock.Close());
      }
      if (trees) VELMOR_TRY(rootreplace::SyncDirectory(root, "materialized"));
      for (const auto& rec : batch) {
        int& phase = journal.Phases.at(rec.Digest);
        if (phase < 1) {
          phase = 1;
          progress.Record(1, rec.Digest);
        }
        report.DeletedMaterialized.push_back(rec.Digest);
      }
      VELMOR_TRY(progress.Flush());

      // Alias entries and commit markers. A whole alias rebuild between
      // runs (recovery, a roll-back, repair) reads a record file still
      // present and lists its record again, so a record resumed after its
      // commit step is taken out of the indexes once more.
      std::vector<std::string> unlisted;
      for (std::size_t i = 0; i < batch.size(); i++) {
        if (began[i] < 2 && referenced.count(batch[i].Digest)) return base::Fail(ErrReferenceChanged());
        if (began[i] <= 2) unlisted.push_back(batch[i].Digest);
      }
      if (!unlisted.empty()) {
        if (!aliases) {
          VELMOR_ASSIGN(AliasPruner loaded, AliasPruner::Load(*this));
          aliases.emplace(std::move(loaded));
        }
        VELMOR_TRY(aliases->Prune(unlisted));
      }
      // Removes <dir>/<key>.json of each record of the batch short of step
      // `to`, flushes dir, then journals the step.
      auto remove_files = [&](int to, const std::string& dir) -> base::Status {
        bool removed = false;
        for (const auto& rec : batch) {
          if (journal.Phases.at(rec.Digest) >= to) continue;
          VELMOR_TRY(gc_cpp::RemoveAbsentOk(root, dir + "/" + Key(rec.Digest) + ".json"));
          removed = true;
        }
        if (!removed) return base::Ok();
        VELMOR_TRY(rootreplace::SyncDirectory(root, dir));
        for (const auto& rec : batch) {
          int& phase = journal.Phases.at(rec.Digest);
          if (phase >= to) continue;
          phase = to;
          progress.Record(to, rec.Digest);
        }
        return progress.Flush();
      };
      VELMOR_TRY(remove_files(2, "commits"));
      VELMOR_TRY(remove_files(3, "records"));
      for (const auto& rec : batch) report.DeletedRecords.push_back(rec.Digest);
    }

    for (std::size_t start = 0; start < plan.DeleteContent.size(); start += gc_cpp::kBatch) {
      const std::span<const ContentAction> batch(plan.DeleteContent.data() + start,
                                                 std::min(gc_cpp::kBatch, plan.DeleteContent.size() - start));
      std::set<std::string> removed_from;
      for (const auto& a : batch) {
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
          // Another writer of this file would need the lifecycle lock this
          // run holds, so the flush of the batch may follow the unlock.
          VELMOR_ASSIGN(HeldLock content, lock(ctx, LockKind::kContent, a.Digest));
          base::Error err = ErrOf(gc_cpp::RemoveAbsentOk(root, a.Kind + "/" + Key(a.Digest)));
          err = JoinErr(err, ErrOf(content.Close()));
          if (!err.empty()) return base::Fail(err);
          removed_from.insert(a.Kind);
          report.DeletedContent.push_back(a.Digest);
          state = std::string(gc_cpp::kDeleted);
        }
        progress.Content(state, a.Kind, a.Digest);
      }
      for (const auto& dir : removed_from) VELMOR_TRY(rootreplace::SyncDirectory(root, dir));
      VELMOR_TRY(progress.Flush());
    }
    VELMOR_TRY(progress.Close());
    // The run is complete; a journal that survives a failed removal only
    // lets the same plan run again to the same end. Nothing relies on the
    // removal being durable, so its flush is no step of the change.
    if (root.Unlink(path)) (void)root.SyncDir("checkpoints");  // as above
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
