/*
 * Turns a module's tokens into tables of what its names are bound to and what its functions do.
 * BuildModuleTables runs the passes in order: imports and declarations first, then function bodies
 * with their parameters, then the outside assignments and calls of each body. StaticValues finally
 * follows which function a name holds in each scope and ties calls to those functions. Scopes are
 * keyed by the token index of their opening brace, with kModuleScope for the module itself. The
 * longer scans draw on one shared step budget, and once it is spent they stop and leave the tables
 * partial.
 */
#include "jsimports/functions.h"

#include <algorithm>

namespace velmor::jsimports {

namespace functions {

// Accepts an index before the first or past the last token and answers false, so callers can probe
// neighbours without a bounds check.
bool IsOpening(const Rules& r, std::int32_t i) {
  char c = i >= 0 && i < r.size() ? r.Punct(i) : '\0';
  return c == '(' || c == '[' || c == '{';
}
bool IsClosing(const Rules& r, std::int32_t i) {
  char c = i >= 0 && i < r.size() ? r.Punct(i) : '\0';
  return c == ')' || c == ']' || c == '}';
}
bool IsDeclarationKeyword(const Rules& r, std::int32_t i) {
  return r.Ident(i, Word::kConst) || r.Ident(i, Word::kLet) || r.Ident(i, Word::kVar);
}

// Handles import statements with a from clause. In import a, {b as c} from "m" the names bound are
// a and c; j then jumps to c so that the alias is not read again as a name of its own.
void ImportedBindings(const Rules& r, ModuleTables& out) {
  for (std::int32_t i = 0; i + 1 < r.size(); ++i) {
    if (!r.Ident(i, Word::kImport) || r.FollowsPeriod(i)) continue;
    // import(...) and import "x" bind no names.
    if (r.P(i + 1, '(') || r.tokens().IsStringLike(static_cast<std::size_t>(i + 1))) continue;
    std::int32_t from = 0;
    auto specifier = r.StaticFromSpecifier(i + 1, &from);
    if (!specifier || specifier->ambiguous) continue;
    bool loader = specifier->text == "node:module" || specifier->text == "module";
    for (std::int32_t j = i + 1; j < from; ++j) {
      // Skipping "as" lets "* as ns" reach ns, which is then bound like a default import.
      if (!r.Ident(j) || r.Ident(j, Word::kAs)) continue;
      std::string_view written = r.Text(j);
      std::int32_t bound = j;
      if (r.Ident(j + 1, Word::kAs) && j + 2 < from && r.Ident(j + 2)) bound = j + 2;
      // The flag depends on the exported name, not the local one: createRequire as cr from
      // "module" marks cr, while x as createRequire stays plain.
      out.imported[r.Sym(bound)] = loader && written == "createRequire" ? kCreateRequire : kPlain;
      j = bound;
    }
  }
}

// Each declaration keyword starts a scan to the next ";" at its depth,
// which in code without semicolons runs to the end of the module. A scan
// that reaches an index at depth 0 in a state an earlier scan had there
// would only record what that one recorded, so it stops.
void SimpleDeclarations(const Rules& r, ModuleTables& out) {
  std::size_t n = static_cast<std::size_t>(r.size());
  out.simple_declaration.assign(n, false);
  // One set for each state, because an index reached while a name is expected records something
  // that the same index reached inside an initializer does not.
  std::vector<bool> seen_expecting(n, false);
  std::vector<bool> seen_waiting(n, false);
  for (std::int32_t k = 0; k < r.size(); ++k) {
    if (!IsDeclarationKeyword(r, k)) continue;
    std::int32_t depth = 0;
    // True while the next identifier at depth 0 is a declared name. In let a = f(b), c; this marks
    // a, passes over f and the nested b, and the comma turns it on again for c.
    bool expect = true;
    for (std::int32_t i = k + 1; i < r.size(); ++i) {
      if (!r.budget().Spend()) return;
      if (depth == 0) {
        std::vector<bool>& seen = expect ? seen_expecting : seen_waiting;
        if (seen[static_cast<std::size_t>(i)]) break;
        seen[static_cast<std::size_t>(i)] = true;
        if (r.P(i, ';')) break;
      }
      if (IsOpening(r, i)) {
        // A pattern stands where the name would be. Object patterns are left to
        // DestructuredDeclarations.
        if (depth == 0 && expect) expect = false;
        ++depth;
      } else if (IsClosing(r, i)) {
        // A closer with no opener in this scan leaves the depth at 0 and does not end the scan.
        if (depth > 0) --depth;
      } else if (depth == 0 && r.P(i, ',')) {
        expect = true;
      } else if (depth == 0 && expect && r.Ident(i)) {
        out.simple_declaration[static_cast<std::size_t>(i)] = true;
        expect = false;
      }
    }
  }
}

// Takes object patterns that directly follow the keyword and files their names under the keyword's
// index. The specifier is passed on when the right side is a plain require call with a fixed
// argument, so const {createRequire: cr} = require("module") marks cr; otherwise source stays
// empty and the names are plain.
void DestructuredDeclarations(const Rules& r, ModuleTables& out) {
  for (std::int32_t k = 0; k + 1 < r.size(); ++k) {
    if (!IsDeclarationKeyword(r, k) || !r.P(k + 1, '{')) continue;
    std::int32_t close = r.Match(k + 1);
    if (close == kNoMatch) continue;
    std::string source;
    if (r.P(close + 1, '=') && close + 2 < r.size() && r.Ident(close + 2, Word::kRequire) && !r.FollowsPeriod(close + 2)) {
      auto arg = r.LoaderCallArgument(close + 2);
      if (arg && !arg->ambiguous) source = arg->text;
    }
    out.destructured[k] = DestructuredObjectBindings(r, k + 2, close, source);
  }
}

// The names a parameter list binds.
std::vector<Symbol> ParameterNames(const Rules& r, std::int32_t begin, std::int32_t end) {
  std::vector<Symbol> names;
  for (std::int32_t i = begin; i < end; ++i) {
    if (!r.budget().Spend()) break;
    // An object pattern goes through DestructuredObjectBindings; an array pattern contributes
    // every identifier between its brackets. The array loop does not spend as it goes, so its
    // length is charged afterwards.
    if (r.P(i, '{') || r.P(i, '[')) {
      std::int32_t close = r.Match(i);
      if (close == kNoMatch) break;
      if (r.P(i, '{')) {
        for (auto& [name, flags] : DestructuredObjectBindings(r, i + 1, close, "")) names.push_back(name);
      } else {
        for (std::int32_t j = i + 1; j < close; ++j) {
          if (r.Ident(j)) names.push_back(r.Sym(j));
        }
        r.budget().Spend(static_cast<std::uint64_t>(close - i));
      }
      i = close;
    } else if (r.Ident(i)) {
      // The rest of the parameter, such as a default value, is skipped up to the next comma: x =
      // 1, ...rest gives x and rest.
      names.push_back(r.Sym(i));
      while (i + 1 < end && !r.P(i + 1, ',')) ++i;
    }
  }
  return names;
}

// Finds the braces that open function bodies and maps each to its parameter names. The first pass
// takes the function keyword, the second takes arrows and then name(...) { for methods. A
// generator function* g(a) { has "*" after the keyword, so the first pass leaves it and the second
// finds it by its name.
void FunctionBodies(const Rules& r, ModuleTables& out) {
  for (std::int32_t k = 0; k < r.size(); ++k) {
    if (!r.Ident(k, Word::kFunction)) continue;
    std::int32_t open = r.Ident(k + 1) ? k + 2 : k + 1;
    if (!r.P(open, '(')) continue;
    std::int32_t close = r.Match(open);
    if (close == kNoMatch || !r.P(close + 1, '{')) continue;
    out.body_parameters[close + 1] = ParameterNames(r, open + 1, close);
  }
  for (std::int32_t b = 0; b < r.size(); ++b) {
    if (!r.P(b, '{') || out.body_parameters.contains(b)) continue;
    // An arrow is read as the two tokens "=" and ">". The block belongs to the arrow whether or
    // not its parameters could be read, hence the continue outside both branches.
    if (b >= 3 && r.P(b - 2, '=') && r.P(b - 1, '>')) {
      if (r.P(b - 3, ')')) {
        std::int32_t open = r.Match(b - 3);
        if (open != kNoMatch) out.body_parameters[b] = ParameterNames(r, open + 1, b - 3);
      } else if (r.Ident(b - 3)) {
        out.body_parameters[b] = {r.Sym(b - 3)};
      }
      continue;
    }
    if (!r.P(b - 1, ')')) continue;
    std::int32_t open = r.Match(b - 1);
    if (open == kNoMatch || open < 1 || !r.Ident(open - 1)) continue;
    Symbol w = r.Sym(open - 1);
    // if (...) { and the other statements here have the same shape as a method but open plain
    // blocks.
    if (w == Symbol(Word::kIf) || w == Symbol(Word::kFor) || w == Symbol(Word::kWith) || w == Symbol(Word::kWhile) ||
        w == Symbol(Word::kSwitch)) {
      continue;
    }
    out.body_parameters[b] = ParameterNames(r, open + 1, b - 1);
  }
  out.body.assign(static_cast<std::size_t>(r.size()), false);
  for (const auto& [b, params] : out.body_parameters) out.body[static_cast<std::size_t>(b)] = true;
}

// Where each name is declared inside the module, in token order, so that
// "declared inside this body" is a search instead of a set per body.
class DeclarationIndex {
 public:
  // Tokens are visited in ascending order, which leaves each name's list sorted as the binary
  // search in DeclaredWithin needs. Destructured names are filed at their keyword.
  DeclarationIndex(const Rules& r, const ModuleTables& t) : at_(r.symbol_count()) {
    for (std::int32_t i = 0; i < r.size(); ++i) {
      if (t.simple_declaration[static_cast<std::size_t>(i)]) at_[static_cast<std::size_t>(r.Sym(i))].push_back(i);
      if (const NameFlags* d = t.Destructured(r, i)) {
        for (const auto& [name, flags] : *d) at_[static_cast<std::size_t>(name)].push_back(i);
      }
    }
  }
  // Looks for the first declaration after open and tests that it comes before close. With
  // declarations at 4 and 30, the body 10 to 40 finds 30 and answers true; the body 10 to 20 also
  // finds 30 and answers false. Nested functions inside the range count as well.
  bool DeclaredWithin(Symbol name, std::int32_t open, std::int32_t close) const {
    const std::vector<std::int32_t>& at = at_[static_cast<std::size_t>(name)];
    auto p = std::upper_bound(at.begin(), at.end(), open);
    return p != at.end() && *p < close;
  }

