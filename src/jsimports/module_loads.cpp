#include "jsimports/module_loads.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "jsimports/functions.h"
#include "jsimports/rules.h"

namespace velmor::jsimports {

namespace module_loads {

// Per name, its entries in the open scopes that hold it, innermost last;
// per scope, the names it holds, so that closing it drops exactly those.
// A lookup reads one entry instead of asking every scope; the trackers
// charge the budget the scopes such a search would have asked.
template <class Value>
class ScopedNames {
 public:
  struct Entry {
    std::size_t scope;
    Value value;
  };

  explicit ScopedNames(std::size_t names) : entries_(names) {}

  std::size_t depth() const { return depth_; }
  void Open() {
    if (depth_ == scopes_.size()) scopes_.emplace_back();
    scopes_[depth_++].clear();
  }
  void Close() {
    for (Symbol name : scopes_[--depth_]) entries_[static_cast<std::size_t>(name)].pop_back();
  }
  // The entry of the innermost scope that holds the name, or nullptr.
  Entry* Innermost(Symbol name) {
    std::vector<Entry>& e = entries_[static_cast<std::size_t>(name)];
    return e.empty() ? nullptr : &e.back();
  }
  // The name's value in that scope, added by make() where it has none.
  template <class Make>
  Value& At(std::size_t scope, Symbol name, Make&& make) {
    std::vector<Entry>& e = entries_[static_cast<std::size_t>(name)];
    auto at = e.end();
    while (at != e.begin() && std::prev(at)->scope > scope) --at;
    if (at != e.begin() && std::prev(at)->scope == scope) return std::prev(at)->value;
    scopes_[scope].push_back(name);
    return e.insert(at, Entry{scope, make()})->value;
  }

 private:
  std::vector<std::vector<Entry>> entries_;  // by name
  std::vector<std::vector<Symbol>> scopes_;  // the first depth_ are open; the rest keep their memory
  std::size_t depth_ = 0;
};

// Names and their flags per block. A function body sees the bindings
// visible where it opens as its own copy: instead of copying them, its
// scope is a barrier that records when it opened, and an entry older than
// the innermost barrier passed on the way out belongs to that barrier's
// copy. Entries outside a body cannot change while the body is open
// (every write from inside lands in the body's copy), so the copy's
// values are the entries themselves until the body writes its own.
class BindingTracker {
 public:
  BindingTracker(const Rules& r, const std::unordered_map<Symbol, BindingFlags>& imported, Budget& budget)
      : budget_(budget), names_(r.symbol_count()) {
    names_.Open();
    scopes_.emplace_back();
    conditional_upto_.push_back(0);
    Set(0, r.require_symbol(), kRequire);
    Set(0, r.module_symbol(), kModuleObject);
    for (const auto& [name, flags] : imported) Set(0, name, flags);
  }

  void Push(bool conditional, const std::vector<Symbol>* params) {
    names_.Open();
    Scope& s = scopes_.emplace_back();
    s.conditional = conditional;
    if (params) {
      s.barrier = true;
      s.opened = clock_++;
      barriers_.push_back(names_.depth() - 1);
      for (Symbol p : *params) Set(names_.depth() - 1, p, kPlain);
    }
    conditional_upto_.push_back(conditional_upto_.back() + (conditional ? 1 : 0));
  }
  void Pop() {
    if (names_.depth() == 1) return;
    names_.Close();
    if (scopes_.back().barrier) barriers_.pop_back();
    scopes_.pop_back();
    conditional_upto_.pop_back();
  }
  void Declare(Symbol name, BindingFlags flags) { Set(names_.depth() - 1, name, flags); }
  // How many times a binding was added or took other flags: equal counts
  // mean equal bindings while no scope opens or closes.
  std::uint64_t changes() const { return changes_; }
  BindingFlags Lookup(Symbol name) {
    Found f = Find(name);
    return f.scope < 0 ? kPlain : f.flags;
  }
  void Assign(Symbol name, BindingFlags flags, bool conditional) {
    Found f = Find(name);
    std::size_t target = f.scope < 0 ? 0 : static_cast<std::size_t>(f.scope);
    conditional = conditional || conditional_upto_.back() > conditional_upto_[target];
    BindingFlags value = conditional && f.scope >= 0 ? static_cast<BindingFlags>(f.flags | flags) : flags;
    Set(target, name, value);
  }

 private:
  struct Binding {
    BindingFlags flags;
    std::uint64_t added;  // when the entry was made, against a barrier's opening
  };
  struct Scope {
    bool conditional = false;
    bool barrier = false;
    std::uint64_t opened = 0;
  };
  struct Found {
    std::ptrdiff_t scope = -1;  // the scope that holds the name for reading and writing
    BindingFlags flags = kPlain;
  };

