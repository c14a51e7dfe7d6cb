/*
 * Checks that blobs read from disk pack and upload as the same contents held in memory do, and
 * that a file changed since its capture ends the visit. Each test builds a temporary checkout,
 * which keeps the paths, the contents and the list of distinct blobs side by side, and takes a
 * file source from it. The pack tests run the visit directly with a callback that records or
 * cancels; the upload test goes through the client of the endpoint fixture.
 */
#include "ferrowick/workspace_blobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "ferrowick/workspace.h"
#include "ferrowick/workspace_upload.h"
#include "standin/accounts.h"
#include "standin/repositories.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

using sourcesnapshot::Entry;

// Bytes that barely compress, so that a few blobs fill a pack.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // The state must not be zero, since shifts and xors would keep it there. An even seed therefore
  // gives the bytes of the next odd one: 2 and 3 are the same, 3 and 4 differ.
  uint64_t x = seed | 1;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return s;
}

// A checkout on disk recorded as a capture records it, with the same
// contents held in memory for comparison.
struct checkout {
  testing::TempDir dir;
  std::vector<Entry> entries;
  WorkspaceContents contents;
  // One entry per distinct content, while entries holds one per added path.
  std::vector<workspaceMissing> missing;

  void add(const std::string& path, const std::string& data) {
    auto slash = path.rfind('/');
    // Makes one level only; the result is ignored because the directory may be there from an
    // earlier file.
    if (slash != std::string::npos) ::mkdir((dir / path.substr(0, slash)).c_str(), 0700);
    testing::WriteFile(dir / path, data);
    std::string h = sourcesnapshot::Digest(data);
    entries.push_back(Entry{path, h, "100644"});
    if (contents.emplace(h, data).second) missing.push_back({h, static_cast<int64_t>(data.size()), ""});
  }

  FileWorkspaceBlobs files() const {
    auto f = FileWorkspaceBlobs::Open(dir.path());
    // ASSERT needs a function returning void, so this can only note the failure.
    EXPECT_TRUE(f.has_value());
    // Sizes come from the captured contents, not from disk, so files altered before this call are
    // still recorded as they were.
    for (const auto& e : entries) f->Add(e.Hash, e.Path, static_cast<int64_t>(contents.at(e.Hash).size()));
    return std::move(*f);
  }
};

// Each pack as its blob count and digest.
base::Result<std::vector<std::string>> packDigests(const base::Context& ctx, const std::vector<workspaceMissing>& m,
                                                   const WorkspaceBlobs& blobs) {
  std::vector<std::string> packs;
  VELMOR_TRY(visitWorkspacePacks(ctx, m, blobs, [&](const std::string& data, const auto& entries) -> base::Status {
    // The digest covers the compressed bytes, so equal lists mean the same members in the same
    // order, split at the same places.
    packs.push_back(fmt::format("{} {}", entries.size(), sourcesnapshot::Digest(data)));
    return base::Ok();
  }));
  return packs;
}

TEST(FileWorkspaceBlobsTest, PacksFromFilesEqualPacksFromMemory) {
  checkout c;
  for (int i = 0; i < 300; ++i) c.add(fmt::format("src/f{:03}.txt", i), fmt::format("file {}\n", i));
  c.add("big/a.bin", noise(3 << 20, 1));  // read in many pieces
  c.add("big/b.bin", noise(2 << 20, 2));
  c.add("empty", "");
  const auto ctx = base::Context::Background();
  auto fromFiles = packDigests(ctx, c.missing, c.files());
  auto fromMemory = packDigests(ctx, c.missing, MemoryWorkspaceBlobs(c.contents));
  ASSERT_TRUE(fromFiles.has_value()) << fromFiles.error().message();
  ASSERT_TRUE(fromMemory.has_value()) << fromMemory.error().message();
  // The small files and the 3 MiB blob share the first pack; the 2 MiB one would take it past 4
  // MiB, so it opens the second, with the empty blob behind it.
  EXPECT_EQ(fromFiles->size(), 2u);
  EXPECT_EQ(*fromFiles, *fromMemory);
}

