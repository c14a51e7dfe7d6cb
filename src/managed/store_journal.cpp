#include "managed/store_journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/json_tokens.h"
#include "managed/store.h"

namespace velmor::managed {
namespace store_journal {

// The first read holds every member of a usual record before its journal;
// a longer one is read in growing steps.
constexpr std::size_t kFirstRead = 64 * 1024;
// What a journal string is searched in at a time, then dropped.
constexpr std::size_t kSkipPiece = 256 * 1024;

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The closing quote of a JSON string seen in pieces: a quote ends the
// string unless an odd run of backslashes stands before it, and that run
// may begin in an earlier piece.
class closingQuote {
 public:
  // The offset of the closing quote in piece; nullopt while the string
  // goes on past it.
  std::optional<std::size_t> Find(std::string_view piece) {
    std::size_t from = 0;
    for (;;) {
      const void* hit = from < piece.size() ? std::memchr(piece.data() + from, '"', piece.size() - from) : nullptr;
      if (hit == nullptr) {
        const std::size_t run = backslashesBefore(piece, piece.size());
        trailing_ = run == piece.size() ? trailing_ + run : run;
        return std::nullopt;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - piece.data());
      std::size_t run = backslashesBefore(piece, at);
      // Only at the piece's start can a run reach back into the last one:
      // further on, the quote just passed stops it.
      if (run == at) run += trailing_;
      if (run % 2 == 0) return at;
      from = at + 1;
    }
  }

 private:
  static std::size_t backslashesBefore(std::string_view s, std::size_t at) {
    std::size_t n = 0;
    while (n < at && s[at - 1 - n] == '\\') ++n;
    return n;
  }

  std::size_t trailing_ = 0;
};

// Reads of one open record that never pass its size limit.
class boundedReader {
 public:
  boundedReader(int fd, const std::string& path, std::size_t limit) : fd_(fd), path_(path), limit_(limit) {}

  // Up to cap bytes into buf; 0 at the end of the file.
  base::Result<std::size_t> Read(char* buf, std::size_t cap) {
    ssize_t n;
    do {
      n = ::read(fd_, buf, cap);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::Error::Errno("read", path_, errno));
    total_ += static_cast<std::size_t>(n);
    if (total_ > limit_) {
      return base::Fail(base::Error::Wrapf(ErrTaskTooLarge(), "read " + path_ + ": task record too large"));
    }
    return static_cast<std::size_t>(n);
  }

  // Up to want more bytes at the end of out; false at the end of the file.
  base::Result<bool> Append(std::string& out, std::size_t want) {
    const std::size_t at = out.size();
    out.resize(at + want);
    auto n = Read(out.data() + at, want);
    out.resize(at + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    return *n > 0;
  }

 private:
  int fd_;
  const std::string& path_;
  std::size_t limit_;
  std::size_t total_ = 0;
};

enum class Found { kNone, kMore, kJournal };
struct nextJournal {
  Found what = Found::kNone;
  // The offset of the journal string's first content byte.
  std::size_t at = 0;
};

// The first journal string of text that still has contents. kMore when
// text ends (or goes wrong) before the document does: the caller reads on,
// or at the end of the file hands the fault to the parser.
nextJournal findJournal(std::string_view text) {
  base::JSONTokenizer tokens(text);
  base::JSONToken t;
  bool submissionNext = false;
  std::size_t submissionDepth = 0;
  for (;;) {
    if (!tokens.Read(t) || t.kind == base::JSONTokenKind::End) return {Found::kMore};
    const std::size_t depth = tokens.Depth();
    // The record's object has ended: no journal follows.
    if (depth == 0 && !t.IsValueStart()) return {Found::kNone};
    if (submissionDepth != 0 && depth < submissionDepth) submissionDepth = 0;
    if (t.key && depth == 1) {
      submissionNext = t.text == "submission";
      continue;
    }
    if (submissionNext && depth == 2 && t.kind == base::JSONTokenKind::BeginObject) submissionDepth = depth;
    submissionNext = false;
    if (!t.key || submissionDepth == 0 || depth != submissionDepth || (t.text != "diff" && t.text != "agent_diff")) {
      continue;
    }
    std::size_t at = tokens.Offset();
    while (at < text.size() && jsonSpace(text[at])) ++at;
    if (at < text.size() && text[at] == ':') ++at;
    while (at < text.size() && jsonSpace(text[at])) ++at;
    if (at + 1 >= text.size()) return {Found::kMore};
    // Not a string, or one already empty: the tokens read it as it is.
    if (text[at] != '"' || text[at + 1] == '"') continue;
    return {Found::kJournal, at + 1};
  }
}

// Where the members before the submission end in text (the offset just
// after the last of them), nullopt while text ends first; the whole text
// when the record has no submission.
std::optional<std::size_t> headEnd(std::string_view text, bool end) {
  base::JSONTokenizer tokens(text);
  base::JSONToken t;
  for (;;) {
    const std::size_t before = tokens.Offset();
    if (!tokens.Read(t) || t.kind == base::JSONTokenKind::End) {
      if (end) return text.size();
      return std::nullopt;
    }
    const std::size_t depth = tokens.Depth();
    if (depth == 0 && !t.IsValueStart()) return text.size();
    if (t.key && depth == 1 && t.text == "submission") return before;
  }
}

}  // namespace store_journal

base::Result<std::string> ReadRecordHead(const std::string& path, std::size_t limit) {
  using namespace store_journal;
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  boundedReader in(fd.get(), path, limit);
  std::string text;
  bool end = false;
  for (std::size_t step = kFirstRead;; step = std::min(step * 4, limit + 1)) {
    if (auto at = headEnd(text, end)) {
      if (*at == text.size()) return text;
      text.resize(*at);
      text.push_back('}');
      return text;
    }
    VELMOR_ASSIGN(bool more, in.Append(text, step));
    end = !more;
  }
}

base::Result<std::string> ReadRecordWithoutJournal(const std::string& path, std::size_t limit) {
  using namespace store_journal;
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  boundedReader in(fd.get(), path, limit);
  std::string text;
  std::unique_ptr<char[]> piece;
  bool end = false;
  std::size_t step = kFirstRead;
  for (;;) {
    const nextJournal next = findJournal(text);
    if (next.what == Found::kNone || (next.what == Found::kMore && end)) return text;
    if (next.what == Found::kMore) {
      VELMOR_ASSIGN(bool more, in.Append(text, step));
      end = !more;
      step = std::min(step * 4, limit + 1);
      continue;
    }
    closingQuote quote;
    if (auto close = quote.Find(std::string_view(text).substr(next.at))) {
      text.erase(next.at, *close);
      continue;
    }
    // The rest of the string is read piece by piece and dropped up to its
    // closing quote; what follows the quote is kept.
    text.resize(next.at);
    if (!piece) piece = std::make_unique<char[]>(kSkipPiece);
    for (;;) {
      VELMOR_ASSIGN(std::size_t n, in.Read(piece.get(), kSkipPiece));
      if (n == 0) return base::Fail(base::Error::Wrapf(ErrInvalidRecord(), "read " + path + ": invalid task record"));
      if (auto close = quote.Find(std::string_view(piece.get(), n))) {
        text.append(piece.get() + *close, n - *close);
        break;
      }
    }
  }
}

}  // namespace velmor::managed
