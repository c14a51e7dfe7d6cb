#include "sourcesnapshot/untracked_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "sourcesnapshot/git_reader.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace velmor::sourcesnapshot {
namespace untracked_record_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

// Every directory and file below dir (its `.git` included) and the
// user's configuration made an hour old, as a worktree is between edits.
void age(const std::string& dir) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) fs::last_write_time(it->path(), old);
  }
  fs::last_write_time(dir, old);
}

struct listed {
  worktreeListing listing;
  bool ok = false;
};

// The worktree's listings through the reader, with proof when given.
listed listOf(const gitReader& r, const untrackedProof& proof = {}) {
  listed out;
  auto l = r.worktreeFiles(nullptr, proof);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  if (l) {
    out.listing = std::move(*l);
    out.ok = true;
  }
  return out;
}

// The reader of a plain repository, its settings and Git's answer to
// which directories its rules exclude, as a capture has them.
struct readerOf {
  explicit readerOf(const Repo& repo)
      : env(base::Environment::Process()),
        found(plainWorkspaceReader(base::Context::Background(), env, repo.root(), true)) {
    if (found) settings = readUntrackedSettings(env, found->reader.plainCommonDir, found->reader.root);
  }
  const gitReader& r() const { return found->reader; }
  std::optional<untrackedSettings> settingsNow() const {
    return readUntrackedSettings(env, r().plainCommonDir, r().root);
  }
  base::Status save(const std::string& path, const worktreeListing& l) const {
    return saveUntrackedRecord(path, r().root, l.untracked, l.index, *settings, l.listedAt,
                               [this](const std::vector<std::string>& dirs) { return r().excludedDirectories(dirs); });
  }

  base::Environment env;
  std::optional<workspaceResult> found;
  std::optional<untrackedSettings> settings;
};

