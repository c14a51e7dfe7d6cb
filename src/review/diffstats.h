// How large a review diff is: files, added and deleted lines and hunks of
// a Git-style unified diff. A pure text scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace velmor::review {

struct reviewFileDiff {
  std::string Path;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t Hunks = 0;
  bool Binary = false;
  bool operator==(const reviewFileDiff&) const = default;
};

struct reviewDiffStats {
  int64_t Files = 0;
  int64_t Additions = 0;
  int64_t Deletions = 0;
  int64_t Hunks = 0;
  bool operator==(const reviewDiffStats&) const = default;
};

template <class V, base::RecordOf<reviewDiffStats> R>
void JSONFields(V& v, R& s) {
  v("files", s.Files);
  v("additions", s.Additions);
  v("deletions", s.Deletions);
  v("hunks", s.Hunks);
}

// "Diff: 1 file, +1/-0 lines, 1 hunk".
std::string FormatDiffStats(const reviewDiffStats& s);

std::vector<reviewFileDiff> reviewDiffFiles(std::string_view diff);
reviewDiffStats summarizeReviewDiff(std::string_view diff);
// The path a diff header names: one trailing tab dropped, Git's quoting
// undone, a leading "a/" or "b/" removed.
std::string diffFilePath(std::string_view text);

}  // namespace velmor::review
