// Command lines built to make the shell parser super-linear, at sizes up
// to what a tool input reaches: every analysis a hook event runs on a line
// must come back (with an answer or a parse failure) instead of running
// for seconds. A short sweep runs by default; VELMOR_SHELL_HOSTILE_FULL=1
// runs every shape at every size up to 1 MiB.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/mutation.h"
#include "hooks/repository.h"
#include "shellsyntax/tree.h"

namespace velmor::hooks {
namespace hostile_lines_test {

bool Full() {
  const char* f = std::getenv("VELMOR_SHELL_HOSTILE_FULL");
  return f && std::string_view(f) == "1";
}

// A unit repeated to about the size asked for.
std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// Opened n times, then closed n times: the nesting a line can reach.
std::string Nest(std::string_view open, std::string_view middle, std::string_view close, std::size_t bytes) {
  std::size_t n = bytes / (open.size() + close.size()) + 1;
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += open;
  s += middle;
  for (std::size_t i = 0; i < n; ++i) s += close;
  return s;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"pending here-documents",
       [](std::size_t n) {
         std::string s = "cat";
         for (std::size_t i = 0; s.size() < n; ++i) s += " <<E" + std::to_string(i);
         return s;
       }},
      {"one delimiter many times", [](std::size_t n) { return "cat " + Repeat("<<E ", n); }},
      {"here-document bodies",
       [](std::size_t n) { return "bash <<'E'\n" + Repeat("rm x; bash <<F\nrm y\nF\n", n) + "E\n"; }},
      {"double quotes", [](std::size_t n) { return std::string(n, '"'); }},
      {"single quotes", [](std::size_t n) { return std::string(n, '\''); }},
      {"backtick pieces", [](std::size_t n) { return "echo " + Repeat("`ls` ", n); }},
      {"nested substitutions", [](std::size_t n) { return Nest("$(", "rm x", ")", n); }},
      {"nested subshells", [](std::size_t n) { return Nest("(", "rm x", ")", n); }},
      {"nested parameter expansions", [](std::size_t n) { return "echo " + Nest("${a:-", "x", "}", n); }},
      {"nested bash -c",
       [](std::size_t n) {
         std::string s = "rm x";
         while (s.size() < n) s = "bash -c '" + s + "'";
         return s;
       }},
      {"nested escaped bash -c",
       [](std::size_t n) {
         std::string s = "rm x";
         for (int depth = 0; s.size() < n && depth < 24; ++depth) {
           std::string quoted;
           for (char c : s) {
             if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
             quoted += c;
           }
           s = "bash -c \"" + quoted + "\"";
         }
         return s;
       }},
      {"long pipeline", [](std::size_t n) { return Repeat("cat f | ", n) + "tee out"; }},
      {"long list", [](std::size_t n) { return Repeat("true && ", n) + "rm x"; }},
      {"open case", [](std::size_t n) { return "case x in " + Repeat("a) rm x;; ", n); }},
      {"brace groups", [](std::size_t n) { return Nest("{ ", "rm x;", " }", n); }},
      {"redirections", [](std::size_t n) { return "cmd " + Repeat("2>&1 >f ", n); }},
      {"test brackets", [](std::size_t n) { return "[[ " + Repeat("a == b && ", n) + "c ]]"; }},
  };
  return shapes;
}

// Only a parse that ignored its deadline and byte budget takes this long;
// a bounded one ends near the default budget's quarter second.
constexpr std::chrono::seconds kRunaway{10};

TEST(HostileLines, EveryAnalysisEndsWithinItsBudget) {
  std::vector<std::size_t> sizes = {1 << 10, 16 << 10};
  if (Full()) sizes = {1 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20};
  const auto& ctx = base::Context::Background();
  std::chrono::steady_clock::duration slowest{};
  std::string slowest_name;
  for (const Shape& shape : Shapes()) {
    for (std::size_t size : sizes) {
      std::string line = shape.make(size);
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(line.size()) + " bytes");
      std::vector<std::pair<const char*, std::function<void()>>> analyses = {
          {"parse",
           [&] {
             shellsyntax::Budget budget = shellsyntax::Budget::Default();
             auto tree = shellsyntax::Parse(ctx, line, budget);
             if (!tree) {
               EXPECT_TRUE(tree.error().Is(shellsyntax::ErrSyntax()) || tree.error().Is(shellsyntax::ErrOverBudget()))
                   << tree.error().message();
             }
           }},
          {"shellMutates", [&] { (void)shellMutates(ctx, line); }},
          {"shellWritePaths", [&] { (void)shellWritePaths(ctx, line); }},
      };
      for (const auto& [name, run] : analyses) {
        auto started = std::chrono::steady_clock::now();
        run();
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, kRunaway) << name;
        if (took > slowest) {
          slowest = took;
          slowest_name = std::string(name) + " of " + shape.name + ", " + std::to_string(line.size()) + " bytes";
        }
      }
    }
  }
  std::cout << "hostile lines: slowest " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms, " << slowest_name << "\n";
}

}  // namespace hostile_lines_test
}  // namespace velmor::hooks
