// A captured manifest's contents as the upload reads them: read ahead in
// batches once the order is known, with the same bytes and the same
// failures as blob by blob.
#include "reviewloop/manifest_blobs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sourcesnapshot/capture.h"
#include "support/git_repo.h"

namespace velmor::reviewloop {
namespace {

std::string readAll(const manifestBlobs& blobs, const std::string& hash, base::Status& st) {
  std::string out;
  std::vector<char> scratch(7);  // several pieces per blob
  st = blobs.Read(base::Context::Background(), hash, scratch, [&](std::string_view piece) -> base::Status {
    out.append(piece);
    return base::Ok();
  });
  return out;
}

TEST(ManifestBlobsTest, ReadAheadGivesWhatBlobByBlobGives) {
  testing::gitrepo::Repo repo;
  std::map<std::string, std::string> want;  // path → contents at capture
  for (int i = 0; i < 6; i++) {
    repo.write("kept/f" + std::to_string(i) + ".txt", "committed " + std::to_string(i) + "\n");
  }
  repo.commitAll();
  // Base versions only Git still holds, edited files and a new one.
  for (int i = 0; i < 3; i++) repo.write("kept/f" + std::to_string(i) + ".txt", "edited " + std::to_string(i) + "\n");
  repo.write("new.txt", "new file\n");

  sourcesnapshot::CaptureOptions opts{.Workspace = true, .Dir = repo.root(), .Env = base::Environment::Process()};
  opts.Output = sourcesnapshot::CaptureOutput::kManifest;
  sourcesnapshot::Capture c;
  ASSERT_TRUE(sourcesnapshot::CaptureWorktree(base::Context::Background(), opts, c));
  const sourcesnapshot::Manifest& m = *c.Snapshot;
  ASSERT_TRUE(m.Stored);
  std::vector<std::string> hashes;
  m.Stored->ForEach([&](const std::string& h, const auto&) { hashes.push_back(h); });
  ASSERT_GE(hashes.size(), 9u);  // 6 base, 3 edited, the new file

  // Read as captured; then with a file edited after the capture, which
  // fails alone, read ahead or not.
  const std::string changed = sourcesnapshot::Digest("edited 1\n");
  for (bool edited : {false, true}) {
    if (edited) repo.write("kept/f1.txt", "edited again\n");
    for (bool ahead : {false, true}) {
      SCOPED_TRACE(fmt::format("edited {} ahead {}", edited, ahead));
      manifestBlobs blobs(m);
      if (ahead) blobs.Upcoming(hashes);
      for (const auto& h : hashes) {
        base::Status st;
        std::string got = readAll(blobs, h, st);
        if (edited && h == changed) {
          ASSERT_FALSE(st);
          EXPECT_TRUE(st.error().Is(sourcesnapshot::ErrFileChanged())) << st.error().message();
          continue;
        }
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(sourcesnapshot::Digest(got), h);
      }
    }
  }
}

}  // namespace
}  // namespace velmor::reviewloop
