// A slow, literal reading of the load walk and its binding rules, written
// from their description step by step: backward searches instead of
// running state, a copy of every visible binding per function body, maps
// keyed by name, recursion where the description recurses. The fast walk
// must agree with it on random token streams and on the corpus; where it
// does not, one of the two misreads the rules.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "jsimports/module_loads.h"
#include "jsimports/scanner.h"

namespace velmor::jsimports {
namespace literal_walk_test {

using Flags = std::uint8_t;

// A specifier as the rules see it. When ambiguous is set the text is not a known string, and
// Record then reports that the SDK is needed instead of storing a load.
struct ModuleName {
  std::string text;
  bool escaped = false;
  bool ambiguous = false;
};

struct Value;

// The flags are bare numbers here: 1 plain, 2 require, 4 createRequire, 8 the module object. A
// non-empty source names a binding that is looked up when the effect is applied, so for `a = b`
// the result follows what b holds at the time of the call, not where the body is written.
struct Effect {
  std::string name;
  Flags binding = 1;
  std::string source;
  bool conditional = false;
};

// A resolved call with a null value is known to reach no function. An unresolved one is looked up
// by name in levels_ each time it is applied.
struct Call {
  std::string name;
  int scope = -1;
  bool resolved = false;
  const Value* value = nullptr;
};

// The calls are pointers into call_store_, shared by values merged in StaticValuesByScope, so a
// resolution made later by ResolveCalls shows through each copy.
struct Value {
  std::vector<Effect> effects;
  std::vector<Call*> calls;
};

struct Result {
  bool needs = false;
  std::vector<std::string> local;
  std::vector<std::string> loads;
};

// Reads one token list once. Tables keyed by token index are computed first, then Step visits the
// tokens in order, keeping name flags in scopes_ and function values in levels_ and adding what it
// finds to out_. Run pushes onto those members without clearing them, so an object serves a single
// Run.
class Literal {
 public:
  explicit Literal(const TokenList& t) : t_(t), n_(static_cast<int>(t.size())) {}

  // The order matters. FunctionMetadata reads the imports, both declaration tables and the bodies;
  // DeclarationsByScope needs the named functions it finds; StaticValuesByScope starts from those
  // declarations and climbs parents_; ResolveCalls needs the finished static values.
  Result Run() {
    imported_ = ImportedBindings();
    SimpleDeclarations();
    DestructuredDeclarations();
    FunctionBodyParameters();
    FunctionMetadata();
    DeclarationsByScope();
    StaticValuesByScope();
    ResolveCalls();
    // The binding tracker and the function tracker.
    scopes_.push_back(Scope{{{"require", 2}, {"module", 8}}, false});
    // Imports overwrite the two seeded names, so after `import require from './r'` the name
    // require is plain and calling it is no load.
    for (const auto& [name, flags] : imported_) scopes_[0].bindings[name] = flags;
    levels_.push_back(declarations_by_scope_[-1]);
    for (int i = 0; i < n_; ++i) Step(i);
    return out_;
  }

 private:
  // Tokens.
  bool P(int i, char c) const { return i >= 0 && i < n_ && t_.IsPunct(static_cast<std::size_t>(i), c); }
  bool Id(int i) const { return i >= 0 && i < n_ && t_.IsIdent(static_cast<std::size_t>(i)); }
  bool Id(int i, std::string_view w) const { return Id(i) && Text(i) == w; }
  std::string Text(int i) const { return std::string(t_.Text(static_cast<std::size_t>(i))); }
  bool StringLike(int i) const { return i >= 0 && i < n_ && t_.IsStringLike(static_cast<std::size_t>(i)); }
  bool IsProperty(int i) const { return P(i - 1, '.'); }
  // Punctuation comes as single characters, so `==` and `=>` are told apart from an assignment by
  // the next token. An `=` at the very end of the list does not count, which guarantees that a
  // token at i + 1 exists.
  bool AssignmentSign(int i) const { return P(i, '=') && !P(i + 1, '=') && !P(i + 1, '>') && i + 1 < n_; }

  static char Closing(char open) { return open == '(' ? ')' : open == '[' ? ']' : '}'; }
  static char Opening(char close) { return close == ')' ? '(' : close == ']' ? '[' : '{'; }
  // The start must be an opening bracket. Just that one kind of bracket is counted, so in `( [ )`
  // the parenthesis still finds its partner. The result is -1 when it is not closed.
  int MatchForward(int start) const {
    char open = t_.Text(static_cast<std::size_t>(start))[0];
    char close = Closing(open);
    int depth = 0;
    for (int i = start; i < n_; ++i) {
      if (P(i, open)) ++depth;
      if (P(i, close)) {
        if (depth == 1) return i;
        --depth;
      }
    }
    return -1;
  }
  int MatchBackward(int start) const {
    char close = t_.Text(static_cast<std::size_t>(start))[0];
    char open = Opening(close);
    int depth = 0;
    for (int i = start; i >= 0; --i) {
      if (P(i, close)) ++depth;
      if (P(i, open)) {
        if (depth == 1) return i;
        --depth;
      }
    }
    return -1;
  }
  // Counts all three bracket kinds together and stops at zero, so a stray closer cannot push the
  // depth negative and hide later commas or semicolons from the depth == 0 tests.
  static int Depth(const Literal& l, int i, int depth) {
    if (l.P(i, '(') || l.P(i, '[') || l.P(i, '{')) return depth + 1;
    if ((l.P(i, ')') || l.P(i, ']') || l.P(i, '}')) && depth > 0) return depth - 1;
    return depth;
  }

