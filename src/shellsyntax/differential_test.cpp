// Acceptance against Bash itself: every line of the corpus parses here
// exactly when `bash -n` accepts it, but for the grammar's known
// differences, which must stay different (a fixed grammar shows up here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "shellsyntax/tree.h"

namespace velmor::shellsyntax {
namespace {

bool bashAccepts(const std::string& line) {
  base::Command cmd;
  cmd.argv = {"bash", "--norc", "--noprofile", "-n"};
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  cmd.stdin_data = line;
  cmd.allow_exit_codes = true;
  auto r = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(r) << r.error().message();
  // Bash reports some errors (in `[[ ]]`) and warns of an unterminated
  // here-document on standard error, yet exits 0.
  return r && r->exit_code == 0 && r->stderr_data.empty();
}

bool weAccept(const std::string& line) {
  Budget budget = Budget::Default();
  return Parse(base::Context::Background(), line, budget).has_value();
}

// The command lines of the analysis cases and lines as agents write them.
const char* const kCorpus[] = {
    "ls 2>/dev/null",
    "echo x > notes.txt",
    "make 2>&1 | tee build.log",
    "cmd >&2",
    "/usr/bin/cp a b",
    "\\rm f",
    "git -C repo checkout main",
    "git --git-dir=.git reset --hard",
    "go mod edit -x",
    "sed -i.bak -e s/a/b/ f",
    "perl -pi -e 's/a/b/' f",
    "bash -lc 'rm -rf build'",
    "sh -c 'echo hi > f'",
    "sudo -u bob rm x",
    "nohup mv a b &",
    "command -v cp",
    "python3 -c 'import pathlib; pathlib.Path(p).write_text(s)'",
    "node -e 'require(m).writeFileSync(p, d)'",
    "python3 <<'EOF'\nfrom pathlib import Path\nPath('x').write_bytes(b'')\nEOF\n",
    "bash <<'EOF'\nrm x\nEOF\n",
    "cd app && python3 <<'EOF'\nprint(1)\nEOF\n",
    "cat <<EOF | grep x\nhi $a\nEOF\n",
    "cat <<-EOF\n\tindented\n\tEOF\n",
    "$EDITOR notes.md",
    "echo $(rm x)",
    "echo `ls` `rm x`",
    "x=$(git rev-parse HEAD) && echo \"$x\"",
    "cat <> f",
    "time rm x",
    "coproc rm x",
    "! grep -q x f",
    "if [ -f x ]; then rm x; elif test -d y; then rmdir y; else echo none; fi",
    "for f in *.go; do gofmt -l \"$f\"; done",
    "while read -r line; do echo \"$line\"; done < input.txt",
    "case \"$1\" in a|b) echo ab;; *) echo other;; esac",
    "[[ -n \"$x\" && $y == z* ]] && echo ok",
    "(cd sub && make) || exit 1",
    "{ echo a; echo b; } > out.txt",
    "f() { local x=1; echo $x; }; f",
    "echo $((1 + 2 * 3))",
    "diff <(sort a) <(sort b)",
    "arr=(a b c); echo \"${arr[@]}\"",
    "echo ${x:-default} ${#y} ${z%%.*}",
    "export PATH=\"$HOME/bin:$PATH\"",
    "echo 'it'\\''s'",
    "echo $'tab\\there'",
    "rg -n 'TODO|FIXME' src/ | head -20",
    "find . -name '*.o' -exec rm {} +",
    "npm test -- --watch=false 2>&1 | tail -50",
    "git log --oneline -n 5 && git status --short",
    "curl -s localhost:8080/health | jq .",
    "docker run --rm -v \"$PWD\":/w -w /w img sh -c 'make test'",
    "pytest -q tests/test_app.py::test_one -x",
    "apply_patch <<'PATCH'\n*** Begin Patch\n*** Update File: a.py\n@@\n-x\n+y\n*** End Patch\nPATCH\n",
    "cat > /tmp/f.json <<'JSON'\n{\"a\": 1}\nJSON\n",
    "echo a; echo b\necho c",
    "# only a comment",
    "",
    "echo \"unterminated",
    "echo 'unterminated",
    "echo $(",
    "if true; then echo x",
    "for x in; do",
    "echo x |",
    "a && ",
    "echo )",
    "case x in",
    "echo `unterminated",
    "fi",
    "done",
    "{ echo x",
    "echo ${",
    "cat <( x",
    "cat <<EOF\nno end",
    "exec {fd}>f",
    "echo $",
};

// Bash accepts these and the grammar does not (or the other way round).
const char* const kKnownDifferences[] = {
    "cat <<A <<B\na\nA\nb\nB\n",  // two here-documents on one line
    "cmd >f <<<x",                  // a here-string after another redirection
    "$",                            // a lone dollar sign
    "[",                            // a lone test bracket
};

// Damaged forms of each corpus line: cut short after each quote or
// bracket, as a stream of agent text sometimes is.
std::vector<std::string> mutated() {
  std::vector<std::string> out;
  for (const char* line : kCorpus) {
    std::string s = line;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::string_view("'\"`(){}").find(s[i]) != std::string_view::npos) out.push_back(s.substr(0, i + 1));
    }
  }
  return out;
}

TEST(ShellDifferential, CorpusAgreesWithBash) {
  for (const char* line : kCorpus) {
    bool ours = weAccept(line);
    EXPECT_EQ(ours, bashAccepts(line)) << "ours " << ours << ": " << line;
  }
}

TEST(ShellDifferential, KnownDifferencesStayDifferent) {
  for (const char* line : kKnownDifferences) EXPECT_NE(weAccept(line), bashAccepts(line)) << line;
}

TEST(ShellDifferential, DamagedLinesAgreeWithBash) {
  for (const std::string& line : mutated()) {
    bool ours = weAccept(line);
    EXPECT_EQ(ours, bashAccepts(line)) << "ours " << ours << ": " << line;
  }
}

}  // namespace
}  // namespace velmor::shellsyntax
