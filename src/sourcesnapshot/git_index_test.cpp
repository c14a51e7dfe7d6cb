#include "sourcesnapshot/git_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/crypto.h"
#include "sourcesnapshot/git_reader.h"
#include "support/git_repo.h"

namespace velmor::sourcesnapshot {
namespace git_index_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;

// Files dated well before the index is written, so that Git's racily
// clean rule leaves them trusted.
void age(const Repo& repo) {
  for (const auto& f : fs::recursive_directory_iterator(repo.root())) {
    if (f.path().string().find("/.git") != std::string::npos) continue;
    const struct timeval old[2] = {{1577836800, 0}, {1577836800, 0}};
    ::lutimes(f.path().c_str(), old);
  }
}

// A file dated after any index written now: racily clean whenever Git
// writes the index.
void dateAhead(const Repo& repo, const std::string& rel) {
  const struct timeval ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ::lutimes(repo.path(rel).c_str(), ahead);
}

std::string indexOf(const Repo& repo) { return repo.path(".git/index"); }

// A path of more than the 4,095 bytes the entry's length field holds.
std::string longPath() {
  std::string p;
  for (int i = 0; i < 24; i++) p += std::string(200, static_cast<char>('a' + i % 26)) + "/";
  return p + "leaf.txt";
}

struct indexCase {
  std::string name;
  std::string format = "sha1";
  std::function<void(const Repo&)> setup;
  bool read = true;                    // read here, or left to Git
  std::set<std::string> trusted = {};  // trustedStats' paths, when read
};

// The listing read from the index is what `git ls-files --stage -z`
// prints, in every form Git writes; the forms this reader leaves to Git
// are refused, and the reader's listing then comes from Git, the same.
TEST(GitIndex, ListsWhatGitLists) {
  const std::string emptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  std::vector<indexCase> cases = {
      {.name = "no index yet", .setup = [](const Repo&) {}},
      {.name = "version 2",
       .setup =
           [](const Repo& r) {
             r.write("a.b", "1\n");
             r.write("a/c", "2\n");
             r.write("a-b/x", "3\n");
             r.write("run.sh", "#!/bin/sh\n", 0755);
             r.symlink("a.b", "link");
             age(r);
             r.git({"add", "-A"});
             r.git({"update-index", "--index-version", "2"});
           },
       .trusted = {"a.b", "a/c", "a-b/x", "run.sh"}},
      {.name = "version 3: intent to add, skip-worktree, a racily clean file",
       .setup =
           [](const Repo& r) {
             r.write("kept.txt", "k\n");
             r.write("skipped.txt", "s\n");
             r.write("later.txt", "l\n");
             age(r);
             r.git({"add", "kept.txt", "skipped.txt"});
             r.git({"add", "-N", "later.txt"});
             r.git({"update-index", "--skip-worktree", "skipped.txt"});
             r.write("racy.txt", "r\n");
             dateAhead(r, "racy.txt");
             r.git({"add", "racy.txt"});
             r.git({"update-index", "--index-version", "3"});
           },
       .trusted = {"kept.txt"}},
      {.name = "version 4: paths built on the one before",
       .setup =
           [](const Repo& r) {
             for (const char* p : {"dir/sub/one.txt", "dir/sub/one.txt.orig", "dir/sub/two.txt", "dir/x", "dirt", "z"}) {
               r.write(p, std::string(p) + "\n");
             }
             age(r);
             r.git({"add", "-A"});
             r.git({"update-index", "--add", "--cacheinfo", "100644,e69de29bb2d1d6434b8b29ae775ad8c2e48c5391," + longPath()});
             r.git({"update-index", "--index-version", "4"});
           },
       // An entry added without a file has no stat information a file could
       // match; it is trusted all the same.
       .trusted = {"dir/sub/one.txt", "dir/sub/one.txt.orig", "dir/sub/two.txt", "dir/x", "dirt", "z", longPath()}},
      {.name = "a path over 4,095 bytes in version 2",
       .setup =
           [&](const Repo& r) {
             r.git({"update-index", "--add", "--cacheinfo", "100644," + emptyBlob + "," + longPath()});
             r.git({"update-index", "--index-version", "2"});
           },
       .trusted = {longPath()}},
      {.name = "merge conflict stages",
       .setup =
           [](const Repo& r) {
             r.write("f.txt", "base\n");
             r.commitAll();
             r.git({"checkout", "-q", "-b", "other"});
             r.write("f.txt", "other\n");
             r.commitAll();
             r.git({"checkout", "-q", "main"});
             r.write("f.txt", "main\n");
             r.commitAll();
             r.git({"merge", "-q", "other"}, true);
           }},
      {.name = "SHA-256 repository",
       .format = "sha256",
       .setup =
           [](const Repo& r) {
             r.write("a.txt", "a\n");
             r.write("b/c.txt", "c\n");
             age(r);
             r.git({"add", "-A"});
           },
       .trusted = {"a.txt", "b/c.txt"}},
      {.name = "split index",
       .setup =
           [](const Repo& r) {
             r.write("a.txt", "a\n");
             r.git({"add", "-A"});
             r.git({"update-index", "--split-index"});
             r.write("b.txt", "b\n");
             r.git({"add", "-A"});
           },
       .read = false},
      {.name = "sparse index",
       .setup =
           [](const Repo& r) {
             r.write("in/a.txt", "a\n");
             r.write("out/b.txt", "b\n");
             r.commitAll();
             r.git({"sparse-checkout", "set", "--cone", "--sparse-index", "in"});
           },
       .read = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(c.format);
    c.setup(repo);
    const std::string fromGit = repo.git({"ls-files", "--stage", "-z"});
    auto index = readGitIndex(indexOf(repo), c.format == "sha1" ? 40 : 64);
    ASSERT_EQ(index.has_value(), c.read);
    if (index) {
      EXPECT_EQ(stageListing(*index), fromGit);
      std::set<std::string> trusted;
      for (const auto& [path, st] : trustedStats(*index)) trusted.emplace(path);
      EXPECT_EQ(trusted, c.trusted);
    }
    auto ws = workspaceReader(base::Context::Background(), base::Environment::Process(), repo.root(), true);
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->reader.oidHexLen, c.format == "sha1" ? 40u : 64u);
    std::shared_ptr<const gitIndex> parsed;
    auto listed = ws->reader.stageListing(&parsed);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, fromGit);
    EXPECT_EQ(parsed != nullptr, c.read);
  }
}

