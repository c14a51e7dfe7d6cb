/*
 * Builds the text of a git-style diff from the two entry lists of a snapshot. Diff orders both
 * sides by path and walks them in step; for a text file whose content changed, writeText cuts both
 * contents into lines, numbers them, finds the edits on the numbers and groups them into blocks.
 * One template then produces the hunks twice, first to count bytes and then to append them, so the
 * size limit is checked before the output grows. Lines and entries are views and pointers, so the
 * manifest and the stored contents must outlive the walk.
 */
#include "sessionwatch/unified_diff.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "git/diff.h"
#include "sessionwatch/line_diff.h"

namespace velmor::sessionwatch {
namespace unified_diff_cpp {

using sourcesnapshot::Entry;

constexpr std::size_t kContextLines = 3;

// One side's entries by path in byte order, each path once (the last
// entry of a path wins, as an index by path would have it).
std::vector<const Entry*> byPath(const std::vector<Entry>& side) {
  std::vector<const Entry*> out;
  out.reserve(side.size());
  for (const auto& e : side) out.push_back(&e);
  bool sorted = true;
  // The comparison is strict, so a repeated path counts as unsorted and reaches the step below
  // that drops duplicates.
  for (std::size_t i = 1; i < out.size() && sorted; i++) sorted = out[i - 1]->Path < out[i]->Path;
  if (sorted) return out;
  // Stability matters: entries of one path keep their input order, so the last of a run is the
  // last one the manifest listed.
  std::stable_sort(out.begin(), out.end(), [](const Entry* x, const Entry* y) { return x->Path < y->Path; });
  std::vector<const Entry*> unique;
  unique.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); i++) {
    if (i + 1 < out.size() && out[i + 1]->Path == out[i]->Path) continue;
    unique.push_back(out[i]);
  }
  return unique;
}

// The quotes go around prefix and path together: dir/my file with prefix a/ becomes "a/dir/my
// file".
std::string diffName(std::string_view prefix, std::string_view path) {
  std::string name;
  name.reserve(prefix.size() + path.size());
  name.append(prefix).append(path);
  if (name.find_first_of(std::string_view("\t\n\r\" \\")) == std::string::npos) return name;
  return base::Quote(name);
}

// A content cut into lines: line i is [starts[i], starts[i + 1]).
struct Lines {
  std::string_view content;
  // One more offset than there are lines: "a\nb" gives 0, 2, 3 and empty content just 0. A line
  // keeps its line feed, so a last line without one differs from the same text with one. 32 bits
  // suffice because Diff refuses text above kDiffFileBytes first.
  std::vector<uint32_t> starts;

  explicit Lines(std::string_view c) : content(c) {
    std::size_t feeds = static_cast<std::size_t>(std::count(c.begin(), c.end(), '\n'));
    starts.reserve(feeds + 2);
    std::size_t at = 0;
    while (at < c.size()) {
      starts.push_back(static_cast<uint32_t>(at));
      const void* nl = std::memchr(c.data() + at, '\n', c.size() - at);
      at = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - c.data()) + 1 : c.size();
    }
    starts.push_back(static_cast<uint32_t>(c.size()));
  }
  std::size_t size() const { return starts.size() - 1; }
  std::string_view operator[](std::size_t i) const { return content.substr(starts[i], starts[i + 1] - starts[i]); }
};

// Numbers the distinct lines of both sides, equal lines alike, in an
// open-addressing table that holds no copy of any line and grows with the
// distinct lines, not with all of them.
class LineNumbering {
 public:
  LineNumbering() : slots_(1024, 0), mask_(1023) {}

