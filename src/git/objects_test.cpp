#include "git/objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/git_repo.h"

namespace velmor::git {
namespace objects_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;
using testing::gitrepo::trimmed;

// What Git says of each object: its type and, for a commit, its tree;
// whether it is stored as a delta, which is left to Git.
struct Told {
  std::string id, type, tree;
  bool delta = false;
};

std::vector<Told> gitTells(const Repo& repo, const std::vector<std::string>& ids) {
  std::string query;
  for (const auto& id : ids) query += id + "\n";
  std::istringstream out(
      repo.git({"cat-file", "--batch-check=%(objectname) %(objecttype) %(deltabase)"}, false, query));
  std::vector<Told> told;
  for (std::string id, type, base; out >> id >> type >> base;) {
    Told t{id, type, "", base.find_first_not_of('0') != std::string::npos};
    if (type == "commit") t.tree = trimmed(repo.git({"rev-parse", id + "^{tree}"}));
    told.push_back(std::move(t));
  }
  return told;
}

TEST(ReadObjectHead, AgreesWithGitLooseAndPacked) {
  for (const std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    Repo repo(format);
    // Commits alike enough for a repack to store some as deltas.
    const std::string message(3000, 'm');
    for (int i = 0; i < 6; i++) {
      repo.write("d/f" + std::to_string(i) + ".txt", std::string(2000, 'x') + std::to_string(i));
      repo.git({"add", "-A"});
      repo.git({"commit", "-q", "-m", message + std::to_string(i)});
    }
    repo.git({"tag", "-a", "-m", "t", "v1"});
    const std::vector<std::string> ids = {
        trimmed(repo.git({"rev-parse", "HEAD"})),       trimmed(repo.git({"rev-parse", "HEAD~3"})),
        trimmed(repo.git({"rev-parse", "HEAD^{tree}"})), trimmed(repo.git({"rev-parse", "HEAD:d"})),
        trimmed(repo.git({"rev-parse", "HEAD:d/f1.txt"})), trimmed(repo.git({"rev-parse", "v1"}))};
    const std::string common = repo.path(".git");
    int deltas = 0;
    // Loose, then packed with deltas on offsets, then on ids.
    for (const std::string useOffsets : {"", "true", "false"}) {
      SCOPED_TRACE(useOffsets.empty() ? "loose" : "offsets " + useOffsets);
      if (!useOffsets.empty()) {
        repo.git({"-c", "repack.useDeltaBaseOffset=" + useOffsets, "repack", "-q", "-a", "-d", "-f", "--window=50",
                  "--depth=50"});
      }
      for (const Told& t : gitTells(repo, ids)) {
        SCOPED_TRACE(t.id);
        auto read = ReadObjectHead(common, t.id);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->type, t.type);
        // A delta's type is its base's; its tree would need the delta
        // applied.
        EXPECT_EQ(read->tree, t.delta ? "" : t.tree);
        deltas += t.delta;
      }
    }
    EXPECT_GT(deltas, 0);
    const std::string missing(ids[0].size(), 'e');
    EXPECT_FALSE(ReadObjectHead(common, missing).has_value());
    EXPECT_FALSE(ReadObjectHead(common, "HEAD").has_value());
  }
}

TEST(ReadObjectHead, LeavesDamagedObjectsToGit) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.commitAll();
  const std::string head = trimmed(repo.git({"rev-parse", "HEAD"}));
  const std::string path = repo.path(".git/objects/" + head.substr(0, 2) + "/" + head.substr(2));
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not zlib at all";
  EXPECT_FALSE(ReadObjectHead(repo.path(".git"), head).has_value());
  // A FIFO where the object should be never stalls the reading.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadObjectHead(repo.path(".git"), head).has_value());
}

}  // namespace objects_test
}  // namespace velmor::git