  void Set(std::size_t scope, Symbol name, BindingFlags flags) {
    bool added = false;
    Binding& b = names_.At(scope, name, [&] {
      added = true;
      return Binding{flags, clock_++};
    });
    if (added || b.flags != flags) ++changes_;
    b.flags = flags;
  }

  Found Find(Symbol name) {
    const auto* top = names_.Innermost(name);
    if (top == nullptr) {
      budget_.Spend(names_.depth());
      return {};
    }
    if (!budget_.Spend(names_.depth() - top->scope)) return {};
    if (!barriers_.empty() && barriers_.back() > top->scope && scopes_[barriers_.back()].opened > top->value.added) {
      return Found{static_cast<std::ptrdiff_t>(barriers_.back()), top->value.flags};
    }
    return Found{static_cast<std::ptrdiff_t>(top->scope), top->value.flags};
  }

  Budget& budget_;
  ScopedNames<Binding> names_;
  std::vector<Scope> scopes_;                  // as deep as names_
  std::vector<std::size_t> barriers_;          // open barrier scopes, innermost last
  std::vector<std::size_t> conditional_upto_;  // conditional scopes among the first n+1
  std::uint64_t clock_ = 0;
  std::uint64_t changes_ = 0;
};

// Function values per block, kept like the bindings.
class FunctionTracker {
 public:
  FunctionTracker(const Rules& r, ModuleTables& tables, Budget& budget)
      : tables_(tables), budget_(budget), names_(r.symbol_count()) {
    Push(kModuleScope);
  }
  void Push(std::int32_t brace) {
    names_.Open();
    auto it = tables_.declarations_by_scope.find(brace);
    if (it == tables_.declarations_by_scope.end()) return;
    for (const auto& [name, value] : it->second) Declare(name, value);
  }
  void Pop() {
    if (names_.depth() > 1) names_.Close();
  }
  void Declare(Symbol name, const FunctionValue* v) { Set(names_.depth() - 1, name, v); }
  const FunctionValue* Lookup(Symbol name) {
    const auto* top = names_.Innermost(name);
    if (!budget_.Spend(top == nullptr ? names_.depth() : names_.depth() - top->scope)) return nullptr;
    return top == nullptr ? nullptr : top->value;
  }
  void Assign(Symbol name, const FunctionValue* v, bool conditional) {
    auto* top = names_.Innermost(name);
    if (!budget_.Spend(top == nullptr ? names_.depth() : names_.depth() - top->scope)) return;
    if (top == nullptr) {
      Set(0, name, v);
      return;
    }
    const FunctionValue*& held = top->value;
    if (conditional && held != nullptr) {
      // Merging a value into itself adds nothing; and each merge copies
      // both sides, so "f = f" in a loop of branches doubles the copy every
      // time: the copy is paid for before it is made.
      if (v == nullptr || v == held) return;
      if (!budget_.SpendCopies(held->effects.size() + v->effects.size())) return;
      FunctionValue& merged = tables_.NewValue();
      merged.effects = held->effects;
      merged.effects.insert(merged.effects.end(), v->effects.begin(), v->effects.end());
      held = &merged;
      return;
    }
    held = v;
  }

 private:
  void Set(std::size_t level, Symbol name, const FunctionValue* v) {
    names_.At(level, name, [&] { return v; }) = v;
  }

  ModuleTables& tables_;
  Budget& budget_;
  ScopedNames<const FunctionValue*> names_;
};

class Walk {
 public:
  Walk(const TokenList& tokens, std::uint64_t budget)
      : budget_(budget), r_(tokens, budget_) {}

  ModuleLoads Run() {
    if (r_.max_brace_depth() > kMaxBlockDepth) {
      out_.needs_sdk = true;
      return std::move(out_);
    }
    BuildModuleTables(r_, tables_);
    // The trackers start from the imports, which the tables found.
    bindings_.emplace(r_, tables_.imported, budget_);
    functions_.emplace(r_, tables_, budget_);
    for (std::int32_t i = 0; i < r_.size() && !budget_.spent(); ++i) Step(i);
    if (budget_.spent()) out_.needs_sdk = true;
    return std::move(out_);
  }

