#include "sourcesnapshot/worktree_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sourcesnapshot/manifest.h"
#include "support/tempdir.h"

namespace velmor::sourcesnapshot {
namespace worktree_facts_test {

namespace fs = std::filesystem;

knownWorktreeFile fileOf(uint32_t mtime, int64_t size) {
  knownWorktreeFile f;
  f.stat.mtimeSec = mtime;
  f.stat.size = static_cast<uint32_t>(size);
  f.stat.mode = 0100644;
  f.facts = {Digest(std::to_string(mtime)), size, false, false};
  return f;
}

std::string pathOf(int i) { return "d/f" + std::to_string(i); }

// A few small files learnt since the last write wait for more; the facts
// written before stay as they were, so those files are simply read again.
// Many files, large ones or files gone are written at once.
TEST(WorktreeFacts, AFewSmallChangesWaitForMore) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/facts";
  constexpr int kFiles = 64;
  {
    worktreeFacts w = worktreeFacts::Load(path);
    for (int i = 0; i < kFiles; i++) w.put(pathOf(i), fileOf(1000 + i, 10));
    ASSERT_TRUE(w.save());
  }
  ASSERT_TRUE(fs::exists(path));
  const auto written = fs::last_write_time(path);
  struct Case {
    const char* name;
    int changed;       // files learnt anew
    int64_t size;      // each
    int gone;          // files no longer met
    bool rewritten;
  } cases[] = {
      {"nothing changed", 0, 10, 0, false},
      {"one small file", 1, 10, 0, false},
      {"one in sixteen", kFiles / 16, 10, 0, false},
      {"more than one in sixteen", kFiles / 16 + 1, 10, 0, true},
      {"one large file", 1, 2 << 20, 0, true},
      {"many gone", 0, 10, kFiles / 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::last_write_time(path, written);
    worktreeFacts w = worktreeFacts::Load(path);
    ASSERT_NE(w.find(pathOf(0)), nullptr);
    for (int i = c.gone; i < kFiles; i++) {
      w.put(pathOf(i), i < c.gone + c.changed ? fileOf(5000 + i, c.size) : *w.find(pathOf(i)));
    }
    ASSERT_TRUE(w.save());
    EXPECT_EQ(fs::last_write_time(path) != written, c.rewritten);
    worktreeFacts again = worktreeFacts::Load(path);
    const knownWorktreeFile* first = again.find(pathOf(c.gone));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->stat.mtimeSec, c.rewritten && c.changed ? 5000u + c.gone : 1000u + c.gone);
    if (c.rewritten) {
      // Put back for the next case.
      worktreeFacts back = worktreeFacts::Load(path);
      for (int i = 0; i < kFiles; i++) back.put(pathOf(i), fileOf(1000 + i, 10));
      ASSERT_TRUE(back.save());
    }
  }
}

}  // namespace worktree_facts_test
}  // namespace velmor::sourcesnapshot
