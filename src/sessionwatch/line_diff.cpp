#include "sessionwatch/line_diff.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace velmor::sessionwatch {
namespace line_diff_cpp {

// Steps of the search between two looks at the context: a few
// milliseconds of work at most.
constexpr int64_t kStepsBetweenChecks = 1 << 18;

// Where a search cut a range in two, and whether each half must be
// solved without the cap: a half that a found path of at most the cap's
// cost crosses is cheap to solve exactly.
struct Split {
  int32_t x = 0, y = 0;
  bool lowExact = false, highExact = false;
};

struct Range {
  int32_t xoff, xlim, yoff, ylim;
  bool exact;
};

// Myers' search from both ends for the middle of a shortest script, in
// linear space, over a and b. One pair of diagonal arrays, indexed by
// x - y, serves every range.
class Search {
 public:
  Search(const base::Context& ctx, const uint32_t* a, int32_t n, const uint32_t* b, int32_t m, int64_t cap)
      : ctx_(ctx), a_(a), b_(b), cap_(cap), storage_(2 * (static_cast<std::size_t>(n) + m + 3)) {
    fwd_ = storage_.data() + m + 1;
    bwd_ = fwd_ + n + m + 3;
  }

  // Marks the removed lines of a and the added lines of b in the flags.
  base::Status Run(int32_t n, int32_t m, uint8_t* removed, uint8_t* added) {
    std::vector<Range> todo{{0, n, 0, m, cap_ == kExhaustive}};
    while (!todo.empty()) {
      Range r = todo.back();
      todo.pop_back();
      while (r.xoff < r.xlim && r.yoff < r.ylim && a_[r.xoff] == b_[r.yoff]) r.xoff++, r.yoff++;
      while (r.xoff < r.xlim && r.yoff < r.ylim && a_[r.xlim - 1] == b_[r.ylim - 1]) r.xlim--, r.ylim--;
      if (r.xoff == r.xlim) {
        std::fill(added + r.yoff, added + r.ylim, 1);
      } else if (r.yoff == r.ylim) {
        std::fill(removed + r.xoff, removed + r.xlim, 1);
      } else {
        auto s = Middle(r);
        if (!s) return std::unexpected(s.error());
        todo.push_back({s->x, r.xlim, s->y, r.ylim, s->highExact});
        todo.push_back({r.xoff, s->x, r.yoff, s->y, s->lowExact});
      }
    }
    return base::Ok();
  }

  bool capped() const { return capped_; }

 private:
  base::Status Spend(int64_t steps) {
    left_ -= steps;
    if (left_ > 0) return base::Ok();
    left_ = kStepsBetweenChecks;
    if (auto err = ctx_.Err(); !err.empty()) return base::Fail(std::move(err));
    return base::Ok();
  }