 private:
  void Step(std::int32_t i) {
    if (r_.P(i, '{')) {
      bindings_->Push(r_.BlockIsConditional(i), tables_.Parameters(i));
      functions_->Push(i);
      return;
    }
    if (r_.P(i, '}')) {
      bindings_->Pop();
      functions_->Pop();
      // Only a body's closing brace may invoke it.
      if (tables_.IsBody(r_.Match(i))) {
        auto inv = tables_.invoked.find(i);
        if (inv != tables_.invoked.end()) Apply(inv->second.value, inv->second.conditional);
      }
      return;
    }
    if (!r_.Ident(i)) return;
    Symbol name = r_.Sym(i);
    if (const NameFlags* d = tables_.Destructured(r_, i)) {
      for (const auto& [bound, flags] : *d) {
        bindings_->Declare(bound, flags);
        functions_->Declare(bound, nullptr);
      }
    }
    bool declared = tables_.simple_declaration[static_cast<std::size_t>(i)];
    if (declared && !r_.P(i + 1, '=')) {
      bindings_->Declare(name, kPlain);
      functions_->Declare(name, nullptr);
      return;
    }
    if (r_.AssignedAt(i)) {
      BindingFlags flags = AssignmentBinding(i + 2);
      const FunctionValue* value = nullptr;
      if (auto a = tables_.assigned_function.find(i); a != tables_.assigned_function.end()) {
        value = a->second;
      } else if (r_.Ident(i + 2)) {
        value = functions_->Lookup(r_.Sym(i + 2));
      }
      if (declared) {
        bindings_->Declare(name, flags);
        functions_->Declare(name, value);
      } else {
        bool conditional = r_.OperationIsConditional(i);
        bindings_->Assign(name, flags, conditional);
        functions_->Assign(name, value, conditional);
      }
      return;
    }
    if (r_.Ident(i, Word::kExport)) {
      if (!r_.FollowsPeriod(i)) {
        if (auto s = r_.StaticFromSpecifier(i + 1)) Record(*s);
      }
      return;
    }
    if (r_.Ident(i, Word::kImport)) {
      if (r_.FollowsPeriod(i) || i + 1 >= r_.size() || r_.P(i + 1, '.')) return;
      if (r_.tokens().IsStringLike(static_cast<std::size_t>(i + 1))) {
        Record(r_.TokenSpecifier(i + 1));
      } else if (r_.P(i + 1, '(')) {
        if (auto s = r_.LoaderCallArgument(i)) Record(*s);
      } else if (auto s = r_.StaticFromSpecifier(i + 1)) {
        Record(*s);
      }
      return;
    }
    bool property = r_.FollowsPeriod(i);
    if (!property && r_.InvocationAt(i) && !r_.Ident(i - 1, Word::kFunction)) {
      if (const FunctionValue* f = functions_->Lookup(name)) Apply(f, r_.OperationIsConditional(i));
    }
    BindingFlags flags = bindings_->Lookup(name);
    if (property) {
      if (!r_.IsModuleRequire(i) || !(bindings_->Lookup(r_.module_symbol()) & kModuleObject)) return;
      flags = kRequire;
    }
    if (flags & kRequire) {
      if (auto s = r_.LoaderCallArgument(i)) Record(*s);
    }
  }

  BindingFlags AssignmentBinding(std::int32_t k) {
    if (!r_.Ident(k)) return kPlain;
    if (r_.IsModuleRequire(k + 2) && (bindings_->Lookup(r_.module_symbol()) & kModuleObject)) return kRequire;
    BindingFlags flags = bindings_->Lookup(r_.Sym(k));
    if ((flags & kCreateRequire) && r_.P(k + 1, '(')) return kRequire;
    return flags;
  }

