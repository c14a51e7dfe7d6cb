// Garbage-collection plans and reports. A plan's identity is the SHA-256
// of its own compact encoding, so applying it proves the state it was made
// from; the journal of a run embeds the plan whole.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "repository/record.h"

namespace velmor::repository {

struct ContentAction {
  std::string Kind;  // "manifests", "blobs" or "ziruvovod-manifests"
  std::string Digest;
  bool operator==(const ContentAction&) const = default;
};

struct GCPlan {
  std::string ID;
  std::map<std::string, std::string> References;
  std::vector<Record> Universe;
  std::vector<std::string> ProtectedContent;
  std::vector<Record> Delete;
  std::vector<ContentAction> DeleteContent;
  bool operator==(const GCPlan&) const = default;
};

struct GCReport {
  std::string PlanID;
  bool DryRun = false;
  std::vector<std::string> PlannedRecords;
  std::vector<std::string> DeletedRecords;
  std::vector<std::string> DeletedContent;
  std::vector<std::string> DeletedMaterialized;
};

template <class V, base::RecordOf<ContentAction> R>
void JSONFields(V& v, R& a) {
  v("Kind", a.Kind);
  v("Digest", a.Digest);
}

// protectedContent is always a list, as planning makes it; the identity
// covers its form.
template <class V, base::RecordOf<GCPlan> R>
void JSONFields(V& v, R& p) {
  v("id", p.ID);
  v("references", p.References);
  v("universe", p.Universe, base::kNullWhenEmpty);
  v("protectedContent", p.ProtectedContent);
  v("delete", p.Delete, base::kNullWhenEmpty);
  v("deleteContent", p.DeleteContent, base::kNullWhenEmpty);
}

template <class V, base::RecordOf<GCReport> R>
void JSONFields(V& v, R& r) {
  v("planId", r.PlanID);
  v("dryRun", r.DryRun);
  v("plannedRecords", r.PlannedRecords, base::kNullWhenEmpty);
  v("deletedRecords", r.DeletedRecords, base::kNullWhenEmpty);
  v("deletedContent", r.DeletedContent, base::kNullWhenEmpty);
  v("deletedMaterialized", r.DeletedMaterialized, base::kNullWhenEmpty);
}

// Compact JSON of the plan as it is stored and as its identity is taken.
std::string EncodeGCPlan(const GCPlan& plan);
base::Result<GCPlan> DecodeGCPlan(std::string_view data);
// "sha256:" and the hex SHA-256 of the plan's encoding with an empty id.
std::string GCPlanID(const GCPlan& plan);
std::string EncodeGCReport(const GCReport& report);

// A run's journal: checkpoints/gc-<key(plan id)>.json. It is written
// whole once, its state as one line of JSON, and then grows by appended
// progress lines ("record <step> <digest>", "content <state> <kind>
// <digest>"); a resumed run writes it whole again. A journal that is the
// JSON alone, without a line end, is read as well.
struct GCJournal {
  GCPlan Plan;
  std::map<std::string, int> Phases;           // record digest to last completed step, 0 to 3
  std::map<std::string, std::string> Content;  // kind NUL digest to "pending", "deleted" or "retained"
};
template <class V, base::RecordOf<GCJournal> R>
void JSONFields(V& v, R& j) {
  v("plan", j.Plan);
  v("phases", j.Phases);
  v("content", j.Content);
}
// The state line, without its line end.
std::string EncodeGCJournal(const GCJournal& journal);
// The state with every complete progress line applied.
base::Result<GCJournal> DecodeGCJournal(std::string_view data);
std::string GCJournalPath(std::string_view plan_id);

// Read bound of a journal. The plan inside grows with the repository; at
// the 100000-record and 100000-reference limits, with four content files a
// record and digests of the longest supported algorithm, it stays well
// below this (about 550 MiB, and some 70 MiB more of progress lines), so
// an interrupted run can always resume.
inline constexpr std::size_t kGCJournalReadLimit = std::size_t{1} << 30;

}  // namespace velmor::repository