  // Specifiers.
  ModuleName TokenModuleName(int i) const {
    const Token& tok = t_[static_cast<std::size_t>(i)];
    return ModuleName{Text(i), tok.escaped, tok.ambiguous};
  }
  // Looks for `from` directly followed by a string, outside brackets, and gives up at a semicolon
  // outside brackets. The index of `from` goes to the caller, which uses it as the end of the
  // import clause.
  std::optional<ModuleName> StaticFrom(int start, int* from = nullptr) const {
    int depth = 0;
    for (int i = start; i < n_; ++i) {
      if (depth == 0 && P(i, ';')) return std::nullopt;
      if (depth == 0 && Id(i, "from") && StringLike(i + 1)) {
        if (from) *from = i;
        return TokenModuleName(i + 1);
      }
      depth = Depth(*this, i, depth);
    }
    return std::nullopt;
  }
  // Takes the first argument of a call on the name at i, written `f(` or `f?.(`. In `f('./a', x)`
  // the range ends before the comma. No call, no closing parenthesis or no argument gives nullopt,
  // which means no load, while an argument that is not static gives an ambiguous name.
  std::optional<ModuleName> LoaderCallArgument(int i) const {
    int open = P(i + 1, '?') && P(i + 2, '.') ? i + 3 : i + 1;
    if (!P(open, '(')) return std::nullopt;
    int close = MatchForward(open);
    if (close < 0 || close == open + 1) return std::nullopt;
    int depth = 0;
    int end = open + 1;
    while (end < close && !(depth == 0 && P(end, ','))) depth = Depth(*this, end++, depth);
    return StaticModuleExpression(open + 1, end);
  }
  // Accepts strings joined by `+`, so the token count must be odd: `'./' + 'a'` is three tokens
  // and gives ./a, while `'./' + x` is ambiguous. One escaped piece marks the whole result as
  // escaped.
  ModuleName StaticModuleExpression(int begin, int end) const {
    ModuleName ambiguous{"", false, true};
    if (begin >= end || (end - begin) % 2 == 0) return ambiguous;
    ModuleName out;
    for (int i = begin; i < end; ++i) {
      if ((i - begin) % 2 == 1) {
        if (!P(i, '+')) return ambiguous;
        continue;
      }
      if (!StringLike(i) || t_[static_cast<std::size_t>(i)].ambiguous) return ambiguous;
      out.text += Text(i);
      out.escaped = out.escaped || t_[static_cast<std::size_t>(i)].escaped;
    }
    return out;
  }
  // Here i is the `require` token, so callers standing on `module` pass k + 2. The last test
  // refuses `a.module.require`, where module is a property and not the module object.
  bool IsModuleRequire(int i) const {
    return Id(i, "require") && P(i - 1, '.') && Id(i - 2, "module") && (i - 2 == 0 || !P(i - 3, '.'));
  }