 private:
  std::vector<std::vector<std::int32_t>> at_;  // by name
};

// params points into ModuleTables::body_parameters, so that entry has to stay in place while a
// Body is used.
struct Body {
  std::int32_t open;
  std::int32_t close;
  const std::vector<Symbol>* params;
};

class FunctionBuilder {
 public:
  FunctionBuilder(const Rules& r, ModuleTables& t, const DeclarationIndex& decl) : r_(r), t_(t), decl_(decl) {}

  // Walks one body and records its assignments to names it does not own and its calls by plain
  // name. conditional_blocks and keys grow and shrink together with the inner blocks; keys also
  // holds the body's own brace at the bottom, which is never popped.
  FunctionValue& Build(const Body& b) {
    FunctionValue& v = t_.NewValue();
    std::vector<bool> conditional_blocks;
    std::size_t conditional_count = 0;
    std::vector<std::int32_t> keys{b.open};
    for (std::int32_t j = b.open + 1; j < b.close; ++j) {
      if (!r_.budget().Spend()) break;
      if (r_.P(j, '{')) {
        std::int32_t end = r_.Match(j);
        // A nested function's work is not done when this body runs. It is jumped over with its
        // closing brace, so that brace does not pop the stacks, and it gets its own Build.
        if (t_.IsBody(j) && end != kNoMatch) {
          j = end;
          continue;
        }
        bool c = r_.BlockIsConditional(j);
        conditional_blocks.push_back(c);
        conditional_count += c;
        keys.push_back(j);
        continue;
      }
      if (r_.P(j, '}')) {
        if (!conditional_blocks.empty()) {
          conditional_count -= conditional_blocks.back();
          conditional_blocks.pop_back();
        }
        if (keys.size() > 1) keys.pop_back();
        continue;
      }
      if (!r_.Ident(j)) continue;
      Symbol name = r_.Sym(j);
      if (r_.AssignedAt(j) && !Own(name, b) && !t_.simple_declaration[static_cast<std::size_t>(j)]) {
        BindingEffect e = EffectBinding(j + 2, b);
        e.name = name;
        // Conditional when any enclosing block within this body is, which the running count tells
        // without a search, or when the operation itself is.
        e.conditional = conditional_count > 0 || r_.OperationIsConditional(j);
        v.effects.push_back(std::move(e));
      }
      if (!r_.FollowsPeriod(j) && r_.InvocationAt(j) && !r_.Ident(j - 1, Word::kFunction)) {
        // The value keeps a pointer to this entry and ResolveCalls fills the entry in later, so
        // the container behind t_.calls must not move its elements as it grows.
        FunctionCall& c = t_.calls.emplace_back();
        c.name = name;
        c.scope = keys.back();
        v.calls.push_back(&c);
      }
    }
    return v;
  }