  // The middle of a shortest script through r (both ends trimmed, neither
  // side empty); past the cap, the point furthest along either search.
  base::Result<Split> Middle(const Range& r) {
    const int32_t xoff = r.xoff, xlim = r.xlim, yoff = r.yoff, ylim = r.ylim;
    const int32_t dmin = xoff - ylim, dmax = xlim - yoff;
    const int32_t fmid = xoff - yoff, bmid = xlim - ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    int32_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    int32_t* f = fwd_;
    int32_t* b = bwd_;
    f[fmid] = xoff;
    b[bmid] = xlim;
    for (int64_t cost = 1;; cost++) {
      // Forward: each diagonal one edit further, then along its snake.
      if (fmin > dmin) {
        f[--fmin - 1] = -1;
      } else {
        fmin++;
      }
      if (fmax < dmax) {
        f[++fmax + 1] = -1;
      } else {
        fmax--;
      }
      int64_t steps = 0;
      for (int32_t d = fmax; d >= fmin; d -= 2) {
        const int32_t lo = f[d - 1], hi = f[d + 1];
        int32_t x = lo >= hi ? lo + 1 : hi;
        int32_t y = x - d;
        const int32_t x0 = x;
        while (x < xlim && y < ylim && a_[x] == b_[y]) x++, y++;
        steps += x - x0 + 1;
        f[d] = x;
        if (odd && bmin <= d && d <= bmax && b[d] <= x) return Split{x, y, true, true};
      }
      // Backward, from the end of both sides.
      if (bmin > dmin) {
        b[--bmin - 1] = INT32_MAX;
      } else {
        bmin++;
      }
      if (bmax < dmax) {
        b[++bmax + 1] = INT32_MAX;
      } else {
        bmax--;
      }
      for (int32_t d = bmax; d >= bmin; d -= 2) {
        const int32_t lo = b[d - 1], hi = b[d + 1];
        int32_t x = lo < hi ? lo : hi - 1;
        int32_t y = x - d;
        const int32_t x0 = x;
        while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) x--, y--;
        steps += x0 - x + 1;
        b[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= f[d]) return Split{x, y, true, true};
      }
      VELMOR_TRY(Spend(steps));
      if (r.exact || cost < cap_) continue;
      // Past the cap: cut at the point either search carried furthest
      // towards its far end, the lines before it (or after it) being
      // reached at no more than this cost.
      int64_t fbest = -1;
      int32_t fx = 0;
      for (int32_t d = fmax; d >= fmin; d -= 2) {
        int32_t x = std::min(f[d], xlim);
        int32_t y = x - d;
        if (y > ylim) x = ylim + d, y = ylim;
        if (int64_t{x} + y > fbest) fbest = int64_t{x} + y, fx = x;
      }
      int64_t bbest = INT64_MAX;
      int32_t bx = 0;
      for (int32_t d = bmax; d >= bmin; d -= 2) {
        int32_t x = std::max(b[d], xoff);
        int32_t y = x - d;
        if (y < yoff) x = yoff + d, y = yoff;
        if (int64_t{x} + y < bbest) bbest = int64_t{x} + y, bx = x;
      }
      Split s;
      if (int64_t{xlim} + ylim - bbest < fbest - (int64_t{xoff} + yoff)) {
        s = {fx, static_cast<int32_t>(fbest - fx), true, false};
      } else {
        s = {bx, static_cast<int32_t>(bbest - bx), false, true};
      }
      // A cut at a corner would leave the range as it is.
      if ((s.x == xoff && s.y == yoff) || (s.x == xlim && s.y == ylim)) continue;
      capped_ = true;
      return s;
    }
  }

  const base::Context& ctx_;
  const uint32_t* a_;
  const uint32_t* b_;
  int64_t cap_;
  std::vector<int32_t> storage_;
  int32_t* fwd_ = nullptr;
  int32_t* bwd_ = nullptr;
  int64_t left_ = kStepsBetweenChecks;
  bool capped_ = false;
};

// Moves each run of changed lines of x as far down as lines equal to it
// allow, merging it with the runs it meets, and then back up to the last
// place where it stood beside a change of the other side: an insertion
// among repeated lines (closing braces, blank lines) then shows as the
// block that was written, and removed and added lines stay together. A
// slide swaps a changed line for an equal kept one, so the script keeps
// its length and stays an edit from one side to the other, whenever the
// sliding stops: merged runs that slide back over long stretches again and
// again stop after a number of slides linear in the lines. q is the line
// of the other side paired with the first kept line after the run.
void slideRuns(std::span<const uint32_t> x, std::vector<uint8_t>& cx, const std::vector<uint8_t>& cy) {
  const std::size_t n = x.size(), m = cy.size();
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t slides = 16 * (n + m) + 1024;
  std::size_t i = 0, j = 0;
  for (;;) {
    for (; i < n && !cx[i]; i++, j++) {
      while (j < m && cy[j]) j++;
    }
    if (i == n) return;
    std::size_t start = i, end = i;
    while (end < n && cx[end]) end++;
    std::size_t q = j;
    while (q < m && cy[q]) q++;
    auto up = [&] {
      cx[--start] = 1;
      cx[--end] = 0;
      for (q--; cy[q]; q--) {
      }
    };
    std::size_t aligned = kNone, length = 0;
    do {
      length = end - start;
      while (start > 0 && x[start - 1] == x[end - 1]) {
        if (slides-- == 0) return;
        up();
        while (start > 0 && cx[start - 1]) start--;
      }
      aligned = q > 0 && cy[q - 1] ? end : kNone;
      while (end < n && x[start] == x[end]) {
        if (slides-- == 0) return;
        cx[start++] = 0;
        cx[end++] = 1;
        while (end < n && cx[end]) end++;
        for (q++; q < m && cy[q]; q++) {
        }
        if (q > 0 && cy[q - 1]) aligned = end;
      }
    } while (length != end - start);
    if (aligned != kNone) {
      while (end > aligned) up();
    }
    i = end;
    j = q;
  }
}

}  // namespace line_diff_cpp