// The index is outside input: a damaged, truncated, reordered or foreign
// file is refused without reading past its end, and a checksum Git was
// told to skip (all zeros) is accepted.
TEST(GitIndex, RefusesWhatItCannotTrust) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.git({"add", "-A"});
  const std::string good = testing::ReadFile(indexOf(repo));
  const std::string expected = repo.git({"ls-files", "--stage", "-z"});
  const std::string path = repo.tmp() + "/index";
  auto readOf = [&](const std::string& bytes) {
    testing::WriteFile(path, bytes);
    return readGitIndex(path, 40);
  };
  auto body = [&](const std::string& bytes) { return bytes.substr(0, bytes.size() - 20); };
  auto sealed = [&](const std::string& b) { return b + base::Sha1(b); };

  ASSERT_TRUE(readOf(good));
  EXPECT_EQ(stageListing(*readOf(good)), expected);
  EXPECT_FALSE(readGitIndex(path, 64)) << "read with the wrong object format";
  EXPECT_FALSE(readGitIndex(path, 12));
  auto zeroed = readOf(body(good) + std::string(20, '\0'));
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(stageListing(*zeroed), expected);
  for (std::size_t n = 0; n < good.size(); n++) EXPECT_FALSE(readOf(good.substr(0, n))) << n << " bytes";
  std::string flipped = good;
  flipped[70] ^= 1;
  EXPECT_FALSE(readOf(flipped));

  // With valid checksums: entries out of order, more entries than bytes,
  // an unknown version, an unknown required extension.
  std::string swapped = body(good);
  const std::size_t entry = 72;  // 62 bytes and "a.txt", padded to eight
  ASSERT_EQ(swapped.substr(12 + 62, 5), "a.txt");
  std::swap_ranges(swapped.begin() + 12, swapped.begin() + 12 + entry, swapped.begin() + 12 + entry);
  EXPECT_FALSE(readOf(sealed(swapped)));
  std::string many = body(good);
  many[11] = 100;
  EXPECT_FALSE(readOf(sealed(many)));
  std::string version = body(good);
  version[7] = 5;
  EXPECT_FALSE(readOf(sealed(version)));
  EXPECT_FALSE(readOf(sealed(body(good) + std::string("abcd\0\0\0\0", 8))));
  EXPECT_TRUE(readOf(sealed(body(good) + std::string("ABCD\0\0\0\0", 8))));

  // An index is unchanged while its size and checksum stay, never when it
  // carries no checksum.
  testing::WriteFile(path, good);
  EXPECT_TRUE(indexUnchanged(path, *readOf(good)));
  EXPECT_FALSE(indexUnchanged(path, *readOf(body(good) + std::string(20, '\0'))));
  const gitIndex before = *readOf(good);
  repo.write("c.txt", "c\n");
  repo.git({"add", "c.txt"});
  testing::WriteFile(path, testing::ReadFile(indexOf(repo)));
  EXPECT_FALSE(indexUnchanged(path, before));
  fs::remove(path);
  EXPECT_FALSE(indexUnchanged(path, before));
  auto missing = readGitIndex(path, 40);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(indexUnchanged(path, *missing));

  // Not a regular file, or a link to one: refused without being opened.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(readGitIndex(path, 40));
  fs::remove(path);
  fs::create_symlink(indexOf(repo), path);
  EXPECT_FALSE(readGitIndex(path, 40));
}

