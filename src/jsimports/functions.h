// What the functions of one module do to the bindings outside them, and
// the tables of declarations, function bodies and blocks the load walk
// consults, all computed before the walk and keyed by token index.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "jsimports/rules.h"

namespace velmor::jsimports {

// Kinds of value a name may hold; several at once.
using BindingFlags = std::uint8_t;
inline constexpr BindingFlags kPlain = 1;
inline constexpr BindingFlags kRequire = 2;        // calling it loads a module
inline constexpr BindingFlags kCreateRequire = 4;  // calling it returns a require function
inline constexpr BindingFlags kModuleObject = 8;   // its "require" member loads a module

inline constexpr std::int32_t kModuleScope = -1;
inline constexpr std::int32_t kAboveModule = -2;

struct FunctionValue;

// What calling a function does to one name outside it.
struct BindingEffect {
  Symbol name = kNoSymbol;
  BindingFlags binding = kPlain;
  Symbol source = kNoSymbol;  // a name whose flags are added when applied
  bool conditional = false;
};

struct FunctionCall {
  Symbol name = kNoSymbol;
  std::int32_t scope = kModuleScope;  // innermost block of the body around the call
  bool resolved = false;
  const FunctionValue* value = nullptr;
};

struct FunctionValue {
  std::int32_t id = 0;  // its place among the module's values
  std::vector<BindingEffect> effects;
  // Shared with the values merged from this one, so that resolving a
  // call before the walk reaches every copy.
  std::vector<FunctionCall*> calls;
};

using NameFlags = std::vector<std::pair<Symbol, BindingFlags>>;
// A name's function value; nullptr where it is known to hold none.
using FunctionScope = std::unordered_map<Symbol, const FunctionValue*>;

struct InvokedBody {
  const FunctionValue* value = nullptr;
  bool conditional = false;
};

// Everything computed before the walk. Owns the function values.
struct ModuleTables {
  std::unordered_map<Symbol, BindingFlags> imported;
  std::vector<bool> simple_declaration;                    // by token index
  std::unordered_map<std::int32_t, NameFlags> destructured;  // keyword index
  std::unordered_map<std::int32_t, std::vector<Symbol>> body_parameters;  // body brace
  // By token index: the brace opens a function body. Every pass asks at
  // every brace, and most open none.
  std::vector<bool> body;
  std::unordered_map<std::int32_t, const FunctionValue*> assigned_function;    // name index
  std::unordered_map<std::int32_t, InvokedBody> invoked;                      // closing brace
  std::unordered_map<std::int32_t, FunctionScope> declarations_by_scope;     // block key

  std::deque<FunctionValue> values;
  std::deque<FunctionCall> calls;

  bool IsBody(std::int32_t brace) const { return brace >= 0 && body[static_cast<std::size_t>(brace)]; }
  // The parameters of the body the brace opens, or nullptr.
  const std::vector<Symbol>* Parameters(std::int32_t brace) const {
    return IsBody(brace) ? &body_parameters.find(brace)->second : nullptr;
  }
  // The destructured names a declaration keyword binds, or nullptr. Only
  // a keyword before a "{" binds any.
  const NameFlags* Destructured(const Rules& r, std::int32_t keyword) const {
    if (!r.P(keyword + 1, '{')) return nullptr;
    auto d = destructured.find(keyword);
    return d == destructured.end() ? nullptr : &d->second;
  }

  // A new function value, numbered in order.
  FunctionValue& NewValue() {
    FunctionValue& v = values.emplace_back();
    v.id = static_cast<std::int32_t>(values.size() - 1);
    return v;
  }
};

// Builds every table; stops early when the budget is spent.
void BuildModuleTables(const Rules& r, ModuleTables& out);

// Object pattern names between begin and end; createRequire from source
// "module" or "node:module" binds a createRequire function.
NameFlags DestructuredObjectBindings(const Rules& r, std::int32_t begin, std::int32_t end, std::string_view source);

}  // namespace velmor::jsimports
