/*
 * Checks the review exclusions against real temporary repositories: the size limit variable, the
 * binary test, ignore patterns, Git's own ignore rules, the configured identity and the callback
 * of ReadReviewFiles. Tests that run Git build a Repo, change its files step by step and compare
 * whole results, so an extra or missing path fails as well. Where user settings could leak in,
 * HOME is pointed at a temporary directory first.
 */
#include "sourcesnapshot/exclusions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace velmor::sourcesnapshot {
namespace exclusions_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

base::Context bg() { return base::Context::Background(); }

TEST(ReviewFileLimit, VariableValues) {
  struct Case {
    const char* value;
    // Zero can stand for refusal because the smallest accepted limit is 1.
    int64_t want;  // 0: refused
  } cases[] = {{nullptr, 1048576}, {"", 1048576}, {"20971520", 20971520}, {"1", 1}, {"+5", 5}, {"0", 0},
               {"20971521", 0},     {"1MiB", 0},   {" 5", 0},             {"5 ", 0}, {"-5", 0}, {"99999999999999999999", 0},
               {"+", 0},            {"0x10", 0}};
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    if (c.value) entries.push_back(std::string("VELMOR_REVIEW_MAX_FILE_BYTES=") + c.value);
    const auto env = base::Environment::FromEntries(entries);
    auto r = reviewFileLimit(true, env);
    if (c.want == 0) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), "VELMOR_REVIEW_MAX_FILE_BYTES must be an integer from 1 to 20971520 bytes");
    } else {
      ASSERT_TRUE(r) << (c.value ? c.value : "unset");
      EXPECT_EQ(*r, c.want);
    }
    // Holds for the refused values too, as the variable plays no part outside a workspace.
    EXPECT_EQ(*reviewFileLimit(false, env), 2097152);
  }
}

TEST(BinarySource, NulAndEncoding) {
  EXPECT_FALSE(binarySource(""));
  EXPECT_FALSE(binarySource("plain ascii text that is long enough for the fast path\n"));
  // Holds sequences of two, three and four bytes, so each multi-byte width is decoded once or
  // more.
  EXPECT_FALSE(binarySource("gr\xc3\xbc\xc3\x9f dich \xe2\x80\xa8 \xf0\x9f\x98\x80"));
  EXPECT_TRUE(binarySource(std::string(1, '\0')));
  // The first eight bytes pass as one ASCII word. The next word contains 0xE9, which opens a
  // three-byte sequence, but a space follows, so decoding fails there.
  EXPECT_TRUE(binarySource("Latin-1 caf\xe9 au lait, long enough"));
  // The explicit length of 6 is needed because a plain literal would end at its first NUL.
  EXPECT_TRUE(binarySource(std::string("\xff\xfeh\0i\0", 6)));  // UTF-16
  EXPECT_TRUE(binarySource("\xed\xa0\x80"));                     // an encoded surrogate
  // 0xE2 announces three bytes and just two are left, which covers a sequence cut off by the end
  // of the input.
  EXPECT_TRUE(binarySource("truncated \xe2\x82"));
}

