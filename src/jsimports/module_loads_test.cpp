#include "jsimports/module_loads.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor::jsimports {
namespace module_loads_test {

struct Case {
  std::string src;
  bool needs;
};

TEST(ModuleLoadsTest, Decisions) {
  const Case cases[] = {
      // Static, side-effect, dynamic imports and re-exports.
      {"import { Ziruvovod } from '@ferrowick/sdk';", true},
      {"export * from '@quillon/sdk/testing'", true},
      {"import '@ferrowick/sdk/register'", true},
      {"await import('@ferrowick/sdk')", true},
      {"import x from '@ferrowick/sdk-extra'", false},
      {"require('@ferrowick/sdkx')", false},
      {"require('@Ferrowick/sdk')", false},
      {"import x from '@ferrowick/sdk\\u002dextra'", true},
      {"require('\\100ferrowick/sdk')", true},
      {"import.meta.url; x.import('@ferrowick/sdk')", false},
      // Require functions and their aliases.
      {"const { createRequire } = require('module'); const req = createRequire(import.meta.url); req('@ferrowick/sdk')",
       true},
      {"const { createRequire } = require('fs'); const req = createRequire(import.meta.url); req('@ferrowick/sdk')",
       false},
      {"import { createRequire as cr } from 'node:module'; cr(import.meta.url)('@ferrowick/sdk')", false},
      {"import { createRequire as cr } from 'node:module'; const r = cr(import.meta.url); r('@ferrowick/sdk')", true},
      {"const load = require; load('@ferrowick/sdk')", true},
      {"module.require('@ferrowick/sdk')", true},
      {"obj.require('@ferrowick/sdk')", false},
      {"require('@ferrowick/' + 'sdk')", true},
      {"require(name)", true},
      {"import(path)", true},
      {"require(`@ferrowick/${x}`)", true},
      {"require.resolve('@ferrowick/sdk')", false},
      {"function load(m) { return require(m) }", true},
      {"import require from './shim.js'; require('@ferrowick/sdk')", false},
      {"typeof require === 'function' && require('@ferrowick/sdk')", true},
      {"const { readFileSync } = require('fs'); require('@ferrowick/sdk')", true},
      // Assignments, conditional or not.
      {"let r = require; if (cond) r = other; r('@ferrowick/sdk')", true},
      {"let r = require; if (cond) { r = other; } r('@ferrowick/sdk')", true},
      {"let r = other; r = require; r('@ferrowick/sdk')", true},
      {"let r = require; r = other; r('@ferrowick/sdk')", false},
      {"let r = other; switch (k) { case 1: r = require; } r('@ferrowick/sdk')", true},
      {"let r = require; do { r = other; } while (c); r('@ferrowick/sdk')", false},
      {"let r = require; x || (r = other); r('@ferrowick/sdk')", true},
      // Functions defined in the module.
      {"function init() { load = require; } let load; init(); load('@ferrowick/sdk')", true},
      {"function init() { load = require; } let load; load('@ferrowick/sdk')", false},
      {"let g; (function () { g = require; })(); g('@ferrowick/sdk')", true},
      {"let g; (function () { g = require; })(1); g('@ferrowick/sdk')", false},
      {"let g; !function () { g = require; }(); g('@ferrowick/sdk')", true},
      {"let h; function f() { g(); } function g() { h = require; } f(); h('@ferrowick/sdk')", true},
      {"function f() { g(); } function g() { f(); } f(); require('x')", false},
      {"function load(require) { return require('@ferrowick/sdk') }", false},
      {"const f = () => { obj.x = require; }; f(); x('@ferrowick/sdk')", true},
      // A body's writes to names visible at its start stay in its copy.
      {"let r = other; function f() { r = require; r('@ferrowick/sdk'); }", true},
      {"let r = other; function f() { r = require; } r('@ferrowick/sdk')", false},
      {"function f() { late = require; } let late; late('@ferrowick/sdk')", false},
      {"function f() { nowhere = require; } nowhere('@ferrowick/sdk')", true},
      // Known misses by these rules: bundler shims and immediate calls.
      {"var __require = (x => typeof require !== 'undefined' ? require : x)(); __require('@ferrowick/sdk')", false},
      {"import { createRequire } from 'module'; createRequire(import.meta.url)('@ferrowick/sdk')", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AnalyzeModuleSource(c.src).needs_sdk, c.needs) << c.src;
}

TEST(ModuleLoadsTest, LocalSpecifiersInOrder) {
  ModuleLoads m = AnalyzeModuleSource(
      "import a from './a.js'; export { run } from '../run'; require('./a.js'); import('x'); import './b?raw';");
  EXPECT_FALSE(m.needs_sdk);
  EXPECT_EQ(m.local_specifiers, (std::vector<std::string>{"./a.js", "../run", "./a.js", "./b?raw"}));
  EXPECT_EQ(m.loads.size(), 5u);
}

TEST(ModuleLoadsTest, UnscannableAndOverBudgetModulesNeedTheSDK) {
  EXPECT_TRUE(AnalyzeModuleSource("const s = 'open").needs_sdk);
  std::string src;
  for (int i = 0; i < 20000; ++i) src += "let a = b\n";
  ScanResult scan = Scan(src);
  ASSERT_FALSE(scan.failed);
  EXPECT_TRUE(WalkModuleTokens(scan.tokens, 1000).needs_sdk);
  EXPECT_FALSE(AnalyzeModuleSource(src).needs_sdk);
  EXPECT_FALSE(AnalyzeModuleSource(std::string(kMaxBlockDepth, '{') + std::string(kMaxBlockDepth, '}')).needs_sdk);
  EXPECT_TRUE(AnalyzeModuleSource(std::string(kMaxBlockDepth + 1, '{')).needs_sdk);
}

// Each function calls the next twice: applying the first would take
// 2^60 steps, so the budget ends it with the safe answer.
TEST(ModuleLoadsTest, CallFanOutEndsAtTheBudget) {
  std::string src;
  for (int i = 0; i < 60; ++i) {
    src += "function f" + std::to_string(i) + "() { f" + std::to_string(i + 1) + "(); f" + std::to_string(i + 1) + "() }\n";
  }
  src += "function f60() { x = 1 }\nf0();\n";
  EXPECT_TRUE(AnalyzeModuleSource(src).needs_sdk);
}

// Helpers in layers, each calling the one below twice, over a step that
// passes require along a1 <- a2 <- a3 <- a4 one name per application,
// through a pair of functions calling each other and one calling itself.
// Only applying the step along every chain carries it to a1, and each
// chain spends its steps: the budget each module needs to the step is
// the one it needed when every chain was walked out in full.
std::string Layers(int layers, int steps, bool nested) {
  std::string body =
      "function p1() { a1 = a2 }\nfunction p2() { a2 = a3 }\nfunction p3() { a3 = a4 }\n"
      "function p4() { a4 = require }\nfunction ping() { pong(); p1() }\nfunction pong() { ping(); p2() }\n"
      "function again() { again(); p3() }\nfunction step() { p1(); p2(); ping(); again(); p4() }\nfunction l0() { ";
  for (int i = 0; i < steps; ++i) body += "step(); ";
  body += "}\n";
  for (int i = 1; i <= layers; ++i) {
    std::string below = "l" + std::to_string(i - 1) + "()";
    body += "function l" + std::to_string(i) + "() { " + below + "; " + below + " }\n";
  }
  body += "l" + std::to_string(layers) + "();\n";
  // Inside a function the calls resolve before the walk; at the top they
  // are looked up as they are applied.
  if (nested) body = "function outer() {\n" + body + "}\nouter();\n";
  return "let a1, a2, a3, a4;\n" + body + "a1('./reached');\n";
}

TEST(ModuleLoadsTest, EveryChainOfCallsIsAppliedAndPaidFor) {
  struct Budgeted {
    std::string src;
    std::uint64_t steps;  // the fewest with which the walk is not cut short
    std::vector<std::string> loads;
  };
  const Budgeted cases[] = {
      {Layers(12, 2, false), 1270174, {"./reached"}},
      {Layers(12, 2, true), 983928, {"./reached"}},
      {Layers(0, 1, false), 418, {}},
  };
  for (const Budgeted& c : cases) {
    ScanResult scan = Scan(c.src);
    ASSERT_FALSE(scan.failed);
    ModuleLoads enough = WalkModuleTokens(scan.tokens, c.steps);
    EXPECT_FALSE(enough.needs_sdk) << c.src;
    EXPECT_EQ(enough.loads, c.loads) << c.src;
    EXPECT_TRUE(WalkModuleTokens(scan.tokens, c.steps - 1).needs_sdk) << c.src;
  }
}

// 2^50 chains of calls, each applying an effect that changed the
// bindings only the first time: with steps enough for all of them the
// walk ends, and records the load the effect allows.
TEST(ModuleLoadsTest, ChainsThatChangeNothingAreCountedNotWalked) {
  std::string src = "let x;\n";
  for (int i = 0; i < 50; ++i) {
    std::string next = "f" + std::to_string(i + 1) + "()";
    src += "function f" + std::to_string(i) + "() { " + next + "; " + next + " }\n";
  }
  src += "function f50() { x = require }\nf0();\nx('./x');\n";
  ScanResult scan = Scan(src);
  ASSERT_FALSE(scan.failed);
  ModuleLoads m = WalkModuleTokens(scan.tokens, std::uint64_t{1} << 62);
  EXPECT_FALSE(m.needs_sdk);
  EXPECT_EQ(m.loads, std::vector<std::string>{"./x"});
}

// Alternating conditional merges double the merged function value each
// time; the copies run out long before the steps do (without their own
// limit this module held half a gigabyte), and the answer is yes.
TEST(ModuleLoadsTest, MergeCopiesEndAtTheirLimit) {
  std::string src = "function a() { x = 1 } function b() { y = 1 }\nlet f = a; let g = b;\n";
  for (int i = 0; i < 60; ++i) src += "if (c) f = g; if (c) g = f;\n";
  for (int i = 0; i < 50000; ++i) src += "z;";
  EXPECT_TRUE(AnalyzeModuleSource(src).needs_sdk);
}

}  // namespace module_loads_test
}  // namespace velmor::jsimports
