/*
 * Pins down how command lines become trees and how parsing gives up. The shape cases go through
 * describe, which turns a finished tree into nested text, so a whole structure is compared as one
 * string. The other tests call Parse directly for what that text leaves out: which error came
 * back, the byte offsets of parts, and how a limit or a canceled context ends a parse. Parse takes
 * its Budget by reference and spends from it, so each parse here starts with one of its own.
 */
#include "shellsyntax/tree.h"

#include <gtest/gtest.h>

#include <string>

#include "shellsyntax/describe.h"

namespace velmor::shellsyntax {
namespace {

// A failed parse comes back as text too, so a shape case that stops parsing shows its error
// message in the comparison.
std::string describe(std::string_view line) {
  Budget budget = Budget::Default();
  auto tree = Parse(base::Context::Background(), line, budget);
  if (!tree) return "error: " + tree.error().message();
  return Describe(*tree);
}

// The shapes callers rely on, the grammar's misreadings mended among them.
TEST(ShellTree, Shapes) {
  // In the expected text, a redirection prints its descriptor, if any, right before the operator:
  // "2>" or "3<<". A here-document prints its body as written, after "quoted" when its delimiter
  // was quoted; only an unquoted body has substitutions parsed below it. The marks "!", "&" and
  // "coproc" belong to the statement, not the call. An assignment shows its value but not its
  // name, and "time -p" leaves no trace. Escapes stay raw: $'a\tb' is dsq:a\tb, with the
  // backslash.
  struct Case {
    const char* line;
    const char* tree;
  } cases[] = {
      // A redirection on a list goes to its last command; "&" to the list.
      {"ls 2>/dev/null && echo x > f &",
       "(program (stmt & (list (stmt (call (word (lit:ls))) (redir 2> (word (lit:/dev/null)))) (stmt (call (word "
       "(lit:echo)) (word (lit:x))) (redir > (word (lit:f)))))))"},
      {"cd app && python3 <<'EOF'\nPath(p).write_bytes(b)\nEOF\n",
       "(program (stmt (list (stmt (call (word (lit:cd)) (word (lit:app)))) (stmt (call (word (lit:python3))) (redir "
       "<< quoted body=Path(p).write_bytes(b)\n)))))"},
      {"time -p rm x", "(program (stmt (call (word (lit:rm)) (word (lit:x)))))"},
      {"coproc rm x", "(program (stmt coproc (call (word (lit:rm)) (word (lit:x)))))"},
      // Two backtick substitutions in one word are two, not one.
      {"echo `ls` `rm x`",
       "(program (stmt (call (word (lit:echo)) (word (other (stmt (call (word (lit:ls)))) (stmt (call (word (lit:rm)) "
       "(word (lit:x)))))))))"},
      {"echo `a \\` b`", "(program (stmt (call (word (lit:echo)) (word (other (stmt (call (word (lit:a)) (word (lit:\\`)) (word (lit:b)))))))))"},
      {"echo `cat <> f` `cat <<<x`",
       "(program (stmt (call (word (lit:echo)) (word (other (stmt (call (word (lit:cat))) (redir <> (word (lit:f)))) "
       "(stmt (call (word (lit:cat))) (redir <<< (word (lit:x)))))))))"},
      {"cat <> f", "(program (stmt (call (word (lit:cat))) (redir <> (word (lit:f)))))"},
      {"echo $'a\\tb' \"\"", "(program (stmt (call (word (lit:echo)) (word (dsq:a\\tb)) (word (dq)))))"},
      {"! a=1 cmd \"x$y\" 'q' | tee y",
       "(program (stmt (pipe (stmt ! (call (assign (word (lit:1))) (word (lit:cmd)) (word (dq (lit:x) (other (other)))) "
       "(word (sq:q)))) (stmt (call (word (lit:tee)) (word (lit:y)))))))"},
      {"x=$(rm a)", "(program (stmt (call (assign (word (other (stmt (call (word (lit:rm)) (word (lit:a))))))))))"},
      {"cat 3<<EOF\nhi\nEOF\n", "(program (stmt (call (word (lit:cat))) (redir 3<< body=hi\n)))"},
      {"{ rm x; } > out",
       "(program (stmt (other (stmt (call (word (lit:rm)) (word (lit:x))))) (redir > (word (lit:out)))))"},
      {"a; b &", "(program (stmt (call (word (lit:a)))) (stmt & (call (word (lit:b)))))"},
      // What follows a here-document's delimiter continues the command
      // that has it.
      {"cat <<'E' | x --y\nbody\nE\n",
       "(program (stmt (pipe (stmt (call (word (lit:cat))) (redir << quoted body=body\n)) (stmt (call (word (lit:x)) "
       "(word (lit:--y)))))))"},
      {"cd d && cat <<E && rm x\n$(ls)\nE\n",
       "(program (stmt (list (stmt (call (word (lit:cd)) (word (lit:d)))) (stmt (list (stmt (call (word (lit:cat))) "
       "(redir << body=$(ls)\n (word (other (stmt (call (word (lit:ls)))))))) (stmt (call (word (lit:rm)) (word "
       "(lit:x)))))))))"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.line), c.tree) << c.line;
}

// Each line stops with something still open: a quote, an if, a substitution, the right side of &&.
// Such a line has to fail as a whole rather than give a partial tree.
TEST(ShellTree, Failures) {
  for (const char* line : {"echo 'unbalanced", "if true; then", "echo $(", "a && ", "cat <( x"}) {
    Budget budget = Budget::Default();
    auto tree = Parse(base::Context::Background(), line, budget);
    ASSERT_FALSE(tree) << line;
    EXPECT_TRUE(tree.error().Is(ErrSyntax())) << line << ": " << tree.error().message();
  }
}

TEST(ShellTree, PartOffsetsAndLiterals) {
  Budget budget = Budget::Default();
  auto tree = Parse(base::Context::Background(), "cp \"a b\"'c'd $x", budget);
  ASSERT_TRUE(tree) << tree.error().message();
  std::vector<Literal> literals;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  // Returning true for the program, statement and call lets the walk reach the words. Returning
  // false at a word keeps it out of the parts, so a word nested inside one would not be counted.
  tree->Walk([&](NodeId id) {
    const Node& n = tree->node(id);
    if (n.kind != Kind::kWord) return true;
    literals.push_back(LiteralParts(*tree, tree->Parts(id)));
    for (NodeId p : tree->Parts(id)) spans.emplace_back(tree->node(p).start, tree->node(p).end);
    return false;
  });
  ASSERT_EQ(literals.size(), 3u);
  // Three adjacent parts make one word: "a b", c and d join to "a bcd" with the quote marks
  // dropped.
  EXPECT_EQ(literals[1].text, "a bcd");
  EXPECT_TRUE(literals[1].literal);
  // The value of $x is not known from the line, so the word is not literal and its text must stay
  // empty.
  EXPECT_FALSE(literals[2].literal);
  EXPECT_EQ(literals[2].text, "");
  // Ends are exclusive and quoted parts include their quote marks: "a b" covers bytes 3 to 8, 'c'
  // 8 to 11 and the bare d 11 to 12. The gaps at 2 and 12 are the spaces between words.
  std::vector<std::pair<uint32_t, uint32_t>> want{{0, 2}, {3, 8}, {8, 11}, {11, 12}, {13, 15}};
  EXPECT_EQ(spans, want);
}

// Hostile lines end within the budget instead of running for seconds.
TEST(ShellTree, Budget) {
  // 1048576 marks is an even number, so they pair up into empty strings and no quote is left open.
  std::string quotes(1 << 20, '"');
  // The line is 1 MiB and the byte allowance four times that, which leaves the 200 ms deadline as
  // the tight limit.
  Budget budget{std::chrono::steady_clock::now() + std::chrono::milliseconds(200), 4 << 20, 8};
  auto started = std::chrono::steady_clock::now();
  auto tree = Parse(base::Context::Background(), quotes, budget);
  EXPECT_FALSE(tree);
  // Generous: only a parse that ignored its deadline takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The line has 15 bytes against an allowance of 10. Time and bytes share one error, so the
  // deadline is set far off to make the bytes the cause.
  Budget small{std::chrono::steady_clock::now() + std::chrono::seconds(5), 10, 8};
  auto over = Parse(base::Context::Background(), "echo 0123456789", small);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrOverBudget()));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Canceled before the parse begins. The line is valid and the budget ample, so the error can
  // only come from the context.
  cancel();
  Budget plenty = Budget::Default();
  auto canceled = Parse(ctx, "ls", plenty);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace velmor::shellsyntax
