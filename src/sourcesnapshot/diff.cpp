#include "sourcesnapshot/diff.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor::sourcesnapshot {
namespace diff_cpp {

bool sameFile(const Entry& x, const Entry& y) {
  return x.Hash == y.Hash && x.Mode == y.Mode;
}

// How many entries ahead the merge asks for the texts it will compare:
// each entry's path and hash live apart on the heap, and a large tree's
// walk otherwise waits on memory at every one of them.
constexpr std::size_t kPrefetchAhead = 16;

void prefetchEntry(const std::vector<Entry>& side, std::size_t i) {
  if (i >= side.size()) return;
  __builtin_prefetch(side[i].Path.data());
  // A hash spans two cache lines as often as not.
  __builtin_prefetch(side[i].Hash.data());
  __builtin_prefetch(side[i].Hash.data() + side[i].Hash.size() - 1);
}

// One merge over both sides, sorted as snapshots list them, checking the
// order as it goes; sorted comes back false, with a and b left empty,
// where a side is not strictly sorted. Each step takes the smaller head
// (both where they are equal), so the paths taken rise strictly exactly
// where both sides are sorted: one check against the last path taken
// stands for one per side.
base::Status mergeSorted(const std::vector<Entry>& base, const std::vector<Entry>& target,
                         std::vector<const Entry*>& a, std::vector<const Entry*>& b, bool& sorted) {
  sorted = false;
  for (std::size_t k = 0; k < kPrefetchAhead; k++) {
    prefetchEntry(base, k);
    prefetchEntry(target, k);
  }
  const std::string* last = nullptr;
  std::size_t i = 0, j = 0;
  while (i < base.size() || j < target.size()) {
    int order;  // <0: base only, >0: target only, 0: both
    if (j == target.size()) {
      order = -1;
    } else if (i == base.size()) {
      order = 1;
    } else {
      order = base[i].Path.compare(target[j].Path);
    }
    const Entry& taken = order <= 0 ? base[i] : target[j];
    if (last && !(*last < taken.Path)) break;
    last = &taken.Path;
    if (!ValidPath(taken.Path)) return base::Fail(ErrInvalidDiffPath());
    if (order < 0) {
      a.push_back(&base[i]);
    } else if (order > 0) {
      b.push_back(&target[j]);
    } else if (!sameFile(base[i], target[j])) {
      a.push_back(&base[i]);
      b.push_back(&target[j]);
    }
    if (order <= 0) prefetchEntry(base, i++ + kPrefetchAhead);
    if (order >= 0) prefetchEntry(target, j++ + kPrefetchAhead);
  }
  if (i < base.size() || j < target.size()) {
    a.clear();
    b.clear();
    return base::Ok();
  }
  sorted = true;
  return base::Ok();
}

// The entries of each side that the other side does not hold alike.
// Snapshots list their sides sorted, which a merge walks without hashing
// a single path; other lists go through a map. Every path is checked
// either way, so an invalid one fails alike down both.
base::Status differingEntries(const Manifest& m, std::vector<const Entry*>& a,
                              std::vector<const Entry*>& b) {
  auto valid = [](const Entry& e) -> base::Status {
    if (!ValidPath(e.Path)) return base::Fail(ErrInvalidDiffPath());
    return base::Ok();
  };
  const auto& base = m.Base;
  const auto& target = m.Target;
  bool sorted = false;
  VELMOR_TRY(mergeSorted(base, target, a, b, sorted));
  if (sorted) return base::Ok();
  std::unordered_map<std::string_view, const Entry*> base_by_path;
  base_by_path.reserve(base.size());
  for (const auto& e : base) {
    VELMOR_TRY(valid(e));
    base_by_path[e.Path] = &e;
  }
  std::unordered_set<std::string_view> same;
  for (const auto& e : target) {
    auto it = base_by_path.find(e.Path);
    if (it == base_by_path.end()) VELMOR_TRY(valid(e));
    if (it != base_by_path.end() && sameFile(*it->second, e)) {
      same.insert(e.Path);
      continue;
    }
    b.push_back(&e);
  }
  for (const auto& e : base) {
    if (!same.contains(e.Path)) a.push_back(&e);
  }
  return base::Ok();
}

}  // namespace diff_cpp

const base::Error& ErrInvalidDiffPath() {
  static const base::Error e = base::Error::Sentinel("invalid diff path");
  return e;
}

base::Result<std::string> Diff(const base::Context& ctx, const base::Environment& env, const Manifest& m) {
  // Every path is checked before anything is written. A file both sides
  // hold alike prints nothing, so neither side needs it: a review of a few
  // edits in a large tree writes only those.
  std::vector<const Entry*> a, b;
  VELMOR_TRY(diff_cpp::differingEntries(m, a, b));
  // Stored contents are read for the differing files only.
  std::map<std::string, std::string> read;
  if (m.Stored) {
    std::vector<std::string> wanted;
    for (const auto* side : {&a, &b}) {
      for (const Entry* e : *side) {
        if (!m.Blobs.contains(e->Hash) && m.Stored->Find(e->Hash)) wanted.push_back(e->Hash);
      }
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    VELMOR_TRY(m.Stored->Read(ctx, wanted, [&](const std::string& hash, std::string contents) -> base::Status {
      read.emplace(hash, std::move(contents));
      return base::Ok();
    }));
  }
  auto files = [&m, &read](const std::vector<const Entry*>& entries) {
    std::vector<git::DiffFile> out;
    out.reserve(entries.size());
    for (const Entry* e : entries) {
      std::string_view content;
      if (auto held = m.Blobs.find(e->Hash); held != m.Blobs.end()) {
        content = held->second;
      } else if (auto got = read.find(e->Hash); got != read.end()) {
        content = got->second;
      }
      out.push_back({e->Path, content, e->Mode == "100755"});
    }
    return out;
  };
  return git::DiffTrees(ctx, env, files(a), files(b));
}

}  // namespace velmor::sourcesnapshot
