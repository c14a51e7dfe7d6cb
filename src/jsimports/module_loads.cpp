#include "jsimports/module_loads.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "jsimports/functions.h"
#include "jsimports/rules.h"

namespace velmor::jsimports {

namespace module_loads {

// Names and their flags per block. A function body sees the bindings
// visible where it opens as its own copy: instead of copying them, its
// scope is a barrier that records when it opened, and an entry older than
// the innermost barrier passed on the way out belongs to that barrier's
// copy. Entries outside a body cannot change while the body is open
// (every write from inside lands in the body's copy), so the copy's
// values are the entries themselves until the body writes its own.
class BindingTracker {
 public:
  BindingTracker(const std::unordered_map<std::string, BindingFlags>& imported, Budget& budget) : budget_(budget) {
    scopes_.emplace_back();
    conditional_upto_.push_back(0);
    Set(scopes_[0], "require", kRequire);
    Set(scopes_[0], "module", kModuleObject);
    for (const auto& [name, flags] : imported) Set(scopes_[0], name, flags);
  }

  void Push(bool conditional, const std::vector<std::string>* params) {
    Scope& s = scopes_.emplace_back();
    s.conditional = conditional;
    if (params) {
      s.barrier = true;
      s.opened = clock_++;
      for (const std::string& p : *params) Set(s, p, kPlain);
    }
    conditional_upto_.push_back(conditional_upto_.back() + (conditional ? 1 : 0));
  }
  void Pop() {
    if (scopes_.size() == 1) return;
    scopes_.pop_back();
    conditional_upto_.pop_back();
  }
  void Declare(const std::string& name, BindingFlags flags) { Set(scopes_.back(), name, flags); }
  BindingFlags Lookup(const std::string& name) {
    Found f = Find(name);
    return f.scope < 0 ? kPlain : f.flags;
  }
  void Assign(const std::string& name, BindingFlags flags, bool conditional) {
    Found f = Find(name);
    std::size_t target = f.scope < 0 ? 0 : static_cast<std::size_t>(f.scope);
    conditional = conditional || conditional_upto_.back() > conditional_upto_[target];
    BindingFlags value = conditional && f.scope >= 0 ? static_cast<BindingFlags>(f.flags | flags) : flags;
    Set(scopes_[target], name, value);
  }

 private:
  struct Entry {
    BindingFlags flags;
    std::uint64_t added;
  };
  struct Scope {
    std::unordered_map<std::string, Entry> names;
    bool conditional = false;
    bool barrier = false;
    std::uint64_t opened = 0;
  };
  struct Found {
    std::ptrdiff_t scope = -1;  // the scope that holds the name for reading and writing
    BindingFlags flags = kPlain;
  };

  void Set(Scope& s, const std::string& name, BindingFlags flags) {
    auto [it, added] = s.names.try_emplace(name, Entry{flags, clock_});
    if (added) {
      ++clock_;
    } else {
      it->second.flags = flags;
    }
  }

  Found Find(const std::string& name) {
    std::ptrdiff_t barrier = -1;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(scopes_.size()) - 1; i >= 0; --i) {
      if (!budget_.Spend()) return {};
      const Scope& s = scopes_[static_cast<std::size_t>(i)];
      auto it = s.names.find(name);
      if (it != s.names.end()) {
        if (barrier >= 0 && scopes_[static_cast<std::size_t>(barrier)].opened > it->second.added) {
          return Found{barrier, it->second.flags};
        }
        return Found{i, it->second.flags};
      }
      if (s.barrier && barrier < 0) barrier = i;
    }
    return {};
  }

  Budget& budget_;
  std::vector<Scope> scopes_;
  std::vector<std::size_t> conditional_upto_;  // conditional scopes among the first n+1
  std::uint64_t clock_ = 0;
};

class FunctionTracker {
 public:
  FunctionTracker(ModuleTables& tables, Budget& budget) : tables_(tables), budget_(budget) {
    levels_.emplace_back(Declared(kModuleScope));
  }
  void Push(std::int32_t brace) { levels_.emplace_back(Declared(brace)); }
  void Pop() {
    if (levels_.size() > 1) levels_.pop_back();
  }
  void Declare(const std::string& name, const FunctionValue* v) { levels_.back()[name] = v; }
  const FunctionValue* Lookup(const std::string& name) {
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      if (!budget_.Spend()) return nullptr;
      auto it = l->find(name);
      if (it != l->end()) return it->second;
    }
    return nullptr;
  }
  void Assign(const std::string& name, const FunctionValue* v, bool conditional) {
    FunctionScope* target = &levels_.front();
    for (auto l = levels_.rbegin(); l != levels_.rend(); ++l) {
      if (!budget_.Spend()) return;
      if (l->contains(name)) {
        target = &*l;
        break;
      }
    }
    auto it = target->find(name);
    if (conditional && it != target->end() && it->second != nullptr) {
      // Merging a value into itself adds nothing; and each merge copies
      // both sides, so "f = f" in a loop of branches doubles the copy every
      // time: the copy is paid for before it is made.
      if (v == nullptr || v == it->second) return;
      if (!budget_.Spend(it->second->effects.size() + v->effects.size())) return;
      FunctionValue& merged = tables_.values.emplace_back();
      merged.effects = it->second->effects;
      merged.effects.insert(merged.effects.end(), v->effects.begin(), v->effects.end());
      it->second = &merged;
      return;
    }
    (*target)[name] = v;
  }

