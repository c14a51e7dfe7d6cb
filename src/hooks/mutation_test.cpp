/*
 * Fixes the verdicts on shell lines, interpreter sources and interpreter names, mostly through
 * tables that pair a text with its expected answer. Shell lines go through the public entry point,
 * so parsing, wrappers, argument rules and nested text are tested together. One further test
 * lowers the budget by hand to reach the depth limit.
 */
#include "hooks/mutation.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::hooks {
namespace {

// Each line starts with a full default budget, so no row can use up what the next one needs.
bool mutates(std::string_view line) { return shellMutates(base::Context::Background(), line); }

TEST(ShellMutates, CommandLines) {
  struct Case {
    const char* line;
    // Rows that look alike differ in one point. "make 2>&1 | tee" counts because of tee, not the
    // redirection. The same write_bytes body counts under python3 but not under cat, which does
    // not run it. Commands inside substitutions, loops and conditions are found by the walk, while
    // "rm x" in quotes is just an argument to echo.
    bool mutates;
  } cases[] = {
      {"ls 2>/dev/null", true},
      {"echo x > notes.txt", true},
      {"make 2>&1 | tee", true},
      {"cmd >&2", false},
      {"cat < in", false},
      {"cat <> f", true},
      {"cmd >| f", true},
      {"cmd &> f", true},
      {"cmd &>> f", true},
      {"cmd <<< x", false},
      {"/usr/bin/cp a b", true},
      {"\\rm f", false},
      {"git -C repo checkout main", true},
      {"git --git-dir=.git reset --hard", true},
      {"git -c user.name=x cherry-pick abc", true},
      {"git status", false},
      {"git -C repo log", false},
      {"git commit -m x", false},
      {"git stash", false},
      {"go get ./...", true},
      {"go mod tidy", true},
      {"go mod edit -x", true},
      {"go build", false},
      {"go mod download", false},
      {"go -C dir get x", false},
      {"sed -i s/a/b/ f", true},
      {"sed -i.bak -e s/a/b/ f", true},
      {"sed --in-place=.orig s/a/b/ f", true},
      {"perl -pi -e s/a/b/ f", true},
      {"sed -n p f", false},
      {"sed s/a/b/ -i f", false},
      {"perl -ne print f", false},
      {"bash -lc 'rm -rf build'", true},
      {"sh -c 'echo hi > f'", true},
      {"bash script.sh", false},
      {"bash -c 'ls'", false},
      {"sudo -u bob rm x", true},
      {"env FOO=1 cp a b", true},
      {"nohup mv a b &", true},
      {"command -v cp", true},
      {"env FOO=1 ls", false},
      {"sudo env X=1 rm f", true},
      {"env -- rm f", true},
      {"python3 -c 'import pathlib; pathlib.Path(p).write_text(s)'", true},
      {"node -e 'require(m).writeFileSync(p, d)'", true},
      {"python3 -c 'print(1)'", false},
      {"python2 -c 'pathlib.Path(p).write_text(s)'", false},
      {"python3 <<'EOF'\nfrom pathlib import Path\nPath(p).write_bytes(b)\nEOF\n", true},
      {"cat <<'EOF'\nPath(p).write_bytes(b)\nEOF\n", false},
      {"bash <<'EOF'\nrm x\nEOF\n", true},
      {"cd app && python3 <<'EOF'\nPath(p).write_text(s)\nEOF\n", true},
      {"$EDITOR notes.md", false},
      {"echo $(rm x)", true},
      {"echo `ls` `rm x`", true},
      {"time rm x", true},
      {"coproc rm x", true},
      {"x=$(tee f)", true},
      {"for f in a b; do rm $f; done", true},
      {"if true; then mv a b; fi", true},
      {"echo 'unbalanced", false},
      {"echo \"rm x\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mutates(c.line), c.mutates) << c.line;
}

TEST(ShellMutates, NestedStringsStopAtTheDepthCap) {
  // Past the cap a nested string is judged as not mutating rather than
  // parsed without end.
  std::string line = "bash -c \"sh -c 'rm x'\"";
  EXPECT_TRUE(mutates(line));
  shellsyntax::Budget shallow = shellsyntax::Budget::Default();
  // The string given to bash uses the one level left, so the string given to sh finds none and rm
  // is not seen. The same line gave true above, so depth alone makes the difference.
  shallow.depth_left = 1;
  EXPECT_FALSE(shellMutates(base::Context::Background(), line, shallow));
}

TEST(ScriptMutates, Sources) {
  struct Case {
    const char* source;
    // A write counts when the name is followed by an opening parenthesis with at most white space
    // between, even a line break; write_text also needs something before it to be called on.
    // Strings and comments are skipped, and "//" starts a comment in Python source too. An
    // unterminated quote ends with its line, so the call on the next line is still seen.
    bool mutates;
  } cases[] = {
      {"Path(p).write_text(s)", true},
      {"fs.writeFileSync(p, d)", true},
      {"apply_patch(patch)", true},
      {"writeFile (p, d)", true},
      {"write_text(s)", false},
      {"open(p, mode)", false},
      {"x = 'writeFile('", false},
      {"x = \"Path(p).write_text(s)\"", false},
      {"# writeFile(p)\nprint(1)", false},
      {"// writeFile(p)\n", false},
      {"/* writeFile(p) */", false},
      {"`writeFile(p)`", false},
      {"a // 2; Path(p).write_text(s)", false},
      {"x = 'unterminated\nwriteFile(p)", true},
      {"writeFile; (p)", false},
      {"obj.write_bytes\n(b)", true},
      {"writeFile", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptMutates(c.source), c.mutates) << c.source;
}

TEST(ScriptInterpreter, Names) {
  for (const char* yes : {"python", "python3", "python3.12", "/usr/bin/python3", "node", "nodejs"}) {
    EXPECT_TRUE(scriptInterpreter(yes)) << yes;
  }
  // Only python3 may carry a suffix; the other names must match exactly, which rules out node18
  // and pythonw.
  for (const char* no : {"python2", "node18", "pythonw", "ruby", ""}) EXPECT_FALSE(scriptInterpreter(no)) << no;
}

}  // namespace
}  // namespace velmor::hooks