int64_t DefaultCostCap(std::size_t oldLines, std::size_t newLines) {
  // About the square root of the diagonals, and never below a size at
  // which every ordinary edit of a source file is searched in full.
  const uint64_t diagonals = uint64_t{oldLines} + newLines + 3;
  const int64_t root = int64_t{1} << ((std::bit_width(diagonals) + 1) / 2);
  return std::max<int64_t>(256, root);
}

base::Result<LineEdits> FindLineEdits(const base::Context& ctx, std::span<const uint32_t> oldLines,
                                      std::span<const uint32_t> newLines, int64_t costCap) {
  if (oldLines.size() + newLines.size() >= (std::size_t{1} << 30)) return base::Fail("too many lines to compare");
  LineEdits out;
  out.removed.assign(oldLines.size(), 0);
  out.added.assign(newLines.size(), 0);
  // Common ends first: most edits leave most of a file alone.
  std::size_t head = 0;
  while (head < oldLines.size() && head < newLines.size() && oldLines[head] == newLines[head]) head++;
  std::size_t oldEnd = oldLines.size(), newEnd = newLines.size();
  while (oldEnd > head && newEnd > head && oldLines[oldEnd - 1] == newLines[newEnd - 1]) oldEnd--, newEnd--;
  auto slid = [&]() -> LineEdits {
    line_diff_cpp::slideRuns(oldLines, out.removed, out.added);
    line_diff_cpp::slideRuns(newLines, out.added, out.removed);
    return std::move(out);
  };
  if (head == oldEnd || head == newEnd) {
    std::fill(out.removed.begin() + head, out.removed.begin() + oldEnd, 1);
    std::fill(out.added.begin() + head, out.added.begin() + newEnd, 1);
    return slid();
  }
  // A line found on one side only is removed or added whatever the
  // search does; leaving it out shortens the search without changing
  // which other lines pair up.
  uint32_t classes = 0;
  for (std::size_t i = head; i < oldEnd; i++) classes = std::max(classes, oldLines[i] + 1);
  for (std::size_t j = head; j < newEnd; j++) classes = std::max(classes, newLines[j] + 1);
  std::vector<uint8_t> sides(classes, 0);
  for (std::size_t i = head; i < oldEnd; i++) sides[oldLines[i]] |= 1;
  for (std::size_t j = head; j < newEnd; j++) sides[newLines[j]] |= 2;
  std::vector<uint32_t> a, b, aAt, bAt;
  auto keep = [&](std::span<const uint32_t> lines, std::size_t from, std::size_t to, std::vector<uint32_t>& kept,
                  std::vector<uint32_t>& at, std::vector<uint8_t>& changed) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; i++) n += sides[lines[i]] == 3;
    kept.reserve(n);
    at.reserve(n);
    for (std::size_t i = from; i < to; i++) {
      if (sides[lines[i]] == 3) {
        kept.push_back(lines[i]);
        at.push_back(static_cast<uint32_t>(i));
      } else {
        changed[i] = 1;
      }
    }
  };
  keep(oldLines, head, oldEnd, a, aAt, out.removed);
  keep(newLines, head, newEnd, b, bAt, out.added);
  std::vector<uint8_t>().swap(sides);

  std::vector<uint8_t> removed(a.size(), 0), added(b.size(), 0);
  {
    line_diff_cpp::Search search(ctx, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                 static_cast<int32_t>(b.size()), costCap);
    VELMOR_TRY(search.Run(static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size()), removed.data(),
                          added.data()));
    out.capped = search.capped();
  }
  for (std::size_t i = 0; i < a.size(); i++) {
    if (removed[i]) out.removed[aAt[i]] = 1;
  }
  for (std::size_t j = 0; j < b.size(); j++) {
    if (added[j]) out.added[bAt[j]] = 1;
  }
  return slid();
}

}  // namespace velmor::sessionwatch