  // Probes from the hash's slot until it meets the line or a free slot, which makes the line new.
  // Grow keeps at least half the slots free, so the loop ends. Lines that share a hash still get
  // separate numbers, since size and bytes are compared too.
  uint32_t Of(std::string_view line) {
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(line));
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const uint32_t slot = slots_[at];
      if (slot == 0) {
        // Just the pointer is kept, so the content behind a line has to outlive this object.
        known_.push_back({line.data(), static_cast<uint32_t>(line.size()), hash});
        slots_[at] = static_cast<uint32_t>(known_.size());
        if (known_.size() * 2 > slots_.size()) Grow();
        return static_cast<uint32_t>(known_.size() - 1);
      }
      const Known& k = known_[slot - 1];
      if (k.hash == hash && k.size == line.size() && std::memcmp(k.data, line.data(), line.size()) == 0) {
        return slot - 1;
      }
    }
  }

  // Both sides must go through the same object, or equal lines would get unrelated numbers.
  std::vector<uint32_t> Number(const Lines& lines) {
    std::vector<uint32_t> out(lines.size());
    for (std::size_t i = 0; i < lines.size(); i++) out[i] = Of(lines[i]);
    return out;
  }

 private:
  void Grow() {
    slots_.assign(slots_.size() * 2, 0);
    mask_ = slots_.size() - 1;
    for (std::size_t k = 0; k < known_.size(); k++) {
      std::size_t at = known_[k].hash & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<uint32_t>(k + 1);
    }
  }

  struct Known {
    const char* data;
    uint32_t size;
    uint32_t hash;
  };
  std::vector<uint32_t> slots_;  // 0: free, else 1 + the line's number
  std::size_t mask_;
  std::vector<Known> known_;
};

// A run of removed old lines [i0, i1) and added new lines [j0, j1)
// between two kept lines.
struct Block {
  std::size_t i0, i1, j0, j1;
};

// Lines unflagged on both sides are a kept pair and advance both indexes, so the gap between two
// blocks is the same on either side. With the second of three lines flagged on both sides, the
// result is one block, old [1, 2) and new [1, 2).
std::vector<Block> blocksOf(const LineEdits& e) {
  std::vector<Block> out;
  const std::size_t n = e.removed.size(), m = e.added.size();
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    const bool kept = i < n && j < m && !e.removed[i] && !e.added[j];
    if (kept) {
      i++, j++;
      continue;
    }
    Block b{i, i, j, j};
    // Once one side has run out, the rest of the other counts as changed even if unflagged, so
    // every block takes in at least one line and the outer loop advances.
    while ((i < n && (e.removed[i] || j == m)) || (j < m && (e.added[j] || i == n))) {
      if (i < n && (e.removed[i] || j == m)) {
        i++;
      } else {
        j++;
      }
    }
    b.i1 = i, b.j1 = j;
    out.push_back(b);
  }
  return out;
}

// Counts what a writer would append, so that the text can be sized (and
// refused) before it is written.
struct CountingSink {
  std::size_t bytes = 0;
  void Put(std::string_view s) { bytes += s.size(); }
  void Put(char) { bytes++; }
};

struct StringSink {
  std::string& out;
  void Put(std::string_view s) { out.append(s); }
  void Put(char c) { out.push_back(c); }
};

// start counts from 0. A start of 6 with 5 lines gives 7,5; a start of 4 with 1 line gives 5; a
// start of 0 with no lines gives 0,0.
template <class Sink>
void putRange(Sink& sink, std::size_t start, std::size_t count) {
  char buf[24];
  // An empty range names the line before it; a single line its number.
  auto put = [&](std::size_t v) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    sink.Put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  };
  put(count == 0 ? start : start + 1);
  if (count != 1) {
    sink.Put(',');
    put(count);
  }
}

template <class Sink>
void putLine(Sink& sink, char prefix, std::string_view line) {
  sink.Put(prefix);
  sink.Put(line);
  if (line.empty() || line.back() != '\n') sink.Put("\n\\ No newline at end of file\n");
}