  // Tables.
  std::map<std::string, Flags> ImportedBindings() const {
    // Maps each bound name to its flags. In `import { createRequire as f } from 'module'` the
    // written name decides and the bound one is stored, so f gets 4; `{ x as createRequire }`
    // gives 1. In `* as ns` the `as` is passed over and ns is bound as plain.
    std::map<std::string, Flags> out;
    for (int i = 0; i + 1 < n_; ++i) {
      if (!Id(i, "import") || IsProperty(i) || P(i + 1, '(') || StringLike(i + 1)) continue;
      int from = 0;
      auto specifier = StaticFrom(i + 1, &from);
      if (!specifier || specifier->ambiguous) continue;
      bool loader = specifier->text == "node:module" || specifier->text == "module";
      for (int j = i + 1; j < from; ++j) {
        if (!Id(j) || Id(j, "as")) continue;
        std::string written = Text(j);
        int bound = j;
        if (Id(j + 1, "as") && j + 2 < from && Id(j + 2)) bound = j + 2;
        out[Text(bound)] = loader && written == "createRequire" ? 4 : 1;
        j = bound;
      }
    }
    return out;
  }
  bool Keyword(int i) const { return Id(i, "const") || Id(i, "let") || Id(i, "var"); }
  // A name is expected after the keyword and after each comma outside brackets. In `let a = g(c,
  // d), b` this marks a and b, while c and d sit at depth 1. A bracket where a name is expected
  // starts a pattern and clears the expectation, leaving pattern names to other tables.
  void SimpleDeclarations() {
    for (int k = 0; k < n_; ++k) {
      if (!Keyword(k)) continue;
      int depth = 0;
      bool expect = true;
      for (int i = k + 1; i < n_; ++i) {
        if (depth == 0 && P(i, ';')) break;
        bool opening = P(i, '(') || P(i, '[') || P(i, '{');
        if (opening && depth == 0 && expect) expect = false;
        if (depth == 0 && P(i, ',')) expect = true;
        if (depth == 0 && expect && Id(i)) {
          simple_.insert(i);
          expect = false;
        }
        depth = Depth(*this, i, depth);
      }
    }
  }
  // Begin is the token after the brace. For `createRequire : r , other` from the module package,
  // the key createRequire gives r the flag 4, the tokens up to the comma are skipped, and other
  // gets 1. The key is compared, not the bound name, so a rename keeps the flag.
  std::map<std::string, Flags> ObjectBindings(int begin, int end, const std::string& source) const {
    std::map<std::string, Flags> out;
    bool loader = source == "node:module" || source == "module";
    int depth = 0;
    for (int i = begin; i < end; ++i) {
      if (depth == 0 && Id(i)) {
        std::string key = Text(i);
        int bound = P(i + 1, ':') && i + 2 < end && Id(i + 2) ? i + 2 : i;
        out[Text(bound)] = loader && key == "createRequire" ? 4 : 1;
        i = bound;
        while (i + 1 < end && !P(i + 1, ',')) ++i;
        continue;
      }
      depth = Depth(*this, i, depth);
    }
    return out;
  }
  std::optional<std::string> StaticLoaderModule(int i) const {
    if (!Id(i, "require") || IsProperty(i)) return std::nullopt;
    auto arg = LoaderCallArgument(i);
    if (!arg || arg->ambiguous) return std::nullopt;
    return arg->text;
  }
  // Entries are keyed by the keyword, so that the walk binds the names when it reaches it. The
  // source is set just for an unqualified `require` of the module package; with any other
  // initializer the names are plain.
  void DestructuredDeclarations() {
    for (int k = 0; k + 1 < n_; ++k) {
      if (!Keyword(k) || !P(k + 1, '{')) continue;
      int close = MatchForward(k + 1);
      if (close < 0) continue;
      std::string source;
      if (P(close + 1, '=') && close + 2 < n_) {
        auto m = StaticLoaderModule(close + 2);
        if (m && (*m == "node:module" || *m == "module")) source = *m;
      }
      destructured_[k] = ObjectBindings(k + 2, close, source);
    }
  }
  // After a plain name everything up to the comma is skipped, so `(a = b, c)` yields a and c but
  // not the default b. An object pattern goes through ObjectBindings, while an array pattern gives
  // each identifier inside it.
  std::vector<std::string> ParameterNames(int begin, int end) const {
    std::vector<std::string> names;
    for (int i = begin; i < end; ++i) {
      if (P(i, '{') || P(i, '[')) {
        int close = MatchForward(i);
        if (close < 0) break;
        if (P(i, '{')) {
          for (const auto& [name, flags] : ObjectBindings(i + 1, close, "")) names.push_back(name);
        } else {
          for (int j = i + 1; j < close; ++j) {
            if (Id(j)) names.push_back(Text(j));
          }
        }
        i = close;
      } else if (Id(i)) {
        names.push_back(Text(i));
        while (i + 1 < end && !P(i + 1, ',')) ++i;
      }
    }
    return names;
  }
  void FunctionBodyParameters() {
    for (int k = 0; k < n_; ++k) {
      if (!Id(k, "function")) continue;
      int open = Id(k + 1) ? k + 2 : k + 1;
      if (!P(open, '(')) continue;
      int close = MatchForward(open);
      if (close < 0 || !P(close + 1, '{')) continue;
      bodies_[close + 1] = ParameterNames(open + 1, close);
    }
    // The second pass covers arrows and the `name (...) {` form of methods, leaving alone the
    // braces found from a `function` keyword. The control words would otherwise look like method
    // names. `catch` is not among them, so `catch (e) {` is stored as a body with the parameter e.
    for (int b = 0; b < n_; ++b) {
      if (!P(b, '{') || bodies_.contains(b)) continue;
      if (b >= 3 && P(b - 2, '=') && P(b - 1, '>')) {
        if (P(b - 3, ')')) {
          int open = MatchBackward(b - 3);
          if (open >= 0) bodies_[b] = ParameterNames(open + 1, b - 3);
        } else if (Id(b - 3)) {
          bodies_[b] = {Text(b - 3)};
        }
        continue;
      }
      if (!P(b - 1, ')')) continue;
      int open = MatchBackward(b - 1);
      if (open < 1 || !Id(open - 1)) continue;
      std::string w = Text(open - 1);
      if (w == "if" || w == "for" || w == "with" || w == "while" || w == "switch") continue;
      bodies_[b] = ParameterNames(open + 1, b - 1);
    }
  }
  // Tells whether a block may be skipped at run time, from `else` or the word before its
  // parenthesized head. A bare block, a `try` block or a function body gives false.
  bool BlockIsConditional(int brace) const {
    if (Id(brace - 1, "else")) return true;
    if (!P(brace - 1, ')')) return false;
    int open = MatchBackward(brace - 1);
    if (open <= 0) return false;
    for (const char* w : {"if", "for", "with", "catch", "while", "switch"}) {
      if (Id(open - 1, w)) return true;
    }
    return false;
  }
  // The head check must come first: in `for (;;) r = x` the backward scan from r would stop at a
  // semicolon inside the head and answer false. The scan itself stays within the statement, so in
  // `x && (y = require)` it starts at y, passes the parenthesis and finds the `&&`.
  bool OperationIsConditional(int i) const {
    if (i <= 0) return false;
    if (P(i - 1, ')')) {
      int open = MatchBackward(i - 1);
      if (open >= 0 && (Id(open - 1, "if") || Id(open - 1, "while") || Id(open - 1, "for"))) return true;
    }
    for (int k = i - 1; k >= 0; --k) {
      if (P(k, ';') || P(k, '{') || P(k, '}')) return false;
      if (P(k, '?')) return true;
      if ((P(k, '&') && P(k - 1, '&')) || (P(k, '|') && P(k - 1, '|'))) return true;
    }
    return false;
  }
  // Covers `f(`, `(f)(` with any number of paired parentheses, `f?.(`, `f.call(` and `f.apply(`. A
  // `bind` counts just when its result is called at once, as in `f.bind(x)()`, since binding alone
  // runs nothing.
  bool InvocationAt(int i) const {
    if (P(i + 1, '(')) return true;
    int lo = i, hi = i;
    while (P(lo - 1, '(') && P(hi + 1, ')')) {
      --lo;
      ++hi;
    }
    if (hi > i && P(hi + 1, '(')) return true;
    if (P(i + 1, '?') && P(i + 2, '.') && P(i + 3, '(')) return true;
    if (P(i + 1, '.') && Id(i + 2) && P(i + 3, '(')) {
      std::string m = Text(i + 2);
      if (m == "call" || m == "apply") return true;
      if (m == "bind") {
        int close = MatchForward(i + 3);
        return close >= 0 && P(close + 1, '(');
      }
    }
    return false;
  }

