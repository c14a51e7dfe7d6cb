/*
 * Cuts a full manifest down to whole files within the evidence budget and uploads the two sides as
 * trees. quickEvidence offers paths to a selection in order of priority; contents that are not in
 * memory are noted, read in one batch, and the selection is then made again from the start. The
 * round that has nothing left to read gives the result. uploadEvidence sends that result and
 * returns the ids the review needs.
 */
#include "sessionwatch/evidence.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "sessionwatch/service.h"
#include "sessionwatch/snapshot.h"

namespace velmor::sessionwatch {
namespace evidence_cpp {

using sourcesnapshot::Entry;

// The selection over contents read so far. A path that fits the budget by
// its recorded sizes but whose contents are not read yet counts as
// included and is listed in unread: only a binary file can change the
// outcome once read, and each round reads what the last one could not.
struct selection {
  // Both references must outlive the selection. quickEvidence fills the members by position, so
  // their order here matters.
  const sourcesnapshot::Manifest& m;
  const std::map<std::string, std::string>& read;  // stored contents read so far
  sourcesnapshot::Manifest out;
  std::vector<std::string> unread;
  // Holds accepted paths only. A path turned down for its size may be offered again, but total
  // never shrinks within a round, so it is turned down again.
  std::set<std::string, std::less<>> included;
  int64_t total = 0;

  // The pointer leads into one of the two maps and holds for the round, as read grows only between
  // rounds. Null means the contents are not in memory.
  const std::string* contentOf(const std::string& hash) const {
    if (auto it = m.Blobs.find(hash); it != m.Blobs.end()) return &it->second;
    if (auto it = read.find(hash); it != read.end()) return &it->second;
    return nullptr;
  }

  // Takes a path with all its sides or leaves the selection's total unchanged. A path on neither
  // side, such as a hypothesis about a file that does not exist, is ignored.
  void offer(std::string_view path, const Entry* b, const Entry* t) {
    if (included.contains(path) || (b == nullptr && t == nullptr)) return;
    int64_t size = 0;
    // Both sides count even when they share one blob: an unchanged 10 KiB file costs 20 KiB.
    for (const Entry* e : {b, t}) {
      if (e != nullptr && !e->Hash.empty()) size += contentSize(m, e->Hash);
    }
    // Only this path is passed over. A smaller one offered later may still fit, and a sum equal to
    // the budget is accepted.
    if (total + size > kEvidenceBudget) return;
    for (const Entry* e : {b, t}) {
      if (e == nullptr || e->Hash.empty()) continue;
      const std::string* body = contentOf(e->Hash);
      if (body == nullptr) {
        if (m.Stored && m.Stored->Find(e->Hash)) unread.push_back(e->Hash);
        continue;
      }
      // A NUL byte on either side drops the whole path, before its size is added, so the space
      // goes to later paths.
      if (body->find('\0') != std::string::npos) return;
    }
    total += size;
    included.emplace(path);
    for (const Entry* e : {b, t}) {
      if (e == nullptr) continue;
      (e == b ? out.Base : out.Target).push_back(*e);
      const std::string* body = contentOf(e->Hash);
      // While contents are unread the body here is an empty placeholder. It does not reach the
      // caller, because a round with unread entries is thrown away.
      out.Blobs.insert_or_assign(e->Hash, body != nullptr ? *body : std::string());
    }
  }
};

}  // namespace evidence_cpp

base::Result<sourcesnapshot::Manifest> quickEvidence(const base::Context& ctx,
                                                     const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                                     const sourcesnapshot::Manifest& m) {
  using evidence_cpp::Entry;
  // Keys and pointers refer to the entries of m, so nothing is copied. If a path occurs twice on a
  // side, the first entry counts.
  std::unordered_map<std::string_view, const Entry*> base, target;
  for (const auto& e : m.Base) base.emplace(e.Path, &e);
  for (const auto& e : m.Target) target.emplace(e.Path, &e);
  auto find = [](const auto& side, std::string_view path) -> const Entry* {
    auto it = side.find(path);
    return it == side.end() ? nullptr : it->second;
  };

  std::map<std::string, std::string> read;
  while (true) {
    // Each round starts afresh, because a file found to be binary can change the verdict on every
    // path after it. Only read carries over.
    evidence_cpp::selection sel{m, read, {}, {}, {}, 0};
    for (const auto& h : hypotheses) sel.offer(h.Path, find(base, h.Path), find(target, h.Path));
    for (const auto& e : m.Target) {
      const Entry* b = find(base, e.Path);
      // Only contents are compared, so a file whose mode alone changed is not offered here.
      if (b == nullptr || b->Hash != e.Hash) sel.offer(e.Path, b, &e);
    }
    for (const auto& e : m.Base) {
      if (!target.contains(e.Path)) sel.offer(e.Path, &e, nullptr);
    }
    if (sel.unread.empty()) {
      sourcesnapshot::Manifest& out = sel.out;
      out.Version = m.Version;
      out.Scope = m.Scope;
      out.BaseRef = m.BaseRef;
      out.HeadRef = m.HeadRef;
      // Entries were added in order of priority, so each side is put back into path order.
      auto byPath = [](const Entry& x, const Entry& y) { return x.Path < y.Path; };
      std::sort(out.Base.begin(), out.Base.end(), byPath);
      std::sort(out.Target.begin(), out.Target.end(), byPath);
      // out is a reference into sel, so without the move the whole manifest would be copied.
      return std::move(out);
    }
    // One read for the round: stored contents may come from Git, where a
    // read per file costs a process each.
    std::sort(sel.unread.begin(), sel.unread.end());
    // One blob can be wanted by both sides or by several paths.
    sel.unread.erase(std::unique(sel.unread.begin(), sel.unread.end()), sel.unread.end());
    // Stored is set here, since offer lists a hash as unread only after finding it there. The loop
    // ends only if Read delivers each hash it is asked for.
    VELMOR_TRY(m.Stored->Read(ctx, sel.unread, [&read](const std::string& hash, std::string contents) {
      read.insert_or_assign(hash, std::move(contents));
      return base::Ok();
    }));
  }
}

base::Result<EvidenceIDs> uploadEvidence(const base::Context& ctx, ferrowick::Service& svc,
                                         const std::string& repository,
                                         const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                         const Config& cfg, const sourcesnapshot::Manifest& m) {
  VELMOR_ASSIGN(sourcesnapshot::Manifest evidence, quickEvidence(ctx, hypotheses, m));
  VELMOR_ASSIGN(auto base, uploadTree(svc, ctx, cfg.Token, repository, evidence.Base, evidence));
  VELMOR_ASSIGN(auto target, uploadTree(svc, ctx, cfg.Token, repository, evidence.Target, evidence));
  // The result has room for one repository id, so both trees must have landed in the same
  // repository. By now both uploads are done, and nothing here takes them back.
  if (base.first != target.first) return base::Fail("evidence repository mismatch");
  return EvidenceIDs{std::move(base.first), std::move(base.second), std::move(target.second)};
}

}  // namespace velmor::sessionwatch
