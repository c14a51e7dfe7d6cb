// Which lines of two files a diff keeps, removes and adds: a short edit
// script over lines reduced to numbers (equal lines, equal numbers).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sessionwatch {

struct LineEdits {
  std::vector<uint8_t> removed;  // one flag per line of the old side
  std::vector<uint8_t> added;    // one flag per line of the new side
  // Whether the cost cap cut a search short: the script is then correct
  // but may change more lines than a shortest one.
  bool capped = false;
};

// How many edits a search for the middle of a script may look at before
// it settles for the furthest point reached so far. kExhaustive never
// settles (a shortest script, at a cost of lines times edits).
inline constexpr int64_t kExhaustive = std::numeric_limits<int64_t>::max();
// The cap for files of these sizes: grows with the square root of the
// lines, so that large dissimilar files cost about lines times cap.
int64_t DefaultCostCap(std::size_t oldLines, std::size_t newLines);

// A shortest edit script from old to new while no search passes costCap.
// Lines are numbered from 0 up, densely: the search keeps a byte for
// every number up to the largest.
// Lines that occur on one side only are taken out before the search, as
// they can only be removed or added. Runs of changes then slide past equal
// lines to their last place, or beside a change of the other side. The
// context is checked as the search goes, so a cancel ends even the longest
// one promptly.
base::Result<LineEdits> FindLineEdits(const base::Context& ctx, std::span<const uint32_t> oldLines,
                                      std::span<const uint32_t> newLines, int64_t costCap);

}  // namespace velmor::sessionwatch