  // The open index must be a key of bodies_, or at() throws. The scan goes through nested bodies
  // as well, so a name declared in an inner function counts as own for the outer one too.
  std::set<std::string> OwnNames(int open, int close) const {
    const std::vector<std::string>& params = bodies_.at(open);
    std::set<std::string> own(params.begin(), params.end());
    for (int i = open + 1; i < close; ++i) {
      if (simple_.contains(i)) own.insert(Text(i));
      if (auto d = destructured_.find(i); d != destructured_.end()) {
        for (const auto& [name, flags] : d->second) own.insert(name);
      }
    }
    return own;
  }
  // The index after a nested body that starts at j, or j when none does.
  int SkipNestedBody(int j) const {
    // Callers set j to the returned closing brace and continue, so neither brace of the nested
    // body touches their block stacks. An unclosed body returns j and is handled as a plain block.
    if (!bodies_.contains(j)) return j;
    int end = MatchForward(j);
    return end < 0 ? j : end;
  }
  // Judges the right side starting at k without knowing the state at the call. An unshadowed
  // `require`, `module.require` or a called createRequire import is settled as 2. Another outer
  // name becomes the source, to be read when applied. An own name or a token that is no identifier
  // stays plain.
  Effect EffectBinding(int k, const std::set<std::string>& own) const {
    Effect e;
    if (!Id(k)) return e;
    std::string name = Text(k);
    bool mine = own.contains(name);
    if (name == "require" && !mine && !IsProperty(k)) {
      e.binding = 2;
    } else if (IsModuleRequire(k + 2) && !own.contains("module")) {
      e.binding = 2;
    } else if (auto imp = imported_.find(name); imp != imported_.end() && (imp->second & 4) && !mine && P(k + 1, '(')) {
      e.binding = 2;
    } else if (!mine && !IsProperty(k)) {
      e.source = name;
    }
    return e;
  }
  // Collects assignments to names outside the body, in source order. Nested bodies are skipped
  // because their assignments happen when they are called, not when this body is. An effect is
  // conditional if one of the open blocks is, even when the innermost is not.
  std::vector<Effect> BindingEffects(int open, int close) const {
    std::set<std::string> own = OwnNames(open, close);
    std::vector<Effect> effects;
    std::vector<bool> blocks;
    for (int j = open + 1; j < close; ++j) {
      if (int end = SkipNestedBody(j); end != j) {
        j = end;
        continue;
      }
      if (P(j, '{')) {
        blocks.push_back(BlockIsConditional(j));
        continue;
      }
      if (P(j, '}')) {
        if (!blocks.empty()) blocks.pop_back();
        continue;
      }
      if (!Id(j) || !AssignmentSign(j + 1)) continue;
      std::string name = Text(j);
      if (own.contains(name) || simple_.contains(j)) continue;
      Effect e = EffectBinding(j + 2, own);
      e.name = name;
      bool in_conditional_block = false;
      for (bool c : blocks) in_conditional_block = in_conditional_block || c;
      e.conditional = in_conditional_block || OperationIsConditional(j);
      effects.push_back(e);
    }
    return effects;
  }
  // Each call remembers the innermost open brace, from which ResolveCalls starts its search. The
  // body's own brace stays at the bottom of the stack, so keys.back() is valid even after a stray
  // closing brace.
  std::vector<Call*> Invocations(int open, int close) {
    std::vector<Call*> calls;
    std::vector<int> keys{open};
    for (int j = open + 1; j < close; ++j) {
      if (int end = SkipNestedBody(j); end != j) {
        j = end;
        continue;
      }
      if (P(j, '{')) {
        keys.push_back(j);
      } else if (P(j, '}')) {
        if (keys.size() > 1) keys.pop_back();
      } else if (Id(j) && !IsProperty(j) && InvocationAt(j) && !Id(j - 1, "function")) {
        Call& c = call_store_.emplace_back();
        c.name = Text(j);
        c.scope = keys.back();
        calls.push_back(&c);
      }
    }
    return calls;
  }
  // Each closed body gets one value. A named function is filed under its `function` keyword, and
  // otherwise an assigned one under the name before the `=`.
  void FunctionMetadata() {
    for (const auto& [open, params] : bodies_) {
      int close = MatchForward(open);
      if (close < 0) continue;
      Value& v = value_store_.emplace_back();
      v.effects = BindingEffects(open, close);
      v.calls = Invocations(open, close);
      int paren = P(open - 1, ')') ? MatchBackward(open - 1) : -1;
      if (paren >= 2 && Id(paren - 2, "function") && Id(paren - 1)) {
        named_[paren - 2] = {Text(paren - 1), &v};
      } else if (int at = AssignedFunctionAt(open); at >= 0) {
        assigned_[at] = &v;
      }
      // Passing over closing parentheses lets `(function () { ... })()` count as invoked on the
      // spot. The argument list must be empty, so `(1)` after the body does not count.
      int after = close + 1;
      while (P(after, ')')) ++after;
      if (P(after, '(') && P(after + 1, ')')) invoked_[close] = {&v, OperationIsConditional(open)};
    }
  }
  // Returns the index of the assigned name, or -1. In `f = ( ) => {` the tokens run from f at 0 to
  // the brace at 6: p starts at 3, moves back to the parenthesis at 2, and 2 - 2 gives 0. In `f =
  // function ( ) {` the brace is at 5, open is 3, and open - 3 gives 0.
  int AssignedFunctionAt(int b) const {
    if (b >= 3 && P(b - 2, '=') && P(b - 1, '>')) {
      int p = b - 3;
      if (P(p, ')')) p = MatchBackward(p);
      if (p < 0) return -1;
      return p >= 2 && Id(p - 2) && P(p - 1, '=') ? p - 2 : -1;
    }
    if (!P(b - 1, ')')) return -1;
    int open = MatchBackward(b - 1);
    if (open >= 3 && Id(open - 1, "function") && P(open - 2, '=') && Id(open - 3)) return open - 3;
    return -1;
  }
  // Files each named function under the block around it before the walk starts, which is how a
  // call placed above the declaration finds it. The parent of the module scope is -2, the value
  // that ends each climb through parents_.
  void DeclarationsByScope() {
    std::vector<int> stack{-1};
    parents_[-1] = -2;
    for (int i = 0; i < n_; ++i) {
      if (P(i, '{')) {
        parents_[i] = stack.back();
        stack.push_back(i);
      } else if (P(i, '}')) {
        if (stack.size() > 1) stack.pop_back();
      } else if (auto f = named_.find(i); f != named_.end()) {
        declarations_by_scope_[stack.back()][f->second.first] = f->second.second;
      }
    }
  }
  // A name stored with nullptr ends the search: it is known to hold no function here and hides an
  // outer function of the same name.
  const Value* StaticLookup(int block, const std::string& name) const {
    for (int k = block; k != -2; k = parents_.at(k)) {
      auto scope = static_.find(k);
      if (scope == static_.end()) continue;
      if (auto v = scope->second.find(name); v != scope->second.end()) return v->second;
    }
    return nullptr;
  }
  const Value* RightValue(int i, int block) const {
    if (auto a = assigned_.find(i); a != assigned_.end()) return a->second;
    if (AssignmentSign(i + 1) && Id(i + 2)) return StaticLookup(block, Text(i + 2));
    return nullptr;
  }
  // One pass in source order that leaves in each block the values its names hold at the end.
  // Parameters and destructured names are stored as nullptr, so that they hide outer functions.
  void StaticValuesByScope() {
    static_ = declarations_by_scope_;
    std::vector<int> stack{-1};
    for (int i = 0; i < n_; ++i) {
      int block = stack.back();
      if (P(i, '{')) {
        stack.push_back(i);
        if (auto b = bodies_.find(i); b != bodies_.end()) {
          for (const std::string& p : b->second) static_[i][p] = nullptr;
        }
        continue;
      }
      if (P(i, '}')) {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      if (auto d = destructured_.find(i); d != destructured_.end()) {
        for (const auto& [name, flags] : d->second) static_[block][name] = nullptr;
      }
      if (!Id(i)) continue;
      std::string name = Text(i);
      if (simple_.contains(i)) {
        static_[block][name] = RightValue(i, block);
        continue;
      }
      if (IsProperty(i) || !AssignmentSign(i + 1)) continue;
      const Value* value = RightValue(i, block);
      bool conditional = OperationIsConditional(i);
      // Climbs to the nearest block that holds the name, but not out of a function body: an
      // assignment to an outer name takes place when the function is called and is covered by its
      // effects. If no block on the way holds the name, the assignment is dropped.
      for (int k = block; k != -2; k = parents_.at(k)) {
        auto scope = static_.find(k);
        if (scope != static_.end() && scope->second.contains(name)) {
          const Value*& held = scope->second[name];
          // After `if (c) f = g` either function may be the one called, so a new value gets the
          // effects and calls of both. The held value is copied and not extended, because other
          // names may point to it. A null right side leaves the held value in place.
          if (conditional && held != nullptr) {
            if (value != nullptr && value != held) {
              Value& merged = value_store_.emplace_back(*held);
              merged.effects.insert(merged.effects.end(), value->effects.begin(), value->effects.end());
              merged.calls.insert(merged.calls.end(), value->calls.begin(), value->calls.end());
              held = &merged;
            }
          } else {
            held = value;
          }
          break;
        }
        if (bodies_.contains(k)) break;
      }
    }
  }
  // Calls to names held inside a function are settled here, because that function's level is no
  // longer on levels_ when it is called from outside. A name found at module scope stays
  // unresolved, since its value can change during the walk and must be read at the call.
  void ResolveCalls() {
    for (Call& c : call_store_) {
      for (int k = c.scope; k != -2; k = parents_.at(k)) {
        auto scope = static_.find(k);
        if (scope == static_.end() || !scope->second.contains(c.name)) continue;
        if (k != -1) {
          c.resolved = true;
          c.value = scope->second.at(c.name);
        }
        break;
      }
    }
  }

  // The trackers.
  struct Scope {
    std::map<std::string, Flags> bindings;
    bool conditional = false;
  };
  Flags Lookup(const std::string& name) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
      if (auto it = s->bindings.find(name); it != s->bindings.end()) return it->second;
    }
    return 1;
  }
  // Writes to the innermost scope that holds the name, or to the module scope when none does, as
  // for an undeclared name. Each conditional scope between that one and the current one makes the
  // write conditional: after `let r = require; if (c) { r = other }` r is 2 | 1 = 3 and still
  // counts as require.
  void Assign(const std::string& name, Flags flags, bool conditional) {
    std::size_t target = 0;
    for (std::size_t k = scopes_.size(); k-- > 0;) {
      if (scopes_[k].bindings.contains(name)) {
        target = k;
        break;
      }
    }
    for (std::size_t k = target + 1; k < scopes_.size(); ++k) conditional = conditional || scopes_[k].conditional;
    auto& b = scopes_[target].bindings;
    if (conditional && b.contains(name)) {
      b[name] |= flags;
    } else {
      b[name] = flags;
    }
  }
  // Goes from the outermost scope inward, so that the innermost binding of a name is the one that
  // remains.
  std::map<std::string, Flags> Snapshot() const {
    std::map<std::string, Flags> all;
    for (const Scope& s : scopes_) {
      for (const auto& [name, flags] : s.bindings) all[name] = flags;
    }
    return all;
  }
  const Value* FunctionLookup(const std::string& name) const {
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      if (auto it = l->find(name); it != l->end()) return it->second;
    }
    return nullptr;
  }
  // Picks its target as Assign does, but what it stores are single values and not flags, so a
  // conditional write over an existing function has to build a merged one.
  void FunctionAssign(const std::string& name, const Value* v, bool conditional) {
    std::map<std::string, const Value*>* target = &levels_.front();
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      if (l->contains(name)) {
        target = &*l;
        break;
      }
    }
    auto it = target->find(name);
    if (conditional && it != target->end() && it->second != nullptr) {
      // The one place the walk departs from the rules on purpose: they
      // merge a value into itself too, into a copy without its calls; the
      // walk keeps the value whole, calls and all, which can only find
      // more loads.
      if (v == nullptr || v == it->second) return;
      Value& merged = value_store_.emplace_back();
      merged.effects = it->second->effects;
      merged.effects.insert(merged.effects.end(), v->effects.begin(), v->effects.end());
      it->second = &merged;
      return;
    }
    (*target)[name] = v;
  }
  // Replays a call: first the function's own effects, then the functions it calls, with
  // conditional set so that their flags are added to what is there. The active set holds the
  // functions now being applied, which ends recursion.
  void Apply(const Value* v, bool conditional, std::set<const Value*>& active) {
    if (v == nullptr || active.contains(v)) return;
    active.insert(v);
    for (const Effect& e : v->effects) {
      Flags flags = e.binding;
      if (!e.source.empty()) flags |= Lookup(e.source);
      Assign(e.name, flags, conditional || e.conditional);
    }
    for (const Call* c : v->calls) Apply(c->resolved ? c->value : FunctionLookup(c->name), true, active);
    // Erasing lets a function be applied again once it has returned. Take p1 `a = b`, p2 `b = c`,
    // p3 `c = require` and s calling them in turn, from a = 1, b = 1, c = 2. The first s leaves a
    // at 1 and raises b to 3; a second s raises a to 3. Without the erase a would stay plain.
    active.erase(v);
  }
  void Apply(const Value* v, bool conditional) {
    std::set<const Value*> active;
    Apply(v, conditional, active);
  }
  // The walk's counterpart of EffectBinding, reading the current flags. With createRequire holding
  // 4, `q = createRequire(x)` gives 2, while `q = createRequire` passes the 4 on. `module.require`
  // counts as long as module still holds 8.
  Flags AssignmentBinding(int k) const {
    if (!Id(k)) return 1;
    if (IsModuleRequire(k + 2) && (Lookup("module") & 8)) return 2;
    Flags flags = Lookup(Text(k));
    if ((flags & 4) && P(k + 1, '(')) return 2;
    return flags;
  }

  // An ambiguous specifier could name anything, so it sets needs and adds no load. Otherwise loads
  // gets each specifier in walk order, repeats included, and local gets the relative ones among
  // them, which is what Differs compares.
  void Record(const ModuleName& s) {
    if (s.ambiguous) {
      out_.needs = true;
      return;
    }
    if (IsSDKModule(s.text)) out_.needs = true;
    // For a specifier written with escapes it is enough that a package name appears somewhere in
    // the text.
    if (s.escaped && (s.text.find("@ferrowick") != std::string::npos || s.text.find("@quillon/sdk") != std::string::npos)) {
      out_.needs = true;
    }
    if (s.text.starts_with("./") || s.text.starts_with("../")) out_.local.push_back(s.text);
    out_.loads.push_back(s.text);
  }

  void Step(int i) {
    if (P(i, '{')) {
      auto body = bodies_.find(i);
      std::map<std::string, Flags> initial;
      if (body != bodies_.end()) {
        // A body starts with a copy of each visible binding, its parameters made plain.
        // Assignments to those names inside change the copy, which goes away at the closing brace,
        // so writing `r = require` in a function does not alter the outer r until a call applies
        // the effect.
        initial = Snapshot();
        for (const std::string& p : body->second) initial[p] = 1;
      }
      scopes_.push_back(Scope{std::move(initial), BlockIsConditional(i)});
      levels_.push_back(declarations_by_scope_[i]);
      return;
    }
    if (P(i, '}')) {
      if (scopes_.size() > 1) scopes_.pop_back();
      if (levels_.size() > 1) levels_.pop_back();
      // This must follow the pops: the effects of a body invoked on the spot then land in the
      // surrounding scope and not in the body's discarded copy.
      if (auto inv = invoked_.find(i); inv != invoked_.end()) Apply(inv->second.first, inv->second.second);
      return;
    }
    if (!Id(i)) return;
    std::string name = Text(i);
    if (auto d = destructured_.find(i); d != destructured_.end()) {
      for (const auto& [bound, flags] : d->second) {
        scopes_.back().bindings[bound] = flags;
        levels_.back()[bound] = nullptr;
      }
    }
    // A declaration without an initializer makes the name plain in the current scope and hides an
    // outer binding. One with an initializer goes on to the assignment below.
    if (simple_.contains(i) && (i + 1 == n_ || !P(i + 1, '='))) {
      scopes_.back().bindings[name] = 1;
      levels_.back()[name] = nullptr;
      return;
    }
    // Binds the left name as soon as it is reached. The tokens on the right are visited by later
    // steps, so the load in `const a = require('./a')` is recorded when the walk gets to
    // `require`.
    if (AssignmentSign(i + 1)) {
      Flags flags = AssignmentBinding(i + 2);
      const Value* value = nullptr;
      if (auto a = assigned_.find(i); a != assigned_.end()) {
        value = a->second;
      } else if (Id(i + 2)) {
        value = FunctionLookup(Text(i + 2));
      }
      if (simple_.contains(i)) {
        scopes_.back().bindings[name] = flags;
        levels_.back()[name] = value;
      } else {
        bool conditional = OperationIsConditional(i);
        Assign(name, flags, conditional);
        FunctionAssign(name, value, conditional);
      }
      return;
    }
    if (name == "export") {
      if (!IsProperty(i)) {
        if (auto s = StaticFrom(i + 1)) Record(*s);
      }
      return;
    }
    if (name == "import") {
      // Leaves out `import.meta` and members named import. What remains is a bare string, a
      // dynamic `import(...)`, whose argument may be ambiguous, or a clause ending in `from`.
      if (IsProperty(i) || i + 1 >= n_ || P(i + 1, '.')) return;
      if (StringLike(i + 1)) {
        Record(TokenModuleName(i + 1));
      } else if (P(i + 1, '(')) {
        if (auto s = LoaderCallArgument(i)) Record(*s);
      } else if (auto s = StaticFrom(i + 1)) {
        Record(*s);
      }
      return;
    }
    if (InvocationAt(i) && !Id(i - 1, "function") && !IsProperty(i)) {
      // Effects are applied before the flags of the name are read below, so a function that
      // reassigns its own name is judged by what the name holds after the call.
      if (const Value* f = FunctionLookup(name)) Apply(f, OperationIsConditional(i));
    }
    Flags flags = Lookup(name);
    // A member such as `a.require` does not take the flags of the variable require. The exception
    // is `module.require` while module still holds the module object.
    if (IsProperty(i)) {
      if (!IsModuleRequire(i) || !(Lookup("module") & 8)) return;
      flags = 2;
    }
    if (flags & 2) {
      if (auto s = LoaderCallArgument(i)) Record(*s);
    }
  }

  // Held by reference, so the token list must outlive this object.
  const TokenList& t_;
  int n_;
  std::map<std::string, Flags> imported_;
  std::set<int> simple_;
  // Keyed by the declaration keyword, whereas simple_ holds the index of each name, bodies_ the
  // opening brace and invoked_ the closing one.
  std::map<int, std::map<std::string, Flags>> destructured_;
  std::map<int, std::vector<std::string>> bodies_;
  std::map<int, std::pair<std::string, const Value*>> named_;
  std::map<int, const Value*> assigned_;
  std::map<int, std::pair<const Value*, bool>> invoked_;
  std::map<int, std::map<std::string, const Value*>> declarations_by_scope_;
  std::map<int, std::map<std::string, const Value*>> static_;
  std::map<int, int> parents_;
  // Values and calls are pointed to from many tables and from each other. A deque keeps those
  // pointers valid as elements are added at the end, which a vector would not.
  std::deque<Value> value_store_;
  std::deque<Call> call_store_;
  // Pushed and popped together with levels_, so both have the same depth. The first entry of each
  // is the module scope and is not popped, even on a stray closing brace.
  std::vector<Scope> scopes_;
  std::vector<std::map<std::string, const Value*>> levels_;
  Result out_;
};