// A recorded listing stands in for Git's only while it is Git's listing:
// after no change it is taken, after every change to what Git lists (a
// file come or gone where Git looks, an ignore rule anywhere Git reads
// them, the tracked paths) Git is asked again and gives the same answer as
// without the record; and so before and after the files are read.
TEST(UntrackedRecord, StandsInForGitOnlyWhileItHolds) {
  struct Case {
    const char* name;
    std::function<void(const Repo&, const std::string& home)> change;
    bool listingChanges;
  } cases[] = {
      {"nothing", [](const Repo&, const std::string&) {}, false},
      {"a file in an ignored directory", [](const Repo& r, const std::string&) { r.write("build/out/new.o", "o"); },
       false},
      {"a new file beside tracked ones", [](const Repo& r, const std::string&) { r.write("a/b/new.txt", "n"); }, true},
      {"a new file in an untracked directory", [](const Repo& r, const std::string&) { r.write("u/v/more.txt", "m"); },
       true},
      {"an untracked file removed", [](const Repo& r, const std::string&) { fs::remove(r.path("u/one.txt")); }, true},
      {"a new file where only ignored ones were", [](const Repo& r, const std::string&) { r.write("logs/keep.txt", "k"); },
       true},
      {"a new file in an empty directory", [](const Repo& r, const std::string&) { r.write("empty/x.txt", "x"); }, true},
      {"a new rule in the top .gitignore",
       [](const Repo& r, const std::string&) { r.write(".gitignore", "/build/\n*.log\nu/\n"); }, true},
      {"a rule gone from a nested .gitignore", [](const Repo& r, const std::string&) { r.write("a/.gitignore", ""); },
       true},
      {"a rule in info/exclude", [](const Repo& r, const std::string&) { r.write(".git/info/exclude", "one.txt\n"); },
       true},
      {"core.excludesFile set",
       [](const Repo& r, const std::string& home) {
         testing::WriteFile(home + "/mine", "u/\n");
         r.git({"config", "core.excludesFile", home + "/mine"});
       },
       true},
      {"the user's excludes file made",
       [](const Repo&, const std::string& home) {
         fs::create_directories(home + "/.config/git");
         testing::WriteFile(home + "/.config/git/ignore", "*.txt\n");
       },
       true},
      {"an untracked file added to the index", [](const Repo& r, const std::string&) { r.git({"add", "u/one.txt"}); },
       true},
      {"an untracked repository's .git removed",
       [](const Repo& r, const std::string&) { fs::remove_all(r.path("nested/.git")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::ScopedEnv env;
    env.Set("HOME", home.path().c_str());
    env.Set("XDG_CONFIG_HOME", nullptr);
    Repo repo;
    repo.write("a/b/f.txt", "f");
    repo.write("a/g.txt", "g");
    repo.write("a/.gitignore", "*.tmp\n");
    repo.write(".gitignore", "/build/\n*.log\n");
    repo.commitAll();
    repo.write("a/x.tmp", "ignored");
    repo.write("u/one.txt", "1");
    repo.write("u/v/two.txt", "2");
    repo.write("build/out/a.o", "o");
    repo.write("logs/run.log", "l");
    fs::create_directories(repo.path("empty"));
    repo.write("nested/f.txt", "f");
    testing::gitrepo::gitIn(repo.path("nested"), {"init", "-q"});
    age(repo.root());

    const readerOf reader(repo);
    ASSERT_TRUE(reader.found && reader.settings);
    const gitReader& r = reader.r();
    const untrackedSettings& settings = *reader.settings;
    const listed first = listOf(r);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.listing.untrackedFromRecord);
    const std::string path = home.path() + "/record";
    ASSERT_TRUE(reader.save(path, first.listing));
    const untrackedRecord record = untrackedRecord::Load(path);
    ASSERT_FALSE(record.empty());
    // Taken at once, unchanged, before and after the files are read.
    const listed taken = listOf(r, {&record, &settings});
    EXPECT_TRUE(taken.listing.untrackedFromRecord);
    EXPECT_EQ(taken.listing.untracked, first.listing.untracked);
    EXPECT_EQ(taken.listing.candidates, first.listing.candidates);

    c.change(repo, home.path());
    auto now = reader.settingsNow();
    ASSERT_TRUE(now);
    const listed git = listOf(r);
    EXPECT_EQ(git.listing.untracked != first.listing.untracked, c.listingChanges) << git.listing.untracked;
    const listed proved = listOf(r, {&record, &*now});
    EXPECT_EQ(proved.listing.untracked, git.listing.untracked);
    EXPECT_EQ(proved.listing.candidates, git.listing.candidates);
    // Nothing Git looks at changed: the record still stands in.
    EXPECT_EQ(proved.listing.untrackedFromRecord, !c.listingChanges);
    auto again = r.worktreeOutputs(&taken.listing, {&record, &*now});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->untracked, git.listing.untracked);
  }
}

// A listing whose directories changed in the tick it was taken proves
// nothing: no record is made, and none from another worktree or a damaged
// file is taken.
TEST(UntrackedRecord, NoRecordOfARecentChangeOrADamagedFile) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.Set("HOME", home.path().c_str());
  Repo repo;
  repo.write("a.txt", "a");
  repo.commitAll();
  repo.write("new/b.txt", "b");
  const readerOf reader(repo);
  ASSERT_TRUE(reader.found && reader.settings);
  const listed fresh = listOf(reader.r());
  const std::string path = home.path() + "/record";
  ASSERT_TRUE(reader.save(path, fresh.listing));
  EXPECT_FALSE(fs::exists(path));

  age(repo.root());
  const listed aged = listOf(reader.r());
  ASSERT_TRUE(reader.save(path, aged.listing));
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(untrackedRecord::Load(path).empty());
  std::string data = testing::ReadFile(path);
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 1);
  testing::WriteFile(path, data);
  EXPECT_TRUE(untrackedRecord::Load(path).empty());
  EXPECT_FALSE(untrackedRecord::Load(path).unchanged());
}

}  // namespace untracked_record_test
}  // namespace velmor::sourcesnapshot
