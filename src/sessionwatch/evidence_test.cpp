/*
 * Builds manifests by hand and checks which files quickEvidence keeps. The first test holds all
 * contents in memory and covers priority, budget and the two sides; the second keeps them in a
 * store that counts its reads, to show that the selection is repeated in few batches.
 */
#include "sessionwatch/evidence.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "sourcesnapshot/stored_contents_fixture.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {
namespace evidence_test {

using sourcesnapshot::Entry;
using sourcesnapshot::Manifest;

// Assembles a manifest with its contents in memory. Blobs are keyed by digest, so equal bodies on
// both sides share one blob.
struct Builder {
  Manifest m{.Version = 1, .Scope = "worktree", .BaseRef = "b", .HeadRef = "h"};
  void base(const std::string& path, const std::string& body, std::string mode = "100644") {
    m.Base.push_back({path, add(body), std::move(mode)});
  }
  void target(const std::string& path, const std::string& body, std::string mode = "100644") {
    m.Target.push_back({path, add(body), std::move(mode)});
  }
  std::string add(const std::string& body) {
    std::string h = sourcesnapshot::Digest(body);
    m.Blobs[h] = body;
    return h;
  }
};

std::vector<std::string> paths(const std::vector<Entry>& side) {
  std::vector<std::string> out;
  for (const auto& e : side) out.push_back(e.Path);
  return out;
}

std::vector<ferrowick::WorkspaceHypothesis> naming(std::vector<std::string> ps) {
  std::vector<ferrowick::WorkspaceHypothesis> out;
  for (auto& p : ps) out.push_back({.Path = p, .Line = 1, .Hypothesis = "h", .Check = "c"});
  return out;
}

TEST(QuickEvidenceTest, BudgetOrderBinaryAndSides) {
  Builder b;
  std::string tenK(10 << 10, 'u');
  b.base("big.txt", "old");
  // At 300 KiB this file is over the 256 KiB budget by itself, whatever else is chosen.
  b.target("big.txt", std::string(300 << 10, 'b'));
  b.base("gone.txt", "deleted");
  // The length of five keeps the final NUL, the byte that makes the file binary.
  b.base("image.png", std::string("\x89PNG\0", 5));
  b.target("image.png", std::string("\x89PNG\0", 5));
  b.base("mode.sh", "same");
  b.target("mode.sh", "same", "100755");
  b.target("new.txt", std::string(2 << 10, 'n'));
  b.base("unchanged.txt", tenK);
  b.target("unchanged.txt", tenK);

  // The repeated name must not be charged three times, and a name found on neither side must not
  // fail the call.
  auto ev = quickEvidence(base::Context::Background(),
                          naming({"unchanged.txt", "unchanged.txt", "unchanged.txt", "image.png", "nowhere.txt"}), b.m);
  ASSERT_TRUE(ev);
  // The hypothesis file once on both sides; the 300 KiB change left out, the
  // 2 KiB one after it taken; the deletion on the base side only; the
  // binary file and the mode-only change not at all.
  EXPECT_EQ(paths(ev->Base), (std::vector<std::string>{"gone.txt", "unchanged.txt"}));
  EXPECT_EQ(paths(ev->Target), (std::vector<std::string>{"new.txt", "unchanged.txt"}));
  int64_t total = 0;
  for (const auto& side : {ev->Base, ev->Target}) {
    for (const auto& e : side) total += static_cast<int64_t>(ev->Blobs.at(e.Hash).size());
  }
  // The 10 KiB file counts once per side, new.txt adds 2 KiB, and the 7 is the length of
  // "deleted": 22535 bytes in all.
  EXPECT_EQ(total, (20 << 10) + (2 << 10) + 7);
  EXPECT_EQ(ev->BaseRef, "b");
  EXPECT_EQ(ev->HeadRef, "h");

  Builder empty;
  auto none = quickEvidence(base::Context::Background(), {}, empty.m);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Base.empty() && none->Target.empty() && none->Blobs.empty());
}

TEST(QuickEvidenceTest, StoredContentsAreReadInBatchesAndABinaryFreesItsShare) {
  auto store = std::make_shared<sourcesnapshot::stored_contents_fixture::storedContents>();
  Manifest m{.Version = 1, .Scope = "worktree"};
  // A binary file that fits by size takes the budget until it is read;
  // the file after it fits only once the binary one is passed over.
  m.Target.push_back({"a.bin", store->add(std::string(200 << 10, '\0')), "100644"});
  // 200 KiB and 100 KiB together exceed 256 KiB, so this file is turned down as long as a.bin is
  // counted.
  m.Target.push_back({"b.txt", store->add(std::string(100 << 10, 'b')), "100644"});
  // Each size differs, so each file has its own hash. Together they are 20190 bytes and fit beside
  // either of the two large files.
  for (int i = 0; i < 20; ++i) {
    m.Target.push_back({"c" + std::to_string(i) + ".txt", store->add(std::string(1000 + i, 'c')), "100644"});
  }
  m.Stored = store;
  auto ev = quickEvidence(base::Context::Background(), {}, m);
  ASSERT_TRUE(ev);
  // b.txt and the twenty small files.
  EXPECT_EQ(ev->Target.size(), 21u);
  EXPECT_EQ(ev->Target[0].Path, "b.txt");
  EXPECT_FALSE(ev->Blobs.contains(m.Target[0].Hash));
  EXPECT_EQ(ev->Blobs.at(m.Target[1].Hash).size(), size_t(100 << 10));
  // The first round reads a.bin and the small files, the second reads b.txt, which now fits, and
  // the third finds nothing unread.
  EXPECT_LE(store->reads, 2);
}

}  // namespace evidence_test
}  // namespace velmor::sessionwatch