template <class Sink>
void putHunks(Sink& sink, const Lines& old, const Lines& neu, const std::vector<Block>& blocks) {
  const std::size_t n = old.size();
  for (std::size_t first = 0; first < blocks.size();) {
    std::size_t last = first;
    while (last + 1 < blocks.size() && blocks[last + 1].i0 - blocks[last].i1 <= 2 * kContextLines) last++;
    const Block& f = blocks[first];
    const Block& l = blocks[last];
    // Fewer than kContextLines can precede a hunk only at the start of the file. Both sides have
    // equally many kept lines there, so lead can be taken off j0 too without going below 0.
    const std::size_t lead = std::min(kContextLines, f.i0 - (first == 0 ? 0 : blocks[first - 1].i1));
    const std::size_t trail = std::min(kContextLines, (last + 1 < blocks.size() ? blocks[last + 1].i0 : n) - l.i1);
    const std::size_t oldStart = f.i0 - lead, newStart = f.j0 - lead;
    sink.Put("@@ -");
    putRange(sink, oldStart, l.i1 + trail - oldStart);
    sink.Put(" +");
    putRange(sink, newStart, l.j1 + trail - newStart);
    sink.Put(" @@\n");
    std::size_t i = oldStart;
    for (std::size_t k = first; k <= last; k++) {
      const Block& b = blocks[k];
      for (; i < b.i0; i++) putLine(sink, ' ', old[i]);
      for (; i < b.i1; i++) putLine(sink, '-', old[i]);
      for (std::size_t j = b.j0; j < b.j1; j++) putLine(sink, '+', neu[j]);
    }
    for (; i < l.i1 + trail; i++) putLine(sink, ' ', old[i]);
    first = last + 1;
  }
}

// Room for extra more bytes: exactly when the text is small beside it
// (one large file costs no more than its own text), else by half again.
void reserveFor(std::string& out, std::size_t extra) {
  const std::size_t need = out.size() + extra;
  // From a capacity of 100, a need of 120 reserves 150, while a need of 300 reserves 300.
  if (need > out.capacity()) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
}

// Has to run before the append it guards, so out never passes the limit; a text of exactly
// git::kDiffLimit bytes is still accepted.
base::Status checkSize(const std::string& out, std::size_t extra) {
  if (out.size() + extra > git::kDiffLimit) return base::Fail(git::ErrDiffTooLarge());
  return base::Ok();
}

// The hunks of one changed text file, after its "---" and "+++" lines.
base::Status writeText(const base::Context& ctx, std::string& out, const std::string& header, std::string_view a,
                       std::string_view b) {
  Lines old(a), neu(b);
  std::vector<Block> blocks;
  {
    // The numbering and the numbers go before the text is written.
    std::vector<uint32_t> oldNumbers, newNumbers;
    {
      LineNumbering numbering;
      oldNumbers = numbering.Number(old);
      newNumbers = numbering.Number(neu);
    }
    auto edits = FindLineEdits(ctx, oldNumbers, newNumbers, DefaultCostCap(old.size(), neu.size()));
    if (!edits) return std::unexpected(edits.error());
    std::vector<uint32_t>().swap(oldNumbers);
    std::vector<uint32_t>().swap(newNumbers);
    blocks = blocksOf(*edits);
  }
  // With no edits the "---" and "+++" lines are left out as well, as for an added empty file.
  if (blocks.empty()) return base::Ok();
  CountingSink count;
  putHunks(count, old, neu, blocks);
  VELMOR_TRY(checkSize(out, header.size() + count.bytes));
  reserveFor(out, header.size() + count.bytes);
  out.append(header);
  StringSink sink{out};
  putHunks(sink, old, neu, blocks);
  return base::Ok();
}

using Contents = std::map<std::string, std::string, std::less<>>;

// The stored contents of the entries that differ, read in one pass.
base::Result<Contents> readStored(const base::Context& ctx, const sourcesnapshot::Manifest& m,
                                  const std::vector<const Entry*>& base, const std::vector<const Entry*>& target) {
  Contents read;
  if (!m.Stored) return read;
  std::map<std::string_view, const Entry*> baseByPath;
  for (const Entry* e : base) baseByPath.emplace(e->Path, e);
  std::vector<std::string> wanted;
  auto want = [&](const Entry* e) {
    // Hashes already held in Blobs are skipped, and so are ones the store can't find; the latter
    // come up as an error once Diff asks for the content.
    if (!m.Blobs.contains(e->Hash) && m.Stored->Find(e->Hash)) wanted.push_back(e->Hash);
  };
  std::map<std::string_view, const Entry*> targetByPath;
  for (const Entry* e : target) targetByPath.emplace(e->Path, e);
  for (const Entry* e : base) {
    auto t = targetByPath.find(e->Path);
    if (t == targetByPath.end() || t->second->Hash != e->Hash) want(e);
  }
  for (const Entry* e : target) {
    auto o = baseByPath.find(e->Path);
    if (o == baseByPath.end() || o->second->Hash != e->Hash) want(e);
  }
  // Several paths or both sides may want one content; after this each hash is requested once.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  VELMOR_TRY(m.Stored->Read(ctx, wanted, [&](const std::string& hash, std::string contents) -> base::Status {
    read.emplace(hash, std::move(contents));
    return base::Ok();
  }));
  return read;
}

}  // namespace unified_diff_cpp