// The fast walk without its budget, so that only the rules decide.
constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 62;

// Returns the first difference found, or an empty string when both walks agree. An empty string
// also comes back when the scan fails, so a caller that counts comparisons must check that itself.
std::string Differs(std::string_view src) {
  ScanResult scan = Scan(src);
  if (scan.failed) return {};
  Result want = Literal(scan.tokens).Run();
  ModuleLoads got = WalkModuleTokens(scan.tokens, kUnlimited);
  if (got.needs_sdk != want.needs) return want.needs ? "literal needs the SDK, fast does not" : "fast needs the SDK, literal does not";
  if (got.local_specifiers != want.local) return "local specifiers differ";
  if (got.loads != want.loads) return "loads differ";
  return {};
}

bool Full() {
  const char* f = std::getenv("VELMOR_JS_CORPUS_FULL");
  return f && std::string_view(f) == "1";
}

// Random modules: statements built from the shapes the rules look for
// (declarations, assignments under conditions, functions, invoked bodies,
// loads), then a few tokens dropped, repeated or thrown in, so that broken
// shapes meet the rules too.
class StreamMaker {
 public:
  // The seed fixes the whole stream. The output of mt19937 is set by the standard, and Pick
  // reduces it with a plain remainder because the standard distributions may differ between
  // libraries, so a failing module comes back on each run.
  explicit StreamMaker(std::uint32_t seed) : rng_(seed) {}