  // Applies a function's effects and, conditionally, those of the
  // functions it calls; a function already being applied is not applied
  // again. The chain of calls is kept on a stack of its own.
  //
  // A function reached along many chains is applied once per chain, and
  // real bundles call through layers of helpers: a few hundred functions
  // make millions of chains, almost all of which change nothing. What
  // applying a function does depends on the bindings, on the trackers'
  // scopes (fixed while the call is applied) and on which functions are on
  // the chain. When no function the application reached was on the chain
  // above it (the function is in no cycle of calls), the chain plays no
  // part; when it also changed no binding, applying it again while the
  // bindings stay as they are changes nothing either and spends the same
  // steps, so those steps are spent without repeating it.
  void Apply(const FunctionValue* f, bool conditional) {
    // Merges between applications add values past the marks.
    if (chain_depth_.size() < tables_.values.size()) {
      chain_depth_.resize(tables_.values.size(), 0);
      unchanged_.resize(tables_.values.size());
    }
    ++application_;
    auto enter = [&](const FunctionValue* v, bool cond) {
      if (v == nullptr) return;
      auto id = static_cast<std::size_t>(v->id);
      if (std::uint32_t depth = chain_depth_[id]; depth != 0) {
        ApplyFrame& caller = applying_.back();
        caller.lowest = std::min(caller.lowest, depth - 1);
        return;
      }
      if (const Unchanged& u = unchanged_[id]; u.application == application_ && u.changes == bindings_->changes()) {
        budget_.Spend(u.steps);
        return;
      }
      auto depth = static_cast<std::uint32_t>(applying_.size());
      ApplyFrame frame{v, 0, UINT32_MAX, bindings_->changes(), budget_.left()};
      chain_depth_[id] = depth + 1;
      for (const BindingEffect& e : v->effects) {
        if (!budget_.Spend()) {
          chain_depth_[id] = 0;
          return;
        }
        BindingFlags flags = e.binding;
        if (e.source != kNoSymbol) flags = static_cast<BindingFlags>(flags | bindings_->Lookup(e.source));
        bindings_->Assign(e.name, flags, cond || e.conditional);
      }
      applying_.push_back(frame);
    };
    enter(f, conditional);
    while (!applying_.empty() && !budget_.spent()) {
      ApplyFrame& top = applying_.back();
      if (top.next_call == top.value->calls.size()) {
        auto id = static_cast<std::size_t>(top.value->id);
        auto depth = static_cast<std::uint32_t>(applying_.size() - 1);
        // The outermost function was applied as the caller asked, perhaps
        // unconditionally: only those it reached are applied alike.
        if (depth > 0 && top.lowest > depth && top.changes == bindings_->changes()) {
          unchanged_[id] = Unchanged{application_, top.changes, top.left - budget_.left()};
        }
        chain_depth_[id] = 0;
        std::uint32_t lowest = top.lowest;
        applying_.pop_back();
        if (!applying_.empty()) applying_.back().lowest = std::min(applying_.back().lowest, lowest);
        continue;
      }
      const FunctionCall& c = *top.value->calls[top.next_call++];
      if (!budget_.Spend()) break;
      enter(c.resolved ? c.value : functions_->Lookup(c.name), true);
    }
    for (const ApplyFrame& frame : applying_) chain_depth_[static_cast<std::size_t>(frame.value->id)] = 0;
    applying_.clear();
  }

  void Record(const Specifier& s) {
    if (s.ambiguous) {
      out_.needs_sdk = true;
      return;
    }
    if (IsSDKModule(s.text)) out_.needs_sdk = true;
    if (s.escaped && (s.text.find("@ferrowick") != std::string::npos || s.text.find("@quillon/sdk") != std::string::npos)) {
      out_.needs_sdk = true;
    }
    if (s.text.starts_with("./") || s.text.starts_with("../")) out_.local_specifiers.push_back(s.text);
    out_.loads.push_back(s.text);
  }

  Budget budget_;
  Rules r_;
  ModuleTables tables_;
  std::optional<BindingTracker> bindings_;
  std::optional<FunctionTracker> functions_;
  // The chain of calls being applied, and per function value its place
  // on it (0 when off it, else its depth plus one).
  struct ApplyFrame {
    const FunctionValue* value;
    std::size_t next_call;
    std::uint32_t lowest;  // the shallowest depth on the chain its application found
    std::uint64_t changes;  // the bindings' changes when it was entered
    std::uint64_t left;     // and the budget's steps left
  };
  std::vector<ApplyFrame> applying_;
  std::vector<std::uint32_t> chain_depth_;
  // Per function value, the steps its last application took when that
  // changed no binding and met no function on the chain above it.
  struct Unchanged {
    std::uint64_t application = 0;
    std::uint64_t changes = 0;
    std::uint64_t steps = 0;
  };
  std::vector<Unchanged> unchanged_;
  std::uint64_t application_ = 0;
  ModuleLoads out_;
};

}  // namespace module_loads

using namespace module_loads;

bool IsSDKModule(std::string_view s) {
  for (std::string_view sdk : {std::string_view("@ferrowick/sdk"), std::string_view("@quillon/sdk")}) {
    if (s == sdk || (s.starts_with(sdk) && s.size() > sdk.size() && s[sdk.size()] == '/')) return true;
  }
  return false;
}

ModuleLoads WalkModuleTokens(const TokenList& tokens, std::uint64_t budget) { return Walk(tokens, budget).Run(); }

ModuleLoads AnalyzeModuleSource(std::string_view source) {
  ScanResult scan = Scan(source);
  if (scan.failed) {
    ModuleLoads out;
    out.needs_sdk = true;
    return out;
  }
  return WalkModuleTokens(scan.tokens, kWorkFloor + kWorkPerToken * scan.tokens.size());
}

}  // namespace velmor::jsimports
