/*
 * Turns a module's token list into lookup tables in one forward pass, then answers questions about
 * loads, calls and conditional code by looking at neighbouring tokens. The constructor fills the
 * tables indexed by token, and the const queries read them. Longer searches draw on the shared
 * budget and give an empty or false answer when it runs out, so a caller has to look at the budget
 * to tell that from a real "no". P and Ident accept indices outside the list, whereas Match, Punct
 * and Text don't, which is why the queries test a neighbour with P before calling Match on it.
 */
#include "jsimports/rules.h"

#include <algorithm>
#include <unordered_map>

namespace velmor::jsimports {

namespace rules {

// The bracket types share one counter, and a closer at depth 0 leaves it at 0, so a search that
// starts inside a bracket can run out past its end.
std::int32_t Depth(const Rules& r, std::int32_t i, std::int32_t depth) {
  switch (r.Punct(i)) {
    case '(':
    case '[':
    case '{': return depth + 1;
    case ')':
    case ']':
    case '}': return depth > 0 ? depth - 1 : depth;
    default: return depth;
  }
}

}  // namespace rules

Rules::Rules(const TokenList& t, Budget& budget)
    : t_(t), budget_(budget), match_(t.size(), kNoMatch), symbols_(t.size(), kNoSymbol), punct_(t.size(), '\0') {
  // Keys and names_ are views into the token list's text, so that list must outlive this object.
  // Escaped identifiers are keyed by their decoded text and share the plain spelling's number.
  std::unordered_map<std::string_view, Symbol> numbers;
  numbers.reserve(t.size() / 8 + 16);
  auto intern = [&](std::string_view name) {
    auto [it, added] = numbers.try_emplace(name, static_cast<Symbol>(names_.size()));
    if (added) names_.push_back(name);
    return it->second;
  };
  static constexpr std::string_view kWords[] = {"require", "module", "const", "let",   "var",   "import", "as",
                                                 "function", "export", "from", "if",   "while", "for",   "else",
                                                 "with",    "catch",  "switch", "call", "apply", "bind"};
  static_assert(std::size(kWords) == static_cast<std::size_t>(Word::kCount));
  // Interned before any token, so that each word's number equals its Word value; the array must
  // keep the enum's order.
  for (std::string_view w : kWords) intern(w);
  std::vector<std::int32_t> open[3];
  after_operator_.assign(t.size() + 1, false);
  bool state = false;
  for (std::int32_t i = 0; i < size(); ++i) {
    // Stored before token i is examined: in "a && b" the entry turns true at b, not at either "&".
    after_operator_[static_cast<std::size_t>(i)] = state;
    if (t.kind(static_cast<std::size_t>(i)) == TokenKind::kIdentifier) {
      symbols_[static_cast<std::size_t>(i)] = intern(t.Text(static_cast<std::size_t>(i)));
      continue;
    }
    if (t.kind(static_cast<std::size_t>(i)) != TokenKind::kPunct) continue;
    char c = t.source()[t[static_cast<std::size_t>(i)].begin];
    punct_[static_cast<std::size_t>(i)] = c;
    int type = c == '(' || c == ')' ? 0 : c == '[' || c == ']' ? 1 : c == '{' || c == '}' ? 2 : -1;
    if (type >= 0) {
      if (c == '(' || c == '[' || c == '{') {
        open[type].push_back(i);
        if (type == 2) max_brace_depth_ = std::max(max_brace_depth_, open[2].size());
      } else if (!open[type].empty()) {
        // With a stack per bracket type, a stray "[" inside "( )" doesn't stop the parentheses
        // from pairing. A closer with no opener keeps kNoMatch.
        match_[static_cast<std::size_t>(i)] = open[type].back();
        match_[static_cast<std::size_t>(open[type].back())] = i;
        open[type].pop_back();
      }
    }
    if (c == ';' || c == '{' || c == '}') state = false;
    else if (c == '?') state = true;
    else if ((c == '&' || c == '|') && P(i - 1, c)) state = true;
  }
}

bool Rules::IsModuleRequire(std::int32_t i) const {
  return Ident(i, Word::kRequire) && P(i - 1, '.') && Ident(i - 2, Word::kModule) && (i - 2 == 0 || !P(i - 3, '.'));
}

Specifier Rules::TokenSpecifier(std::int32_t i) const {
  const Token& tok = t_[static_cast<std::size_t>(i)];
  return Specifier{std::string(Text(i)), tok.escaped, tok.ambiguous};
}

std::optional<Specifier> Rules::StaticFromSpecifier(std::int32_t start, std::int32_t* from_index) const {
  if (from_at_.empty()) from_at_.assign(t_.size() + 1, kUnknown);
  std::vector<std::int32_t> passed;
  std::int32_t depth = 0;
  std::int32_t found = kNoMatch;
  for (std::int32_t i = start; i < size(); ++i) {
    // Returning here skips the write to from_at_, so an unfinished search is never remembered as
    // an answer.
    if (!budget_.Spend()) return std::nullopt;
    if (depth == 0) {
      if (from_at_[static_cast<std::size_t>(i)] != kUnknown) {
        found = from_at_[static_cast<std::size_t>(i)];
        break;
      }
      passed.push_back(i);
      if (P(i, ';')) break;
      // A "from" without a string after it is an ordinary name and is passed over. In import a
      // from "x", a search from token 1 ends at 2, stores 2 for both indices and returns token 3.
      if (Ident(i, Word::kFrom) && i + 1 < size() && t_.IsStringLike(static_cast<std::size_t>(i + 1))) {
        found = i;
        break;
      }
    }
    depth = rules::Depth(*this, i, depth);
  }
  for (std::int32_t p : passed) from_at_[static_cast<std::size_t>(p)] = found;
  if (found == kNoMatch) return std::nullopt;
  if (from_index) *from_index = found;
  return TokenSpecifier(found + 1);
}

std::optional<Specifier> Rules::LoaderCallArgument(std::int32_t i) const {
  std::int32_t open = i + 1;
  if (P(i + 1, '?') && P(i + 2, '.')) open = i + 3;
  if (!P(open, '(')) return std::nullopt;
  std::int32_t close = Match(open);
  // An unclosed or empty argument list yields no value at all, unlike a non-constant argument,
  // which yields an ambiguous one.
  if (close == kNoMatch || close == open + 1) return std::nullopt;
  std::int32_t depth = 0;
  std::int32_t end = open + 1;
  for (; end < close; ++end) {
    if (!budget_.Spend()) return std::nullopt;
    if (depth == 0 && P(end, ',')) break;
    depth = rules::Depth(*this, end, depth);
  }
  return StaticModuleExpression(open + 1, end);
}

Specifier Rules::StaticModuleExpression(std::int32_t begin, std::int32_t end) const {
  Specifier out;
  if (begin >= end) {
    out.ambiguous = true;
    return out;
  }
  for (std::int32_t i = begin; i < end; ++i) {
    // Literals sit at even offsets and "+" at odd ones: "a" + "b" is three tokens and gives ab.
    bool literal_place = (i - begin) % 2 == 0;
    if (literal_place) {
      const Token& tok = t_[static_cast<std::size_t>(i)];
      if (!t_.IsStringLike(static_cast<std::size_t>(i)) || tok.ambiguous) return Specifier{{}, false, true};
      out.text += Text(i);
      out.escaped = out.escaped || tok.escaped;
    } else if (!P(i, '+')) {
      return Specifier{{}, false, true};
    }
  }
  if ((end - begin) % 2 == 0) return Specifier{{}, false, true};  // ends with "+"
  return out;
}

bool Rules::OperationIsConditional(std::int32_t i) const {
  if (i <= 0) return false;
  if (P(i - 1, ')')) {
    std::int32_t open = Match(i - 1);
    // In "if (a) b()", the token before b is ")", whose partner follows "if".
    if (open != kNoMatch && (Ident(open - 1, Word::kIf) || Ident(open - 1, Word::kWhile) || Ident(open - 1, Word::kFor))) return true;
  }
  return after_operator_[static_cast<std::size_t>(i)];
}

bool Rules::BlockIsConditional(std::int32_t brace) const {
  if (Ident(brace - 1, Word::kElse)) return true;
  if (!P(brace - 1, ')')) return false;
  std::int32_t open = Match(brace - 1);
  if (open == kNoMatch || open == 0) return false;
  // The word before the "(" decides, so the body of "function f() {" isn't conditional: f stands
  // there.
  for (Word w : {Word::kIf, Word::kFor, Word::kWith, Word::kCatch, Word::kWhile, Word::kSwitch}) {
    if (Ident(open - 1, w)) return true;
  }
  return false;
}

bool Rules::InvocationAt(std::int32_t i) const {
  if (P(i + 1, '(')) return true;
  // Wrapped in parentheses, each pair directly around the last.
  std::int32_t lo = i;
  std::int32_t hi = i;
  // For ((f))(x), with f at 2, lo and hi widen to 0 and 4, and the "(" at 5 makes it a call.
  while (P(lo - 1, '(') && P(hi + 1, ')')) {
    if (!budget_.Spend()) return false;
    --lo;
    ++hi;
  }
  if (hi > i && P(hi + 1, '(')) return true;
  if (P(i + 1, '?') && P(i + 2, '.') && P(i + 3, '(')) return true;
  if (P(i + 1, '.') && Ident(i + 2) && P(i + 3, '(')) {
    if (Ident(i + 2, Word::kCall) || Ident(i + 2, Word::kApply)) return true;
    // bind by itself just makes a function; a second "(" right after its argument list is what
    // calls it.
    if (Ident(i + 2, Word::kBind)) {
      std::int32_t close = Match(i + 3);
      return close != kNoMatch && P(close + 1, '(');
    }
  }
  return false;
}

}  // namespace velmor::jsimports