  std::string Module() {
    std::vector<std::string> tokens;
    int statements = 1 + Pick(12);
    for (int i = 0; i < statements; ++i) Statement(tokens, 0);
    std::string src;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Out of 100 rolls, 0 to 2 drop the token, 3 and 4 write it twice with a random token
      // between, 5 to 7 put a random token before it, and the other 92 leave it as it is.
      int roll = Pick(100);
      if (roll < 3) continue;
      if (roll < 5) src += tokens[i] + " ";
      if (roll < 8) src += std::string(Any()) + " ";
      src += tokens[i] + " ";
    }
    return src;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  template <std::size_t N>
  std::string_view From(const std::string_view (&list)[N]) {
    return list[Pick(static_cast<int>(N))];
  }
  std::string_view Name() {
    // Three names are listed twice to make them more frequent, so that declarations, assignments
    // and calls often meet on the same name.
    static constexpr std::string_view kNames[] = {"require", "r", "f", "g", "r", "f", "g", "module", "createRequire"};
    return From(kNames);
  }
  std::string_view Specifier() {
    static constexpr std::string_view kSpecs[] = {"'@ferrowick/sdk'", "'./a'", "'../b'", "'module'", "'x'"};
    return From(kSpecs);
  }
  std::string_view Any() {
    static constexpr std::string_view kAny[] = {
        "require", "module", ".", "f", "r", "function", "let", "var", "if", "else", "import", "export", "from",
        "as", "=", "(", ")", "{", "}", ";", ",", "?", "&", "|", ">", "'./a'", "`${", "`", "call", "bind"};
    return From(kAny);
  }
  // Splits at spaces so that each piece is a separate entry which Module can drop or repeat. Empty
  // pieces are skipped, so an empty condition adds nothing.
  void Add(std::vector<std::string>& out, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t space = text.find(' ', start);
      if (space == std::string_view::npos) space = text.size();
      if (space > start) out.emplace_back(text.substr(start, space - start));
      start = space + 1;
    }
  }
  void Body(std::vector<std::string>& out, int depth) {
    Add(out, "{");
    // A wrapper body holds a module's worth of statements, as bundles do.
    int statements = depth > 2 ? 0 : Pick(depth == 0 ? 10 : 4);
    // The depth limit ends the recursion between Statement and Body: bodies at depth 0 get up to 9
    // statements, at depths 1 and 2 up to 3, and at depth 3 none.
    for (int i = 0; i < statements; ++i) Statement(out, depth + 1);
    Add(out, "}");
  }
  void Value(std::vector<std::string>& out, int depth) {
    switch (Pick(9)) {
      case 0: Add(out, "module . require"); break;
      case 1: Add(out, "createRequire ( x )"); break;
      case 2:
        Add(out, "function ( ) ");
        Body(out, depth);
        break;
      case 3:
        Add(out, "( ) =>");
        Body(out, depth);
        break;
      case 4: Add(out, "other"); break;
      default: Add(out, Name());
    }
  }
  void Statement(std::vector<std::string>& out, int depth) {
    static constexpr std::string_view kConditions[] = {"", "", "if ( c )", "c &&", "c ||", "c ?", "while ( c )",
                                                       "else", "for ( ; ; )"};
    static constexpr std::string_view kDeclare[] = {"let", "const", "var"};
    switch (Pick(14)) {
      case 0:
      case 1:
        Add(out, From(kDeclare));
        Add(out, Name());
        Add(out, "=");
        Value(out, depth);
        Add(out, ";");
        break;
      case 2:
      case 3:
        Add(out, From(kConditions));
        Add(out, Name());
        Add(out, "=");
        Value(out, depth);
        Add(out, ";");
        break;
      case 4:
        Add(out, "function");
        Add(out, Name());
        // The second form makes require a parameter, so that inside the body it is plain and hides
        // the loader.
        Add(out, Pick(2) ? "( )" : "( require , m )");
        Body(out, depth);
        break;
      case 5:
      case 6:
        Add(out, From(kConditions));
        Add(out, Name());
        Add(out, Pick(3) ? "(" : ". call ( this ,");
        Add(out, Specifier());
        Add(out, ") ;");
        break;
      case 7:
        Add(out, "( function ( ) ");
        Body(out, depth);
        // Both endings are generated because the rules differ on them: `( )` marks the body as
        // invoked, `( 1 )` does not.
        Add(out, Pick(2) ? ") ( ) ;" : ") ( 1 ) ;");
        break;
      case 8:
        Add(out, "if ( c ) ");
        Body(out, depth);
        Add(out, "else ");
        Body(out, depth);
        break;
      case 9: Add(out, "const { createRequire : r , other } = require ( 'module' ) ;"); break;
      case 10: Add(out, Pick(2) ? "import { createRequire as f } from 'node:module' ;" : "import r from './r' ;"); break;
      case 11:
        Add(out, "export { a } from");
        Add(out, Specifier());
        break;
      case 12:
        Add(out, "module . require (");
        Add(out, Specifier());
        Add(out, ") ;");
        break;
      default: Body(out, depth);
    }
  }

  std::mt19937 rng_;
};