 private:
  bool Own(Symbol name, const Body& b) const {
    return std::find(b.params->begin(), b.params->end(), name) != b.params->end() ||
           decl_.DeclaredWithin(name, b.open, b.close);
  }

  // Classifies the right side starting at token k. require, module.require and a call of an
  // imported createRequire give kRequire, unless the body has its own binding of that name.
  // Another plain name is kept as source, and anything that does not begin with an identifier
  // leaves the effect at its defaults.
  BindingEffect EffectBinding(std::int32_t k, const Body& b) const {
    BindingEffect e;
    if (!r_.Ident(k)) return e;
    Symbol name = r_.Sym(k);
    bool own = Own(name, b);
    if (name == r_.require_symbol() && !own && !r_.FollowsPeriod(k)) {
      e.binding = kRequire;
    } else if (r_.IsModuleRequire(k + 2) && !Own(r_.module_symbol(), b)) {
      e.binding = kRequire;
    } else if (auto imp = t_.imported.find(name);
               imp != t_.imported.end() && (imp->second & kCreateRequire) && !own && r_.P(k + 1, '(')) {
      e.binding = kRequire;
    } else if (!own && !r_.FollowsPeriod(k)) {
      e.source = name;
    }
    return e;
  }

  const Rules& r_;
  ModuleTables& t_;
  const DeclarationIndex& decl_;
};

// name = (…) => {, name = x => {, name = function (…) {: the name's index.
std::int32_t AssignedFunctionAt(const Rules& r, std::int32_t b) {
  // In f = (a) => { the body is token 7 and ")" token 4, whose match is 2; "=" is at 1 and f at 0,
  // so the answer is 0.
  if (b >= 3 && r.P(b - 2, '=') && r.P(b - 1, '>')) {
    std::int32_t p = b - 3;
    if (r.P(p, ')')) {
      p = r.Match(p);
      if (p == kNoMatch) return kNoMatch;
    }
    if (p >= 2 && r.Ident(p - 2) && r.P(p - 1, '=')) return p - 2;
    return kNoMatch;
  }
  if (!r.P(b - 1, ')')) return kNoMatch;
  std::int32_t open = r.Match(b - 1);
  if (open == kNoMatch || open < 3) return kNoMatch;
  if (r.Ident(open - 1, Word::kFunction) && r.P(open - 2, '=') && r.Ident(open - 3)) return open - 3;
  return kNoMatch;
}

struct NamedFunction {
  Symbol name;
  const FunctionValue* value;
};

void FunctionMetadata(const Rules& r, ModuleTables& t, std::unordered_map<std::int32_t, NamedFunction>& named) {
  std::vector<Body> bodies;
  for (const auto& [open, params] : t.body_parameters) {
    std::int32_t close = r.Match(open);
    if (close != kNoMatch) bodies.push_back(Body{open, close, &params});
  }
  // Building in source order means that when the budget runs out, it is the later bodies that go
  // without a value.
  std::sort(bodies.begin(), bodies.end(), [](const Body& a, const Body& b) { return a.open < b.open; });
  DeclarationIndex decl(r, t);
  FunctionBuilder builder(r, t, decl);
  for (const Body& b : bodies) {
    if (r.budget().spent()) return;
    const FunctionValue& v = builder.Build(b);
    // A function with a name before its parentheses is filed under its keyword, where
    // BuildModuleTables looks it up. Other bodies are filed under the name they are assigned to,
    // if there is one.
    std::int32_t open = r.P(b.open - 1, ')') ? r.Match(b.open - 1) : kNoMatch;
    if (open != kNoMatch && open >= 2 && r.Ident(open - 2, Word::kFunction) && r.Ident(open - 1)) {
      named[open - 2] = NamedFunction{r.Sym(open - 1), &v};
    } else if (std::int32_t at = AssignedFunctionAt(r, b.open); at != kNoMatch) {
      t.assigned_function[at] = &v;
    }
    // Recognizes a body called on the spot with no arguments. Skipping the closing parentheses
    // covers (function () {})(), while the bare form (function () {}()) needs no skip.
    std::int32_t after = b.close + 1;
    while (r.P(after, ')')) ++after;
    if (r.P(after, '(') && r.P(after + 1, ')')) {
      t.invoked[b.close] = InvokedBody{&v, r.OperationIsConditional(b.open)};
    }
  }
}

class StaticValues {
 public:
  // values_ is a copy of the declarations by scope, so a function declaration is visible before
  // its place in the text, and later assignments do not change the table. Walk has to run before
  // ResolveCalls, which uses the parents and final values it leaves.
  StaticValues(const Rules& r, ModuleTables& t)
      : r_(r), t_(t), values_(t.declarations_by_scope), parents_(static_cast<std::size_t>(r.size()), kModuleScope) {}