// HEAD's files taken from the index are those `ls-tree -r` lists, in its
// order, whether the index's cache tree names HEAD's tree (skip-worktree
// files and links among them) or no longer does (a file added with -N, a
// staged change).
TEST(GitIndex, HeadTreeFromTheIndexIsGitsTree) {
  Repo repo;
  repo.write("b/z.txt", "z\n");
  repo.write("b.c", "c\n");
  repo.write("run.sh", "#!/bin/sh\n", 0755);
  repo.symlink("b.c", "link");
  repo.write("skipped.txt", "s\n");
  repo.commitAll();
  repo.git({"update-index", "--skip-worktree", "skipped.txt"});
  // The commit writes the cache tree anew.
  repo.git({"commit", "-q", "--allow-empty", "-m", "again"});
  auto ws = workspaceReader(base::Context::Background(), base::Environment::Process(), repo.root(), true);
  ASSERT_TRUE(ws);
  const gitReader& r = ws->reader;
  for (const bool cacheTreeValid : {true, false}) {
    SCOPED_TRACE(cacheTreeValid);
    if (!cacheTreeValid) {
      repo.write("later.txt", "l\n");
      repo.git({"add", "-N", "later.txt"});
      repo.write("b/z.txt", "changed\n");
      repo.git({"add", "b/z.txt"});
    }
    auto resolved = r.resolveHeadAndRefs();
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->headTree, testing::gitrepo::trimmed(repo.git({"rev-parse", "HEAD^{tree}"})));
    auto index = readGitIndex(indexOf(repo), 40);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->cachedTree == resolved->headTree, cacheTreeValid);
    auto fromIndex = r.headTreeEntries(*resolved, r.readIndex());
    auto fromGit = r.treeEntries(resolved->head);
    ASSERT_TRUE(fromIndex);
    ASSERT_TRUE(fromGit);
    EXPECT_EQ(*fromIndex, *fromGit);
    EXPECT_EQ(fromGit->size(), 4u);
  }
}

}  // namespace git_index_test
}  // namespace velmor::sourcesnapshot