// Under AddressSanitizer (where CI runs this package's tests) the literal
// reading's maps cost ten times as much: the short form is shorter there.
#ifdef __SANITIZE_ADDRESS__
constexpr int kShortStreams = 5000;
#else
constexpr int kShortStreams = 20000;
#endif

TEST(LiteralWalkTest, AgreesOnRandomTokenStreams) {
  StreamMaker maker(20261216);
  int streams = Full() ? 1000000 : kShortStreams;
  int compared = 0;
  for (int s = 0; s < streams; ++s) {
    std::string src = maker.Module();
    // Checked here as well as in Differs, so that modules that do not scan are left out of the
    // count.
    if (Scan(src).failed) continue;
    ++compared;
    std::string why = Differs(src);
    ASSERT_TRUE(why.empty()) << why << ": " << src;
  }
  // Guards against a test that passes while comparing little: more than half of the streams must
  // have scanned.
  EXPECT_GT(compared, streams / 2);
}

// The cases the rules were written around, each read both ways.
TEST(LiteralWalkTest, AgreesOnTheRuleCases) {
  // These check agreement and not a fixed answer. In the first case r goes from 2 to 2 | 1 = 3 and
  // the load is found. In the third f is not called, so r stays plain and nothing is loaded.
  const char* cases[] = {
      "let r = require; if (cond) r = other; r('@ferrowick/sdk')",
      "let h; function f() { g(); } function g() { h = require; } f(); h('@ferrowick/sdk')",
      "let r = other; function f() { r = require; } r('@ferrowick/sdk')",
      "function f() { late = require; } let late; late('@ferrowick/sdk')",
      "let g; (function () { g = require; })(); g('@ferrowick/sdk')",
      "const { createRequire } = require('module'); const req = createRequire(import.meta.url); req('./x')",
      "let f = () => { a = require }; if (c) f = function () { b = require }; f(); a('./a'); b('./b')",
      "function o() { let f = function () { q = require }; if (c) f = g; f() } o(); q('./q')",
      "x && (y = require); y('./y'); export { a } from './e' ; import z from './z'",
      "function p1() { a = b } function p2() { b = c } function p3() { c = require } function s() { p1(); p2(); p3() }"
      " function t() { s(); s() } function u() { t(); t() } u(); a('./a'); b('./b')",
  };
  for (const char* c : cases) EXPECT_EQ(Differs(c), "") << c;
}