// A file that no longer holds what the capture recorded fails the visit in
// its turn: the packs before it have gone out, nothing after it is sent.
TEST(FileWorkspaceBlobsTest, ChangedFilesFailInTheirTurn) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string want;  // the message's start
  };
  // Content that reads but does not match gives the bare message. Where opening or the type check
  // fails, the cause follows, so those rows want the colon too.
  const Case cases[] = {
      {"same size, other bytes", [](const std::string& p) { testing::WriteFile(p, "changed!"); },
       "pack source does not match manifest"},
      {"grown", [](const std::string& p) { testing::WriteFile(p, "original plus more"); },
       "pack source does not match manifest"},
      {"shrunk", [](const std::string& p) { testing::WriteFile(p, "orig"); }, "pack source does not match manifest"},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); }, "pack source does not match manifest: "},
      {"a link to the same content",
       [](const std::string& p) {
         testing::WriteFile(p + ".real", "original");
         ::unlink(p.c_str());
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "pack source does not match manifest: "},
      {"a directory",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       },
       "pack source does not match manifest: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    checkout c;
    // Two blobs of 3 MiB exceed the 4 MiB bound, so one.bin goes out alone when two.bin arrives.
    // The visit then fails on changed.txt while the second pack is still filling, and that pack is
    // never handed over.
    c.add("one.bin", noise(3 << 20, 3));
    c.add("two.bin", noise(3 << 20, 4));
    c.add("changed.txt", "original");
    c.add("after.txt", "after");
    tc.change(c.dir / "changed.txt");
    FileWorkspaceBlobs files = c.files();
    std::vector<size_t> visited;
    auto st = visitWorkspacePacks(base::Context::Background(), c.missing, files,
                                  [&](const std::string&, const auto& entries) -> base::Status {
                                    visited.push_back(entries.size());
                                    return base::Ok();
                                  });
    ASSERT_FALSE(st.has_value());
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(st.error().message().rfind(tc.want, 0), 0u) << st.error().message();
    EXPECT_EQ(visited, std::vector<size_t>{1});
  }
}

// Ending the context ends the visit, workers and all, with its error.
TEST(FileWorkspaceBlobsTest, CancelEndsTheVisit) {
  checkout c;
  // At 3 MiB each no two blobs fit one pack, so more packs would follow the first.
  for (int i = 0; i < 12; ++i) c.add(fmt::format("n{:02}.bin", i), noise(3 << 20, 10 + i));
  FileWorkspaceBlobs files = c.files();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int packs = 0;
  auto st = visitWorkspacePacks(ctx, c.missing, files, [&](const std::string&, const auto&) -> base::Status {
    ++packs;
    // The callback itself still succeeds, so the error has to come from the context.
    cancel();
    return base::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().message();
  EXPECT_EQ(packs, 1);
}

using FileUploadTest = EndpointTest;

// An upload from files: sent in packs the first time, proven from the files
// for another account that holds the same content.
TEST_F(FileUploadTest, SendsAndProvesFromFiles) {
  checkout c;
  for (int i = 0; i < 70; ++i) c.add(fmt::format("src/f{:02}.txt", i), fmt::format("content {}\n", i));
  FileWorkspaceBlobs files = c.files();
  auto first = UploadWorkspaceIncremental(client, ctx, standin::kDefaultToken, "github.com/acme/app", c.entries,
                                          files, nullptr, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Reading from files must give the ID computed from the contents in memory.
  EXPECT_EQ(first->SnapshotID, WorkspaceSnapshotID("github.com/acme/app", c.entries, c.contents));
  EXPECT_TRUE(standin::SnapshotComplete(*srv, first->RepositoryID, first->SnapshotID));

  standin::AddAccount(*srv, {.ID = "acct_other", .Email = "other@example.com", .Token = "other-token"});
  // Clears the counts of the first upload, so that the sums below belong to the second.
  standin::ResetRepositoryBodyBytes(*srv);
  auto proved = UploadWorkspaceIncremental(client, ctx, "other-token", "github.com/other/app", c.entries, files,
                                           nullptr, {});
  ASSERT_TRUE(proved.has_value()) << proved.error().message();
  EXPECT_TRUE(standin::SnapshotComplete(*srv, proved->RepositoryID, proved->SnapshotID));
  auto bytes = standin::RepositoryBodyBytes(*srv);
  // Nothing counted as upload and something as proofs shows that the content was proven, not sent
  // again.
  EXPECT_EQ(bytes["upload"], 0);
  EXPECT_GT(bytes["proofs"], 0);
}

}  // namespace
}  // namespace velmor::ferrowick
