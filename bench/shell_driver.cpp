// The shell analysis that every hook event runs, next to the one git call
// it sits beside: shellMutates and shellWritePaths over typical agent
// command lines (mean per line), `git rev-parse --show-toplevel` (median),
// and each hostile input's time against its parse budget. Prints one
// "name=value" line per figure.
// Usage: velmor-shell-bench <checkout> <lines>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "hooks/mutation.h"
#include "hooks/repository.h"

using namespace velmor;
using Clock = std::chrono::steady_clock;

namespace {

// Deterministic lines in the shapes agents send: plain commands, pipes,
// lists, redirections, here-documents, nested command strings.
std::vector<std::string> typicalLines(int n) {
  const char* templates[] = {
      "git status --short",
      "ls -la src/pkg%d",
      "rg -n 'func Handle%d' --type go",
      "cd /work/app && go test ./pkg%d/... 2>&1 | tail -50",
      "cat src/file%d.py | head -40",
      "python3 -m pytest tests/test_%d.py -x -q",
      "sed -n '%d,+40p' src/main.go",
      "echo \"done %d\" >> /tmp/log.txt",
      "rm -f build/obj%d.o && make -j4",
      "python3 <<'EOF'\nimport json\nprint(json.dumps({'n': %d}))\nEOF\n",
      "bash -lc 'npm run build && cp dist/app%d.js /srv/app.js'",
      "find . -name '*.go' -newer go.mod | xargs grep -l Handler%d",
      "git diff HEAD~%d -- src/ | head -200",
      "for f in src/*.ts; do npx prettier --check \"$f\" || echo \"bad $f\"; done # %d",
      "mv /work/app/a%d.txt /work/app/b.txt",
  };
  std::vector<std::string> out;
  char buf[512];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, templates[i % std::size(templates)], i);
    out.emplace_back(buf);
  }
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <checkout> <lines>\n", argv[0]);
    return 2;
  }
  auto ctx = base::Context::Background();
  std::string checkout = argv[1];
  int n = std::atoi(argv[2]);
  auto lines = typicalLines(n);

  int mutating = 0;
  auto t0 = Clock::now();
  for (const auto& l : lines) mutating += hooks::shellMutates(ctx, l) ? 1 : 0;
  double mutates_us = seconds(Clock::now() - t0) * 1e6 / n;
  std::size_t targets = 0;
  t0 = Clock::now();
  for (const auto& l : lines) targets += hooks::shellWritePaths(ctx, l).size();
  double writes_us = seconds(Clock::now() - t0) * 1e6 / n;

  base::Command revParse{.argv = {"git", "-C", checkout, "rev-parse", "--show-toplevel"},
                         .env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_")};
  std::vector<double> git;
  for (int i = 0; i < 30; ++i) {
    auto s = Clock::now();
    if (!base::Run(ctx, revParse)) {
      std::fprintf(stderr, "git rev-parse failed\n");
      return 1;
    }
    git.push_back(seconds(Clock::now() - s) * 1e6);
  }
  std::sort(git.begin(), git.end());

  std::printf("lines=%d mutating=%d targets=%zu\n", n, mutating, targets);
  std::printf("shell_mutates_us=%.2f\n", mutates_us);
  std::printf("shell_write_paths_us=%.2f\n", writes_us);
  std::printf("git_rev_parse_us=%.1f\n", git[git.size() / 2]);

  // The inputs that made the parser super-linear, at the sizes a tool input
  // reaches; each must end within the default budget.
  struct Hostile {
    const char* name;
    std::string line;
  };
  std::string heredocs;
  while (heredocs.size() < (64 << 10)) heredocs += "cat <<E" + std::to_string(heredocs.size()) + " ";
  std::string big_heredocs;
  while (big_heredocs.size() < (800 << 10)) big_heredocs += "<<E ";
  Hostile hostile[] = {
      {"hostile_heredocs_64k", heredocs},
      {"hostile_heredocs_800k", "cat " + big_heredocs},
      {"hostile_quotes_1m", std::string(1 << 20, '"')},
      {"hostile_nested_c", [] {
         std::string s = "rm x";
         for (int i = 0; i < 12; ++i) s = "bash -c \"" + s + "\"";
         return s;
       }()},
  };
  std::printf("budget_ms=%.1f\n",
              std::chrono::duration<double, std::milli>(velmor::shellsyntax::Budget::kDefaultTime).count());
  for (const auto& h : hostile) {
    // Each analysis on its own budget; the slower one counts.
    auto s = Clock::now();
    bool m = hooks::shellMutates(ctx, h.line);
    double mutates_ms = seconds(Clock::now() - s) * 1e3;
    s = Clock::now();
    std::size_t w = hooks::shellWritePaths(ctx, h.line).size();
    double writes_ms = seconds(Clock::now() - s) * 1e3;
    std::printf("%s_ms=%.1f\n", h.name, std::max(mutates_ms, writes_ms));
    std::fprintf(stderr, "%s: %zu bytes, mutates %d, %zu targets\n", h.name, h.line.size(), m ? 1 : 0, w);
  }
  return 0;
}