TEST(LiteralWalkTest, AgreesOnTheCorpus) {
  std::string dir;
  // An empty variable is treated like an unset one. The fallback is the user's cache directory,
  // from XDG_CACHE_HOME or else .cache under HOME.
  if (const char* d = std::getenv("VELMOR_JS_CORPUS"); d && *d) {
    dir = d;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    dir = (cache && *cache ? std::string(cache) : std::string(home ? home : "") + "/.cache") + "/velmor/js-corpus";
  }
  namespace fs = std::filesystem;
  if (!fs::exists(dir + "/.installed")) GTEST_SKIP() << "JavaScript corpus missing: run scripts/js-corpus";
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/node_modules")) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".js" || ext == ".mjs" || ext == ".cjs")) files.push_back(e.path().string());
  }
  // Directory iteration has no set order; sorting makes every eighth file the same selection on
  // each run over the same corpus.
  std::sort(files.begin(), files.end());
  // The literal reading is quadratic and copies every binding per body:
  // the short form takes every eighth small module.
  std::size_t max_bytes = Full() ? 4 << 20 : 64 << 10;
  std::size_t step = Full() ? 1 : 8;
  int compared = 0;
  for (std::size_t i = 0; i < files.size(); i += step) {
    auto src = base::ReadFileBounded(files[i], max_bytes);
    // A module for which the bounded read gives nothing is passed over and not counted.
    if (!src) continue;
    ++compared;
    EXPECT_EQ(Differs(*src), "") << files[i];
  }
  std::cout << "literal walk: " << compared << " corpus modules compared\n";
}

}  // namespace literal_walk_test
}  // namespace velmor::jsimports
