#include "managed/store_journal.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/json_tokens.h"
#include "base/text.h"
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

// Follows a record's tokens to the journal keys: "diff" and "agent_diff"
// directly in the top-level "submission" object.
class journalKeys {
 public:
  // The journal key t is, or empty; depth is the tokenizer's after t.
  std::string_view Step(const base::JSONToken& t, std::size_t depth) {
    if (submissionDepth_ != 0 && depth < submissionDepth_) submissionDepth_ = 0;
    if (t.key && depth == 1) {
      submissionNext_ = t.text == "submission";
      return {};
    }
    if (submissionNext_ && depth == 2 && t.kind == base::JSONTokenKind::BeginObject) submissionDepth_ = depth;
    submissionNext_ = false;
    if (!t.key || submissionDepth_ == 0 || depth != submissionDepth_) return {};
    if (t.text == "diff") return "diff";
    if (t.text == "agent_diff") return "agent_diff";
    return {};
  }

 private:
  bool submissionNext_ = false;
  std::size_t submissionDepth_ = 0;
};

// The first journal string of text that still has contents. kMore when
// text ends (or goes wrong) before the document does: the caller reads on,
// or at the end of the file hands the fault to the parser.
nextJournal findJournal(std::string_view text) {
  base::JSONTokenizer tokens(text);
  base::JSONToken t;
  journalKeys keys;
  for (;;) {
    if (!tokens.Read(t) || t.kind == base::JSONTokenKind::End) return {Found::kMore};
    const std::size_t depth = tokens.Depth();
    // The record's object has ended: no journal follows.
    if (depth == 0 && !t.IsValueStart()) return {Found::kNone};
    if (keys.Step(t, depth).empty()) continue;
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

// The bytes the record writer puts in a string as they are: printable
// ASCII but for the quote, the backslash and the HTML characters, which it
// escapes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// Whether any of the eight bytes of w needs a closer look: a byte kPlain
// does not hold. Each test is exact for the word as a whole (a borrow can
// only misplace a hit, never make one up).
bool anyNotPlain(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  if ((w & highs) != 0) return true;
  if (((w - ones * 0x20) & ~w & highs) != 0) return true;
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) {
    if (hasZero(w ^ (ones * c))) return true;
  }
  return false;
}

// The value of four lower-case hex digits, -1 for anything else (the
// writer never writes upper-case ones).
long lowerHex4(std::string_view s) {
  if (s.size() < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

// Whether the writer escapes the code point r as \u followed by four hex
// digits: the control characters without a short escape, the HTML
// characters and the two line separators. (It also writes \ufffd for an
// invalid byte, but that decodes to U+FFFD, which it writes as it is.)
bool writerUnicodeEscape(long r) {
  if (r < 0) return false;
  if (r < 0x20) return r != '\b' && r != '\f' && r != '\n' && r != '\r' && r != '\t';
  return r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029;
}

}  // namespace store_journal

std::optional<std::size_t> WriterStringEnd(std::string_view s) {
  using namespace store_journal;
  std::size_t i = 0;
  for (;;) {
    // Diffs are mostly plain ASCII: skip it sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (s.size() - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // Signed, bytes from 0x80 up are below 0x20 too.
      __m128i odd = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      for (const char c : {'"', '\\', '<', '>', '&'}) odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
      if (_mm_movemask_epi8(odd) != 0) break;
      i += 16;
    }
#endif
    while (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (anyNotPlain(w)) break;
      i += 8;
    }
    if (i >= s.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c == '"') return i;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      switch (s[i + 1]) {
        case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          i += 2;
          continue;
        case 'u':
          if (!writerUnicodeEscape(lowerHex4(s.substr(i + 2)))) return std::nullopt;
          i += 6;
          continue;
        default:
          return std::nullopt;
      }
    }
    if (c < 0x80) return std::nullopt;  // a control or HTML character left bare
    const auto [r, w] = base::DecodeRune(s.substr(i));
    if ((r == 0xFFFD && w == 1) || r == 0x2028 || r == 0x2029) return std::nullopt;
    i += w;
  }
}

std::optional<std::vector<JournalString>> JournalStrings(std::string_view text) {
  base::JSONTokenizer tokens(text);
  base::JSONToken t;
  std::vector<JournalString> out;
  store_journal::journalKeys keys;
  std::string_view journalKey;
  for (;;) {
    if (!tokens.Read(t)) return std::nullopt;
    if (t.kind == base::JSONTokenKind::End) return out;
    const std::size_t depth = tokens.Depth();
    if (!journalKey.empty() && t.kind == base::JSONTokenKind::String && !t.key) {
      const auto begin = static_cast<std::size_t>(t.raw.data() - text.data());
      out.push_back({journalKey, begin, begin + t.raw.size()});
    }
    journalKey = keys.Step(t, depth);
  }
}

std::optional<std::vector<JournalString>> JournalsAgainst(std::string_view record, std::string_view omitted) {
  const auto cut = JournalStrings(omitted);
  if (!cut) return std::nullopt;
  std::vector<JournalString> out;
  std::size_t o = 0;
  std::size_t r = 0;
  for (const JournalString& j : *cut) {
    // Whatever stood between the last journal and this one, up to its
    // opening quote, is the same in both.
    const std::size_t same = j.begin - o;
    if (j.begin != j.end || record.size() - r < same || record.substr(r, same) != omitted.substr(o, same)) {
      return std::nullopt;
    }
    r += same;
    o = j.begin;
    const auto close = WriterStringEnd(record.substr(r));
    if (!close) return std::nullopt;
    out.push_back({j.key, r, r + *close});
    r += *close;
  }
  if (record.substr(r) != omitted.substr(o)) return std::nullopt;
  return out;
}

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