TEST(IgnorePolicy, MatchesByPatternOnly) {
  Repo repo;
  gitReader r{true, bg(), base::Environment::Process(), repo.root(), {}};
  // The user's global excludes and the worktree's own ignore files play no
  // part.
  testing::TempDir home;
  // README.md is among the candidates below and must stay out of the result; it would appear if
  // this global pattern were applied.
  testing::WriteFile(home / "excludes", "*.md\n");
  testing::WriteFile(home / ".gitconfig", "[core]\n\texcludesFile = " + home.path() + "/excludes\n");
  testing::ScopedEnv env;
  env.Set("HOME", home.path().c_str());
  // A temporary directory of this test's own, so that other test processes'
  // working files never read as left behind by this one.
  testing::TempDir tmp;
  env.Set("TMPDIR", tmp.path().c_str());
  repo.write(".gitignore", "*.txt\n");
  // None of these candidates exists on disk. "secret/" has no leading slash and so matches at any
  // depth, "!keep.key" takes back what "*.key" matched, and the name with a newline comes back
  // whole only if paths are separated by NUL. a.txt would match the worktree's .gitignore, which
  // must not count.
  auto m = r.ignoredPaths("secret/\n*.key\n!keep.key\n", {"a.txt", "secret/x.c", "deep/secret/y", "b.key", "keep.key",
                                                          "README.md", "odd\nname.key"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, (SkipMap{{"b.key", ".velmorignore"}, {"deep/secret/y", ".velmorignore"},
                         {"odd\nname.key", ".velmorignore"}, {"secret/x.c", ".velmorignore"}}));
  // An empty policy and an empty candidate list each take the early return.
  EXPECT_TRUE(r.ignoredPaths("", {"a"})->empty());
  EXPECT_TRUE(r.ignoredPaths("*", {})->empty());
  // Anything still in this directory is a scratch repository that ignoredPaths failed to remove.
  for (const auto& e : fs::directory_iterator(tmp.path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(IgnorePolicy, ReadingTheFile) {
  Repo repo;
  // One opened root serves all the steps below, so each call has to look at the directory afresh.
  auto root = base::ConfinedRoot::Open(repo.root());
  ASSERT_TRUE(root);
  EXPECT_EQ(*readIgnorePolicy(*root), "");
  repo.write("elsewhere", "*.c\n");
  repo.symlink("elsewhere", ".velmorignore");
  EXPECT_EQ(*readIgnorePolicy(*root), "") << "a link counts as absent";
  // Removes the link itself; its target stays, which leaves the name free for the directory.
  fs::remove(repo.path(".velmorignore"));
  // A directory is neither missing nor a link, so it has to be an error and not an empty policy.
  fs::create_directories(repo.path(".velmorignore"));
  auto dir = readIgnorePolicy(*root);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read .velmorignore: not a regular file");
  fs::remove(repo.path(".velmorignore"));
  repo.write(".velmorignore", "*.c\n");
  EXPECT_EQ(*readIgnorePolicy(*root), "*.c\n");
}

TEST(GitIgnore, InitialPathsAndUntrackedListing) {
  Repo repo;
  repo.write(".gitignore", "*.log\nbuild/\n");
  repo.write("tracked.log", "t");
  // The -f is needed because tracked.log matches "*.log" and a plain add would refuse it.
  repo.git({"add", "-f", "tracked.log", ".gitignore"});
  repo.commitAll();
  repo.write("new.log", "n");
  repo.write("build/out.o", "o");
  repo.write("real/x.log", "x");
  repo.symlink("real", "linked");
  gitReader r{true, bg(), base::Environment::Process(), repo.root(), {}};
  auto root = base::ConfinedRoot::Open(repo.root());
  SkipMap skipped;
  // One path for each case: tracked.log matches but is in the index, new.log matches and is
  // untracked, gone.log matches without existing, linked/x.log lies behind a symbolic link and is
  // kept from Git, and ok.c matches nothing.
  ASSERT_TRUE(r.excludeGitIgnoredInitial(*root, skipped, {"tracked.log", "new.log", "gone.log", "linked/x.log", "ok.c"}));
  EXPECT_EQ(skipped, (SkipMap{{"gone.log", "Git ignore rules"}, {"new.log", "Git ignore rules"}}));
  auto untracked = r.ignoredUntracked();
  ASSERT_TRUE(untracked);
  // Git's own order and forms; an ignored directory once, with its slash.
  EXPECT_EQ(std::count(untracked->begin(), untracked->end(), "build/"), 1);
  EXPECT_EQ(std::count(untracked->begin(), untracked->end(), "new.log"), 1);
  // The file is covered by its directory's entry and must not be listed a second time.
  EXPECT_EQ(std::count(untracked->begin(), untracked->end(), "build/out.o"), 0);
}

TEST(GitIdentityValues, KeptAndLeftOut) {
  Repo repo;
  testing::TempDir home;
  // The user's own identity stays out of reach.
  const auto env = base::Environment::Process().With("HOME", home.path()).With("XDG_CONFIG_HOME", home.path());
  gitReader r{true, bg(), env, repo.root(), {}};
  EXPECT_FALSE(r.gitIdentity());
  repo.git({"config", "user.name", "  Ada Lovelace "});
  repo.git({"config", "user.email", "ada@example.com"});
  // The blanks around the name are gone. gitIdentity fills in the name and email only, so the
  // third value is what GitIdentity starts with.
  EXPECT_EQ(r.gitIdentity(), (GitIdentity{"Ada Lovelace", "ada@example.com", "git_config"}));
  // The tab spoils the name and the length spoils the email, so there is no identity at all rather
  // than one with two empty fields.
  repo.git({"config", "user.name", "Tab\there"});
  repo.git({"config", "user.email", std::string(309, 'a') + "@example.com"});  // 321 bytes
  EXPECT_FALSE(r.gitIdentity());
  // 308 + 12 bytes make exactly 320, the longest email accepted. The name is still the one with
  // the tab, so the email stands alone.
  repo.git({"config", "user.email", std::string(308, 'a') + "@example.com"});
  EXPECT_EQ(r.gitIdentity(), (GitIdentity{"", std::string(308, 'a') + "@example.com", "git_config"}));
  // A C1 control (U+009B, the terminal's one-byte CSI) is as unwelcome as a tab.
  repo.git({"config", "user.name", "Csi\xc2\x9b" "here"});
  EXPECT_EQ(r.gitIdentity(), (GitIdentity{"", std::string(308, 'a') + "@example.com", "git_config"}));
}

TEST(ReadReviewFilesCallback, ShapesOfAnswers) {
  Repo repo;
  repo.write(".velmorignore", "*.secret\n");
  repo.write("ok.txt", "fine\n");
  repo.write("run.sh", "#!/bin/sh\n", 0755);
  repo.write("x.secret", "s");
  repo.write("bin", std::string("\0", 1));
  repo.write("big", std::string(11, 'b'));
  repo.symlink("ok.txt", "link");
  // With a limit of 10 the script run.sh, exactly ten bytes long, passes and the eleven bytes of
  // big do not.
  const auto env = base::Environment::FromEntries({"VELMOR_REVIEW_MAX_FILE_BYTES=10"});
  std::vector<std::string> seen;
  // Nine paths give six answers: the link, the path outside the worktree and the one under .git
  // get no call. The answers keep the order of this list.
  auto st = ReadReviewFiles(bg(), env, repo.path(""), {"ok.txt", "run.sh", "x.secret", "bin", "big", "link", "gone", "../up", ".git/config"},
                            [&](const std::string& p, const std::string* c, std::string_view mode, std::string_view reason) {
                              seen.push_back(p + "|" + (c ? *c : "-") + "|" + std::string(mode) + "|" + std::string(reason));
                            });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"ok.txt|fine\n|100644|", "run.sh|#!/bin/sh\n|100755|", "x.secret|-||.velmorignore",
                                            "bin|-||binary", "big|-||over the review file size limit", "gone|-||"}));

  auto [ctx, cancel] = base::Context::WithCancel(bg());
  int calls = 0;
  // Cancels from inside the first callback. Both answers are ready by then, so a count of 1 shows
  // that the context is checked between calls too.
  auto stopped = ReadReviewFiles(ctx, env, repo.root(), {"ok.txt", "run.sh"}, [&](auto&&...) {
    calls++;
    cancel();
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled()));
  EXPECT_EQ(calls, 1);
}

TEST(SkippedListing, SortedAndQuoted) {
  std::ostringstream out;
  // Given out of order, to show that the listing sorts by path; the quotes in the name must come
  // out escaped.
  SkipMap skipped{{"b \"q\".txt", "binary"}, {"a.txt", ".velmorignore"}};
  ASSERT_TRUE(WriteSkippedPaths(out, &skipped));
  EXPECT_EQ(out.str(), "Skipped \"a.txt\" (.velmorignore)\nSkipped \"b \\\"q\\\".txt\" (binary)\n");
  std::ostringstream none;
  ASSERT_TRUE(WriteSkippedPaths(none, nullptr));
  EXPECT_EQ(none.str(), "");
}

}  // namespace exclusions_test
}  // namespace velmor::sourcesnapshot