 private:
  FunctionScope Declared(std::int32_t key) const {
    auto it = tables_.declarations_by_scope.find(key);
    return it == tables_.declarations_by_scope.end() ? FunctionScope{} : it->second;
  }
  ModuleTables& tables_;
  Budget& budget_;
  std::vector<FunctionScope> levels_;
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
    bindings_.emplace(tables_.imported, budget_);
    functions_.emplace(tables_, budget_);
    for (std::int32_t i = 0; i < r_.size() && !budget_.spent(); ++i) Step(i);
    if (budget_.spent()) out_.needs_sdk = true;
    return std::move(out_);
  }

 private:
  void Step(std::int32_t i) {
    if (r_.P(i, '{')) {
      auto body = tables_.body_parameters.find(i);
      bindings_->Push(r_.BlockIsConditional(i), body == tables_.body_parameters.end() ? nullptr : &body->second);
      functions_->Push(i);
      return;
    }
    if (r_.P(i, '}')) {
      bindings_->Pop();
      functions_->Pop();
      if (auto inv = tables_.invoked.find(i); inv != tables_.invoked.end()) {
        Apply(inv->second.value, inv->second.conditional);
      }
      return;
    }
    if (!r_.Ident(i)) return;
    std::string name(r_.Text(i));
    if (auto d = tables_.destructured.find(i); d != tables_.destructured.end()) {
      for (const auto& [bound, flags] : d->second) {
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
        value = functions_->Lookup(std::string(r_.Text(i + 2)));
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
    if (name == "export") {
      if (!r_.FollowsPeriod(i)) {
        if (auto s = r_.StaticFromSpecifier(i + 1)) Record(*s);
      }
      return;
    }
    if (name == "import") {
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
    if (!property && r_.InvocationAt(i) && !r_.Ident(i - 1, "function")) {
      if (const FunctionValue* f = functions_->Lookup(name)) Apply(f, r_.OperationIsConditional(i));
    }
    BindingFlags flags = bindings_->Lookup(name);
    if (property) {
      if (!r_.IsModuleRequire(i) || !(bindings_->Lookup("module") & kModuleObject)) return;
      flags = kRequire;
    }
    if (flags & kRequire) {
      if (auto s = r_.LoaderCallArgument(i)) Record(*s);
    }
  }

  BindingFlags AssignmentBinding(std::int32_t k) {
    if (!r_.Ident(k)) return kPlain;
    if (r_.IsModuleRequire(k + 2) && (bindings_->Lookup("module") & kModuleObject)) return kRequire;
    BindingFlags flags = bindings_->Lookup(std::string(r_.Text(k)));
    if ((flags & kCreateRequire) && r_.P(k + 1, '(')) return kRequire;
    return flags;
  }

  // Applies a function's effects and, conditionally, those of the
  // functions it calls; a function already being applied is not applied
  // again. The chain of calls is kept on a stack of its own.
  void Apply(const FunctionValue* f, bool conditional) {
    struct Frame {
      const FunctionValue* value;
      std::size_t next_call;
    };
    std::vector<Frame> stack;
    std::unordered_set<const FunctionValue*> active;
    auto enter = [&](const FunctionValue* v, bool cond) {
      if (v == nullptr || active.contains(v)) return;
      active.insert(v);
      for (const BindingEffect& e : v->effects) {
        if (!budget_.Spend()) return;
        BindingFlags flags = e.binding;
        if (!e.source.empty()) flags = static_cast<BindingFlags>(flags | bindings_->Lookup(e.source));
        bindings_->Assign(e.name, flags, cond || e.conditional);
      }
      stack.push_back(Frame{v, 0});
    };
    enter(f, conditional);
    while (!stack.empty() && !budget_.spent()) {
      Frame& top = stack.back();
      if (top.next_call == top.value->calls.size()) {
        active.erase(top.value);
        stack.pop_back();
        continue;
      }
      const FunctionCall& c = *top.value->calls[top.next_call++];
      if (!budget_.Spend()) return;
      enter(c.resolved ? c.value : functions_->Lookup(c.name), true);
    }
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
