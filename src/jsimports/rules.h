// Pattern rules over one module's tokens, shared by the load walk and the
// binding tracking: bracket matching, the static value of a loader call's
// argument, the specifier after "from", and when an operation may not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsimports/scanner.h"

namespace velmor::jsimports {

// The rules scan forward from many starting points; on code written to
// defeat them that is quadratic. The budget bounds the steps of one
// module's analysis; once spent, the analysis answers that the module may
// load anything.
class Budget {
 public:
  explicit Budget(std::uint64_t steps) : left_(steps) {}
  // False once spent; every later call is false too.
  bool Spend(std::uint64_t n = 1) {
    if (n > left_) {
      left_ = 0;
      spent_ = true;
    } else {
      left_ -= n;
    }
    return !spent_;
  }
  bool spent() const { return spent_; }
  std::uint64_t left() const { return left_; }

  // A conditional merge of two function values copies both, and merging
  // the result again doubles it: a few dozen lines of alternating merges
  // would hold gigabytes long before the steps ran out. The entries
  // copied draw on a limit of their own (each 16 bytes at most), and
  // running out of it spends the budget.
  static constexpr std::uint64_t kMaxCopies = std::uint64_t{1} << 21;
  bool SpendCopies(std::uint64_t n) {
    if (n > copies_left_) {
      copies_left_ = 0;
      left_ = 0;
      spent_ = true;
    } else {
      copies_left_ -= n;
    }
    return Spend(n);
  }

 private:
  std::uint64_t left_;
  std::uint64_t copies_left_ = kMaxCopies;
  bool spent_ = false;
};

// The static value of a loader's argument or a specifier token.
struct Specifier {
  std::string text;
  bool escaped = false;
  bool ambiguous = false;  // not a fixed string
};

inline constexpr std::int32_t kNoMatch = -1;

// An identifier's name as a small number, the same for every token that
// spells it: the walk compares and keys names by it instead of by text.
using Symbol = std::int32_t;
inline constexpr Symbol kNoSymbol = -1;

// The names the rules test for, numbered first in every module so that a
// test is one comparison.
enum class Word : Symbol {
  kRequire,
  kModule,
  kConst,
  kLet,
  kVar,
  kImport,
  kAs,
  kFunction,
  kExport,
  kFrom,
  kIf,
  kWhile,
  kFor,
  kElse,
  kWith,
  kCatch,
  kSwitch,
  kCall,
  kApply,
  kBind,
  kCount,
};

class Rules {
 public:
  Rules(const TokenList& t, Budget& budget);

  const TokenList& tokens() const { return t_; }
  Budget& budget() const { return budget_; }
  std::int32_t size() const { return static_cast<std::int32_t>(t_.size()); }

  // The deepest nesting of braces, matched or not.
  std::size_t max_brace_depth() const { return max_brace_depth_; }

  // The bracket of the same type that matches the one at i (either
  // direction), or kNoMatch. Only "(", ")", "[", "]", "{" and "}" have
  // one.
  std::int32_t Match(std::int32_t i) const { return match_[static_cast<std::size_t>(i)]; }

  bool P(std::int32_t i, char c) const {
    return i >= 0 && i < size() && c != '\0' && punct_[static_cast<std::size_t>(i)] == c;
  }
  // The punctuator at i, or NUL for any other token.
  char Punct(std::int32_t i) const { return punct_[static_cast<std::size_t>(i)]; }
  bool Ident(std::int32_t i) const { return i >= 0 && i < size() && t_.IsIdent(static_cast<std::size_t>(i)); }
  bool Ident(std::int32_t i, Word w) const {
    return i >= 0 && i < size() && symbols_[static_cast<std::size_t>(i)] == static_cast<Symbol>(w);
  }
  std::string_view Text(std::int32_t i) const { return t_.Text(static_cast<std::size_t>(i)); }
  // The identifier's name at i; kNoSymbol for any other token.
  Symbol Sym(std::int32_t i) const { return symbols_[static_cast<std::size_t>(i)]; }
  // Names are numbered 0 to symbol_count() - 1; those the walk knows by
  // heart are numbered even where no token spells them.
  std::size_t symbol_count() const { return names_.size(); }
  Symbol require_symbol() const { return static_cast<Symbol>(Word::kRequire); }
  Symbol module_symbol() const { return static_cast<Symbol>(Word::kModule); }
  bool FollowsPeriod(std::int32_t i) const { return P(i - 1, '.'); }

  // A "=" followed neither by "=" nor ">" and by at least one token.
  bool AssignmentSignAt(std::int32_t i) const { return P(i, '=') && i + 1 < size() && !P(i + 1, '=') && !P(i + 1, '>'); }
  // The identifier at i is followed by an assignment sign.
  bool AssignedAt(std::int32_t i) const { return AssignmentSignAt(i + 1); }

  // The "require" of "module.require" with nothing before "module".
  bool IsModuleRequire(std::int32_t i) const;
  // The token after "from" at depth 0 before a ";" at depth 0, from start;
  // *from_index receives the index of "from".
  std::optional<Specifier> StaticFromSpecifier(std::int32_t start, std::int32_t* from_index = nullptr) const;
  // The static value of the first argument of the call at callee i.
  std::optional<Specifier> LoaderCallArgument(std::int32_t i) const;
  // Literals joined by "+"; anything else is ambiguous.
  Specifier StaticModuleExpression(std::int32_t begin, std::int32_t end) const;
  Specifier TokenSpecifier(std::int32_t i) const;

  // The statement at i may not run: it follows a braceless if/while/for
  // condition, or a "?", "&&" or "||" since the statement began.
  bool OperationIsConditional(std::int32_t i) const;
  // The block opened at brace i may not run.
  bool BlockIsConditional(std::int32_t brace) const;
  // The identifier at i is called there: f(…), (f)(…), f?.(…),
  // f.call/apply(…), f.bind(…)(…).
  bool InvocationAt(std::int32_t i) const;

 private:
  const TokenList& t_;
  Budget& budget_;
  std::vector<std::int32_t> match_;
  std::vector<Symbol> symbols_;
  std::vector<char> punct_;
  std::vector<std::string_view> names_;
  std::size_t max_brace_depth_ = 0;
  // For each index, whether a "?", "&&" or "||" came after the last ";",
  // "{" or "}" before it: the backward search of OperationIsConditional
  // kept as running state.
  std::vector<bool> after_operator_;
  // The "from" a search at depth 0 from each index ends at: kUnknown,
  // kNoMatch for none. Searches from successive statements of code
  // without semicolons run over the same tokens; the first one to pass
  // an index answers for all later ones.
  static constexpr std::int32_t kUnknown = -2;
  mutable std::vector<std::int32_t> from_at_;
};

}  // namespace velmor::jsimports
