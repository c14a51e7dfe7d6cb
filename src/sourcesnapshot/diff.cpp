#include "sourcesnapshot/diff.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmor::sourcesnapshot {
namespace diff_cpp {

bool strictlySorted(const std::vector<Entry>& side) {
  for (std::size_t i = 1; i < side.size(); i++) {
    if (!(side[i - 1].Path < side[i].Path)) return false;
  }
  return true;
}

bool sameFile(const Entry& x, const Entry& y) {
  return x.Hash == y.Hash && x.Mode == y.Mode;
}

// The entries of each side that the other side does not hold alike.
// Snapshots list their sides sorted, which a merge walks without hashing
// a single path; other lists go through a map.
base::Status differingEntries(const Manifest& m, std::vector<const Entry*>& a,
                              std::vector<const Entry*>& b) {
  auto valid = [](const Entry& e) -> base::Status {
    if (!ValidPath(e.Path)) return base::Fail(ErrInvalidDiffPath());
    return base::Ok();
  };
  const auto& base = m.Base;
  const auto& target = m.Target;
  if (strictlySorted(base) && strictlySorted(target)) {
    std::size_t i = 0, j = 0;
    while (i < base.size() || j < target.size()) {
      if (j == target.size() || (i < base.size() && base[i].Path < target[j].Path)) {
        VELMOR_TRY(valid(base[i]));
        a.push_back(&base[i++]);
      } else if (i == base.size() || target[j].Path < base[i].Path) {
        VELMOR_TRY(valid(target[j]));
        b.push_back(&target[j++]);
      } else {
        VELMOR_TRY(valid(base[i]));
        if (!sameFile(base[i], target[j])) {
          a.push_back(&base[i]);
          b.push_back(&target[j]);
        }
        i++;
        j++;
      }
    }
    return base::Ok();
  }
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
