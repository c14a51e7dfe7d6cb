/*
 * Checks ignoring at three levels: one pattern against one name, a fixed rule list against project
 * paths, and the rules loaded from a project on disk. The first two run tables of cases. The last
 * keeps one open root and changes the ignore file underneath it between loads, so its steps depend
 * on their order.
 */
#include "pack/ignore.h"

#include <gtest/gtest.h>

#include "pack/project_fixture.h"

namespace velmor::pack {
namespace ignore_test {

TEST(MatchPattern, Table) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "build.log", true},
      {"*.log", "dir/build.log", false},  // "*" never crosses "/"
      {"dir/*.log", "dir/build.log", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*bc", "abcbc", true},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"!keep", "!keep", true},  // no negation: "!" is literal
      {"[", "[", false},         // malformed patterns match nothing
      {"[]a]", "a", false},
      {"[a-", "a", false},
      {"x\\", "x\\", false},
      {"ab[", "ab", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(IgnoreRules, Table) {
  // The blank rule must match nothing and the padded one must act as "notes.txt". A rule without a
  // slash also applies to the last element of a deeper path, while "docs/private" has one and is
  // tried only with whole paths.
  IgnoreRules rules{{"node_modules/", ".env", ".env.*", "build/", "*.map", "docs/private", "  ", " notes.txt "}};
  struct Case {
    std::string path;
    bool dir;
    bool want;
  };
  const Case cases[] = {
      {"node_modules", true, true},
      {"lib/node_modules", true, true},        // base name
      {"node_modules", false, false},          // directory-only rule, a file
      {"node_modules/x.js", false, true},      // below the directory
      {".env", false, true},
      {"config/.env", false, true},
      {".env.production", false, true},
      {".envrc", false, false},
      {"build", false, false},
      {"build/out.js", false, true},
      {"dist/app.js.map", false, true},
      {"dist/app.js", false, false},
      {"docs/private", true, true},
      {"docs/private/a.md", false, true},
      {"docs/privately.md", false, false},
      {"notes.txt", false, true},  // rules are trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(rules.Ignored(c.path, c.dir), c.want) << c.path;
}

TEST(LoadIgnore, BuiltinsThenTheProjectsLines) {
  fixture::Project p;
  auto root = base::ConfinedRoot::Open(p.dir);
  ASSERT_TRUE(root);
  auto none = LoadIgnore(*root);
  ASSERT_TRUE(none);
  // This count fixes the indexes used below: the built-in rules take 0 to 9, so the project's
  // first line lands at 10. Adding a built-in rule means changing all of these numbers.
  EXPECT_EQ(none->rules.size(), 10u);
  EXPECT_TRUE(none->Ignored("Dockerfile", false));
  // Of these four lines the comment and the empty one give no rule. The third loses its spaces and
  // the carriage return, and the "!" line stays as literal text.
  p.Write(".ziruvovodignore", "# comment\n\n  *.tmp \r\n!important\n");
  auto rules = LoadIgnore(*root);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->rules.size(), 12u);
  EXPECT_EQ(rules->rules[10], "*.tmp");
  EXPECT_EQ(rules->rules[11], "!important");
  // A FIFO in its place neither blocks nor counts as absent.
  std::filesystem::remove(p.Path(".ziruvovodignore"));
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(p.Path(".ziruvovodignore").c_str(), 0644), 0);
  auto fifo = LoadIgnore(*root);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "read .ziruvovodignore: not a regular file");
}

}  // namespace ignore_test
}  // namespace velmor::pack
