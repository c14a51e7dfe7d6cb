#include "sessionwatch/evidence.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "sessionwatch/service.h"
#include "sessionwatch/snapshot.h"

namespace velmor::sessionwatch {
namespace evidence_cpp {

using sourcesnapshot::Entry;

// The content of hash: held, or read from the store; a missing blob is empty.
base::Result<std::string> contentOf(const base::Context& ctx, const sourcesnapshot::Manifest& m,
                                    const std::string& hash) {
  if (auto it = m.Blobs.find(hash); it != m.Blobs.end()) return it->second;
  if (!m.Stored || !m.Stored->Find(hash)) return std::string();
  std::string out;
  VELMOR_TRY(m.Stored->Read(ctx, {hash}, [&out](const std::string&, std::string contents) {
    out = std::move(contents);
    return base::Ok();
  }));
  return out;
}

}  // namespace evidence_cpp

base::Result<sourcesnapshot::Manifest> quickEvidence(const base::Context& ctx,
                                                     const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                                     const sourcesnapshot::Manifest& m) {
  using evidence_cpp::Entry;
  sourcesnapshot::Manifest out;
  out.Version = m.Version;
  out.Scope = m.Scope;
  out.BaseRef = m.BaseRef;
  out.HeadRef = m.HeadRef;
  std::unordered_map<std::string_view, const Entry*> base, target;
  for (const auto& e : m.Base) base.emplace(e.Path, &e);
  for (const auto& e : m.Target) target.emplace(e.Path, &e);
  std::set<std::string, std::less<>> included;
  int64_t total = 0;

  auto offer = [&](std::string_view path) -> base::Status {
    if (included.contains(path)) return base::Ok();
    const Entry* b = base.contains(path) ? base.at(path) : nullptr;
    const Entry* t = target.contains(path) ? target.at(path) : nullptr;
    if (b == nullptr && t == nullptr) return base::Ok();
    int64_t size = 0;
    for (const Entry* e : {b, t}) {
      if (e != nullptr && !e->Hash.empty()) size += contentSize(m, e->Hash);
    }
    // Sizes are known without reading: a path that cannot fit is passed
    // over before its contents are read.
    if (total + size > kEvidenceBudget) return base::Ok();
    std::vector<std::pair<const Entry*, std::string>> bodies;
    for (const Entry* e : {b, t}) {
      if (e == nullptr) continue;
      std::string body;
      if (!e->Hash.empty()) {
        VELMOR_ASSIGN(body, evidence_cpp::contentOf(ctx, m, e->Hash));
      }
      if (body.find('\0') != std::string::npos) return base::Ok();
      bodies.emplace_back(e, std::move(body));
    }
    total += size;
    included.emplace(path);
    for (auto& [e, body] : bodies) {
      (e == b ? out.Base : out.Target).push_back(*e);
      out.Blobs.insert_or_assign(e->Hash, std::move(body));
    }
    return base::Ok();
  };

  for (const auto& h : hypotheses) VELMOR_TRY(offer(h.Path));
  for (const auto& e : m.Target) {
    auto it = base.find(e.Path);
    if (it == base.end() || it->second->Hash != e.Hash) VELMOR_TRY(offer(e.Path));
  }
  for (const auto& e : m.Base) {
    if (!target.contains(e.Path)) VELMOR_TRY(offer(e.Path));
  }
  auto byPath = [](const Entry& x, const Entry& y) { return x.Path < y.Path; };
  std::sort(out.Base.begin(), out.Base.end(), byPath);
  std::sort(out.Target.begin(), out.Target.end(), byPath);
  return out;
}

base::Result<EvidenceIDs> uploadEvidence(const base::Context& ctx, ferrowick::Service& svc,
                                         const std::string& repository,
                                         const std::vector<ferrowick::WorkspaceHypothesis>& hypotheses,
                                         const Config& cfg, const sourcesnapshot::Manifest& m) {
  VELMOR_ASSIGN(sourcesnapshot::Manifest evidence, quickEvidence(ctx, hypotheses, m));
  VELMOR_ASSIGN(auto base, uploadTree(svc, ctx, cfg.Token, repository, evidence.Base, evidence));
  VELMOR_ASSIGN(auto target, uploadTree(svc, ctx, cfg.Token, repository, evidence.Target, evidence));
  if (base.first != target.first) return base::Fail("evidence repository mismatch");
  return EvidenceIDs{std::move(base.first), std::move(base.second), std::move(target.second)};
}

}  // namespace velmor::sessionwatch