  void Walk() {
    std::vector<std::int32_t> stack{kModuleScope};
    for (std::int32_t i = 0; i < r_.size(); ++i) {
      if (r_.budget().spent()) return;
      if (r_.P(i, '{')) {
        parents_[static_cast<std::size_t>(i)] = stack.back();
        stack.push_back(i);
        if (const std::vector<Symbol>* params = t_.Parameters(i)) {
          // A null value still is a binding: it says that the name belongs to this scope with no
          // known function, and so hides an outer function of the same name.
          for (Symbol p : *params) values_[i][p] = nullptr;
        }
        continue;
      }
      if (r_.P(i, '}')) {
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      if (!r_.Ident(i)) continue;
      if (const NameFlags* d = t_.Destructured(r_, i)) {
        for (const auto& [name, flags] : *d) values_[stack.back()][name] = nullptr;
      }
      Symbol name = r_.Sym(i);
      if (t_.simple_declaration[static_cast<std::size_t>(i)]) {
        values_[stack.back()][name] = RightValue(i, stack);
      } else if (!r_.FollowsPeriod(i) && r_.AssignedAt(i)) {
        Assign(i, name, stack);
      }
    }
  }

  // Climbs from the brace around each call to the nearest scope that binds the name, using the
  // values held at the end of Walk. A name bound in the module scope, or nowhere, stays
  // unresolved. resolved with a null value means a local binding whose function is not known.
  void ResolveCalls() {
    for (FunctionCall& c : t_.calls) {
      std::int32_t k = c.scope;
      while (k != kAboveModule) {
        if (!r_.budget().Spend()) return;
        auto scope = values_.find(k);
        if (scope != values_.end()) {
          auto v = scope->second.find(c.name);
          if (v != scope->second.end()) {
            if (k != kModuleScope) {
              c.resolved = true;
              c.value = v->second;
            }
            break;
          }
        }
        k = k == kModuleScope ? kAboveModule : parents_[static_cast<std::size_t>(k)];
      }
    }
  }

 private:
  // The value is a function written in place, or whatever the name after "=" holds in the nearest
  // scope that binds it. Finding a null there ends the search, because the inner binding hides the
  // outer ones.
  const FunctionValue* RightValue(std::int32_t i, const std::vector<std::int32_t>& stack) {
    if (auto a = t_.assigned_function.find(i); a != t_.assigned_function.end()) return a->second;
    if (!r_.AssignedAt(i) || !r_.Ident(i + 2)) return nullptr;
    Symbol source = r_.Sym(i + 2);
    for (auto k = stack.rbegin(); k != stack.rend(); ++k) {
      if (!r_.budget().Spend()) return nullptr;
      auto scope = values_.find(*k);
      if (scope == values_.end()) continue;
      auto v = scope->second.find(source);
      if (v != scope->second.end()) return v->second;
    }
    return nullptr;
  }

  void Assign(std::int32_t i, Symbol name, const std::vector<std::int32_t>& stack) {
    const FunctionValue* value = RightValue(i, stack);
    bool conditional = r_.OperationIsConditional(i);
    for (auto k = stack.rbegin(); k != stack.rend(); ++k) {
      if (!r_.budget().Spend()) return;
      auto scope = values_.find(*k);
      if (scope != values_.end()) {
        auto v = scope->second.find(name);
        if (v != scope->second.end()) {
          // After a conditional assignment either function may be held, so two different ones are
          // merged, and an unknown new value leaves the old one. An unconditional assignment, or
          // one over an unknown value, replaces.
          if (conditional && v->second != nullptr) {
            if (value != nullptr && value != v->second) v->second = Merge(*v->second, *value);
          } else {
            v->second = value;
          }
          return;
        }
      }
      // The search ends at the enclosing function's brace, after its own scope was tried.
      // Assignments to names further out take place when the function runs; FunctionBuilder::Build
      // records them as effects.
      if (t_.IsBody(*k)) return;
    }
  }

  const FunctionValue* Merge(const FunctionValue& a, const FunctionValue& b) {
    // Past the budget the answer is yes whatever is held: no copy.
    if (!r_.budget().SpendCopies(a.effects.size() + b.effects.size() + a.calls.size() + b.calls.size())) return &a;
    // A fresh value, because other names may still hold a or b.
    FunctionValue& m = t_.NewValue();
    m.effects = a.effects;
    m.calls = a.calls;
    m.effects.insert(m.effects.end(), b.effects.begin(), b.effects.end());
    m.calls.insert(m.calls.end(), b.calls.begin(), b.calls.end());
    return &m;
  }

  const Rules& r_;
  ModuleTables& t_;
  std::unordered_map<std::int32_t, FunctionScope> values_;
  std::vector<std::int32_t> parents_;  // by brace index
};

}  // namespace functions

using namespace functions;

// Reads the tokens between the braces, which begin and end leave out. {a, b: c, d = 1} gives a, c
// and d: a renamed key binds the name after the colon, and the rest up to the next comma is
// skipped. In {[k]: v} the computed key is at depth 1, so k is passed over and v recorded.
NameFlags DestructuredObjectBindings(const Rules& r, std::int32_t begin, std::int32_t end, std::string_view source) {
  NameFlags out;
  bool loader = source == "node:module" || source == "module";
  std::int32_t depth = 0;
  for (std::int32_t i = begin; i < end; ++i) {
    if (!r.budget().Spend()) break;
    if (IsOpening(r, i)) {
      ++depth;
      continue;
    }
    if (IsClosing(r, i)) {
      if (depth > 0) --depth;
      continue;
    }
    if (depth != 0 || !r.Ident(i)) continue;
    std::string_view key = r.Text(i);
    std::int32_t bound = i;
    if (r.P(i + 1, ':') && i + 2 < end && r.Ident(i + 2)) bound = i + 2;
    // The key decides the flag and the local name receives it, as with renamed imports.
    out.emplace_back(r.Sym(bound), loader && key == "createRequire" ? kCreateRequire : kPlain);
    i = bound;
    while (i + 1 < end && !r.P(i + 1, ',')) {
      if (!r.budget().Spend()) break;
      ++i;
    }
  }
  return out;
}

void BuildModuleTables(const Rules& r, ModuleTables& t) {
  ImportedBindings(r, t);
  SimpleDeclarations(r, t);
  DestructuredDeclarations(r, t);
  FunctionBodies(r, t);
  std::unordered_map<std::int32_t, NamedFunction> named;
  FunctionMetadata(r, t, named);
  // Files named functions under the innermost open brace. This has to be finished before
  // StaticValues is constructed, as that copies the table; a later function of the same name in
  // the same scope replaces the earlier one.
  std::vector<std::int32_t> stack{kModuleScope};
  for (std::int32_t i = 0; i < r.size(); ++i) {
    if (r.P(i, '{')) {
      stack.push_back(i);
    } else if (r.P(i, '}')) {
      if (stack.size() > 1) stack.pop_back();
    } else if (r.Ident(i, Word::kFunction)) {
      // Named functions are keyed by their keyword.
      if (auto n = named.find(i); n != named.end()) {
        t.declarations_by_scope[stack.back()][n->second.name] = n->second.value;
      }
    }
  }
  StaticValues values(r, t);
  values.Walk();
  values.ResolveCalls();
}

}  // namespace velmor::jsimports