const base::Error& ErrDiffFileLimits() {
  static const base::Error e = base::Error::Sentinel("changed file exceeds in-memory diff limits");
  return e;
}

base::Result<std::string> Diff(const base::Context& ctx, const sourcesnapshot::Manifest& m) {
  using namespace unified_diff_cpp;
  const auto oldSide = byPath(m.Base);
  const auto newSide = byPath(m.Target);
  auto stored = readStored(ctx, m, oldSide, newSide);
  if (!stored) return std::unexpected(stored.error());
  // Gives a view, not a copy, into m.Blobs or stored. A missing side reads as empty content, so
  // added and deleted files take the same path as changed ones.
  auto content = [&](const Entry* e) -> base::Result<std::string_view> {
    if (e == nullptr) return std::string_view();
    if (auto held = m.Blobs.find(e->Hash); held != m.Blobs.end()) return std::string_view(held->second);
    if (auto got = stored->find(e->Hash); got != stored->end()) return std::string_view(got->second);
    return base::Failf("snapshot lacks the content of {}", base::Quote(e->Path));
  };

  std::string out;
  std::size_t i = 0, j = 0;
  while (i < oldSide.size() || j < newSide.size()) {
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(std::move(err));
    const Entry* old = nullptr;
    const Entry* neu = nullptr;
    // A merge of two sorted lists: the smaller path is on one side only and moves that index
    // alone, equal paths move both. It relies on byPath's order and unique paths.
    if (j == newSide.size() || (i < oldSide.size() && oldSide[i]->Path < newSide[j]->Path)) {
      old = oldSide[i++];
    } else if (i == oldSide.size() || newSide[j]->Path < oldSide[i]->Path) {
      neu = newSide[j++];
    } else {
      old = oldSide[i++];
      neu = newSide[j++];
    }
    const bool sameContent = old && neu && old->Hash == neu->Hash;
    if (sameContent && old->Mode == neu->Mode) continue;
    const std::string& path = old ? old->Path : neu->Path;
    const std::string a = diffName("a/", path), b = diffName("b/", path);
    std::string header = "diff --git " + a + " " + b + "\n";
    if (old && neu && old->Mode != neu->Mode) {
      header += "old mode " + old->Mode + "\nnew mode " + neu->Mode + "\n";
    } else if (!neu) {
      header += "deleted file mode " + old->Mode + "\n";
    } else if (!old) {
      header += "new file mode " + neu->Mode + "\n";
    }
    auto oldContent = content(old);
    if (!oldContent) return std::unexpected(oldContent.error());
    auto newContent = content(neu);
    if (!newContent) return std::unexpected(newContent.error());
    if (!sameContent) {
      const std::string_view x = *oldContent, y = *newContent;
      // Tested ahead of the limits, so a binary file of any size passes them; its one line joins
      // the header and is written at the end of the loop.
      if (x.find('\0') != std::string_view::npos || y.find('\0') != std::string_view::npos) {
        header += "Binary files " + a + " and " + b + " differ\n";
      } else {
        if (static_cast<int64_t>(x.size() + y.size()) > kDiffFileBytes ||
            std::count(x.begin(), x.end(), '\n') + std::count(y.begin(), y.end(), '\n') > kDiffFileLineFeeds) {
          return base::Fail(ErrDiffFileLimits());
        }
        VELMOR_TRY(checkSize(out, header.size()));
        // Goes out by itself first because writeText may write nothing; header is then reused for
        // the two name lines that come before the hunks.
        out.append(header);
        header = "--- " + (old ? a : std::string("/dev/null")) + "\n+++ " + (neu ? b : std::string("/dev/null")) + "\n";
        VELMOR_TRY(writeText(ctx, out, header, x, y));
        continue;
      }
    }
    // Reached by binary files and by changes of mode alone.
    VELMOR_TRY(checkSize(out, header.size()));
    out.append(header);
  }
  return out;
}

}  // namespace velmor::sessionwatch
