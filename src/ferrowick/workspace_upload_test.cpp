#include "ferrowick/workspace_upload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <mutex>

#include <fmt/format.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "ferrowick/workspace.h"
#include "standin/accounts.h"
#include "standin/repositories.h"
#include "support/full_size.h"

namespace velmor::ferrowick {
namespace {

using sourcesnapshot::Entry;
using standin::Reply;

const char* kUpTok = standin::kDefaultToken;
constexpr const char* kRepo = "github.com/acme/app";

// Contents are keyed by digest, so two paths with equal data share one blob while each keeps its
// own entry.
struct uploadTree {
  std::vector<Entry> entries;
  WorkspaceContents blobs;

  void add(std::string path, std::string data, std::string mode = "100644") {
    // The digest is taken before the data is moved into the map; after the move the string could
    // no longer be hashed.
    std::string h = sourcesnapshot::Digest(data);
    entries.push_back(Entry{std::move(path), h, std::move(mode)});
    blobs[h] = std::move(data);
  }
};

// The number goes into both path and content, so n files make n distinct blobs. The salt sets one
// tree's contents apart from another's, which matters where the service must not hold them yet.
// With no salt, file 0 holds " file 0" and a newline.
uploadTree numberedTree(int n, std::string_view salt = "") {
  uploadTree t;
  for (int i = 0; i < n; ++i) t.add(fmt::format("src/f{:05}.txt", i), fmt::format("{} file {}\n", salt, i));
  return t;
}

// Collects stage names in the order they are reported. The callback keeps a pointer to this
// object, so the log must outlive the upload it is handed to.
struct stageLog {
  std::mutex mu;
  std::vector<std::string> stages;
  WorkspaceUploadProgress fn() {
    return [this](std::string_view stage, int64_t, int64_t, std::chrono::milliseconds) {
      // The lock is needed because progress may also arrive from the ticker thread of the pack
      // transfer.
      std::lock_guard lk(mu);
      // Transfer reports come from a ticker, so their number depends on timing; leaving them out
      // keeps the recorded list repeatable.
      if (stage != "transfer") stages.emplace_back(stage);
    };
  }
};

using UploadTest = EndpointTest;

// Three uploads of one tree in a row: everything new, nothing changed, and the same content under
// another account. Each later step relies on what the earlier ones left on the service.
TEST_F(UploadTest, FullThenIncrementalThenProofsElsewhere) {
  uploadTree t = numberedTree(300);
  stageLog log;
  auto first = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, log.fn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The snapshot id can be computed locally from repository, entries and contents, so the id the
  // service returned is checked against a value worked out independently.
  EXPECT_EQ(first->SnapshotID, WorkspaceSnapshotID(kRepo, t.entries, t.blobs));
  EXPECT_TRUE(standin::SnapshotComplete(*srv, first->RepositoryID, first->SnapshotID));
  // 300 missing blobs come in two rounds of at most 256.
  EXPECT_EQ(srv->Requests("/v1/repositories/" + first->RepositoryID + "/snapshots/" + first->SnapshotID + "/finalize")
                .size(),
            2u);
  EXPECT_EQ(log.stages.front(), "manifest_start");
  EXPECT_EQ(log.stages.back(), "complete");
  EXPECT_NE(std::find(log.stages.begin(), log.stages.end(), "pack_verify"), log.stages.end());

  // Same tree again: complete at once, nothing sent.
  srv->ClearRequests();
  auto again = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, &*first, {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->SnapshotID, first->SnapshotID);
  auto describe = base::Parse(only("/v1/repositories").Body).value();
  // Both lists are sent even when empty, and the repository name is left out when the description
  // builds on a previous tree.
  EXPECT_EQ(describe["upserts"], base::JSON::array());
  EXPECT_EQ(describe["deletes"], base::JSON::array());
  EXPECT_FALSE(describe.contains("repository"));
  // The description is the whole exchange here: a complete answer leads to no proof, pack or
  // finalize request.
  EXPECT_EQ(srv->Requests().size(), 1u);

  // Another account's repository holding the same content proves possession
  // instead of sending it.
  standin::AddAccount(*srv, {.ID = "acct_other", .Email = "other@example.com", .Token = "other-token"});
  std::string otherTok = "other-token";
  srv->ClearRequests();
  standin::ResetRepositoryBodyBytes(*srv);
  auto proved = UploadWorkspaceIncremental(client, ctx, otherTok, "github.com/other/app", t.entries, t.blobs, nullptr, {});
  ASSERT_TRUE(proved.has_value()) << proved.error().message();
  EXPECT_NE(proved->RepositoryID, first->RepositoryID);
  auto bytes = standin::RepositoryBodyBytes(*srv);
  EXPECT_EQ(bytes["upload"], 0);
  // 300 blobs in two rounds: 256 (four batches of 64) and 44.
  EXPECT_EQ(srv->Requests("/v1/repositories/proofs").size(), 2u * 5u);
  // Each of the five batches costs two requests, a challenge and its response, which makes the ten
  // counted above. Proof traffic is not free, only far smaller in kind than sending packs, so its
  // byte count must be above zero while the upload count stays at zero.
  EXPECT_GT(bytes["proofs"], 0);
}

// At full size the largest tree a snapshot may hold; otherwise one that
// takes three rounds of verification, which shows the same thing: after the
// first upload, a change of one file sends that file alone.
TEST_F(UploadTest, IncrementalChangeSendsOnlyTheChange) {
  // 600 missing blobs are verified as 256, 256 and 88, hence three rounds.
  const int files = testing::FullSizeTests() ? 20000 : 600;
  uploadTree t = numberedTree(files);
  auto first = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();

  uploadTree changed = t;
  std::string content(20000, 'q');
  // 7919 leaves 15 when divided by 26, and 15 shares no factor with 26, so the letters run through
  // the whole alphabet and repeat every 26 bytes: a, p, e and so on. The 20000 bytes therefore
  // compress to very little, which makes the byte limits below strict.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919 % 26));
  std::string h = sourcesnapshot::Digest(content);
  // Only the hash of the middle entry changes; path and mode stay, so the difference is a single
  // upsert. The replaced blob stays in the contents, though no entry names it any more.
  changed.entries[files / 2].Hash = h;
  changed.blobs[h] = content;

  // Clears the totals of the first upload, so that the figures below measure the second one alone.
  standin::ResetRepositoryBodyBytes(*srv);
  auto second = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, changed.entries, changed.blobs, &*first, {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->RepositoryID, first->RepositoryID);
  EXPECT_EQ(second->SnapshotID, WorkspaceSnapshotID(kRepo, changed.entries, changed.blobs));

  // The description names one entry; the pack is the one file.
  auto bytes = standin::RepositoryBodyBytes(*srv);
  // Listing 600 paths with their hashes would take tens of thousands of bytes, so staying under
  // 400 is possible only if just the changed entry is sent.
  EXPECT_LT(bytes["describe"], 400);
  uLongf bound = compressBound(content.size());
  std::string z(bound, '\0');
  // On input bound holds the size of the buffer, and compress2 replaces it with the compressed
  // length. From here on it is the reference size for the file.
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &bound, reinterpret_cast<const Bytef*>(content.data()),
                      content.size(), 1),
            Z_OK);
  // The reference has zlib framing while the pack holds a gzip member, whose header and trailer
  // are a few bytes longer; the 5 percent and 32 bytes leave room for that.
  EXPECT_LE(static_cast<double>(bytes["upload"]), static_cast<double>(bound) * 1.05 + 32);
  EXPECT_LT(bytes["describe"] + bytes["proofs"] + bytes["packs"] + bytes["finalize"] + bytes["upload"],
            static_cast<int64_t>(bound) + 2000);
}

// When the service no longer knows the base snapshot, the client describes the tree a second time
// in full, and the repository id stays that of the previous tree.
TEST_F(UploadTest, GoneBaseFallsBackToFullKeepingRepository) {
  uploadTree t = numberedTree(3);
  auto first = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  standin::ForgetSnapshots(*srv);
  srv->ClearRequests();
  t.add("new.txt", "new\n");
  auto second = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, &*first, {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->RepositoryID, first->RepositoryID);
  auto describes = srv->Requests("/v1/repositories");
  // The first description is the incremental one and the second lists all files; a third would
  // mean the fallback repeats itself.
  ASSERT_EQ(describes.size(), 2u);
  EXPECT_TRUE(base::Parse(describes[1].Body).value().contains("files"));

  // Without a previous tree a 410 is the answer.
  srv->Script("POST", "/v1/repositories", {Reply::JSON(410, R"({"error":"gone","message":"gone"})")});
  auto gone = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {});
  ASSERT_FALSE(gone.has_value());
  // The pointer is null when the error is not a service response, so it has to be checked before
  // the status is read.
  ASSERT_NE(responseErrorOf(gone.error()), nullptr);
  EXPECT_EQ(responseErrorOf(gone.error())->StatusCode, 410);
}

TEST_F(UploadTest, DescriptionShapes) {
  uploadTree before;
  before.add("same.txt", "s");
  before.add("mode.sh", "m");
  before.add("old.txt", "o");
  WorkspaceTree prev{"repo_1", "snap_1", before.entries};
  uploadTree now;
  now.add("same.txt", "s");
  now.add("mode.sh", "m", "100755");
  now.add("moved.txt", "o");
  // The 500 ends the upload right after the description, whose body is all this test looks at; the
  // ids in prev need not exist on the service.
  srv->Script("POST", "/v1/repositories", {Reply::JSON(500, "{}")});
  ASSERT_FALSE(UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, now.entries, now.blobs, &prev, {}).has_value());
  auto body = base::Parse(srv->Requests("/v1/repositories").front().Body).value();
  EXPECT_EQ(body["repository_id"], "repo_1");
  EXPECT_EQ(body["base_snapshot_id"], "snap_1");
  ASSERT_EQ(body["upserts"].size(), 2u);
  EXPECT_EQ(body["upserts"][0]["path"], "mode.sh");
  EXPECT_EQ(body["upserts"][1]["path"], "moved.txt");
  EXPECT_EQ(body["deletes"], base::JSON::array({"old.txt"}));
  EXPECT_EQ(body["protocol"], "packs-v1");
  EXPECT_EQ(body["verification_limit"], 256);
}

// Feeds the client answers that contradict themselves or the tree that was described, and expects
// each to be refused with its own message.
TEST_F(UploadTest, AnswerChecks) {
  uploadTree t;
  t.add("a.txt", "a");
  const std::string sha = sourcesnapshot::Digest("a");
  // The extra text is pasted in before the closing brace, so it must begin with a comma or be
  // empty.
  auto answer = [&](std::string extra) {
    return Reply::JSON(200, R"({"repository_id":"repo_1","snapshot_id":"snap_1")" + extra + "}");
  };
  std::string missing = R"(,"missing":[{"sha256":")" + sha + R"(","size":1,"upload_url":"/api/v1/repositories/blobs/)" +
                        sha + R"("}])";
  std::string packs = R"(,"pack_url":"/api/v1/repositories/packs")";
  struct Case {
    std::vector<Reply> replies;
    std::string err;
  };
  // In order: an id with a dot in it; complete together with missing blobs; neither complete,
  // checking nor missing anything; a blob size of 2 where the tree has 1; a blob URL that does not
  // end in its hash; missing blobs without a pack URL; and a finalize URL for another snapshot.
  const Case cases[] = {
      {{Reply::JSON(200, R"({"repository_id":"a.b","snapshot_id":"s"})")}, "invalid workspace upload identity"},
      {{answer(R"(,"complete":true)" + missing)}, "inconsistent upload"},
      {{answer("")}, "incomplete upload without missing blobs"},
      {{answer(R"(,"missing":[{"sha256":")" + sha + R"(","size":2,"upload_url":"/api/v1/repositories/blobs/)" + sha +
               R"("}])" + packs)},
       "unexpected upload request"},
      {{answer(R"(,"missing":[{"sha256":")" + sha + R"(","size":1,"upload_url":"/api/v1/repositories/blobs/x"}])" +
               packs)},
       "unexpected upload request"},
      {{answer(missing)}, "server does not support pack uploads; update the SaaS before retrying"},
      {{answer(R"(,"checking":true,"finalize_url":"/api/v1/repositories/repo_1/snapshots/other/finalize")")},
       "unexpected finalize URL"},
  };
  for (const auto& c : cases) {
    srv->Script("POST", "/v1/repositories", c.replies);
    auto r = UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {});
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // All the answers above are refused before any pack is registered, so nothing has been sent on
  // the strength of them.
  EXPECT_TRUE(srv->Requests("/v1/repositories/packs").empty());

  // The packs of an answer go out, confirmed, before its finalize URL is
  // looked at.
  srv->Script("POST", "/v1/repositories",
              {answer(missing + packs + R"(,"finalize_url":"/api/v1/repositories/repo_1/snapshots/other/finalize")")});
  EXPECT_EQ(refusalOf(UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {})),
            "unexpected finalize URL");
  // One pack makes two requests here, one to register it and one to confirm it.
  EXPECT_EQ(srv->Requests("/v1/repositories/packs").size(), 2u);
  // The refused URL is not replaced by the path the client could have worked out itself; the
  // upload stops.
  EXPECT_TRUE(srv->Requests("/v1/repositories/repo_1/snapshots/snap_1/finalize").empty());
  srv->ClearRequests();

  // Checking forever uses up the passes (12 for one entry).
  srv->Script("POST", "/v1/repositories", {answer(R"(,"checking":true)")});
  // Twenty answers are scripted although twelve passes are expected, so it is the client's own
  // limit that ends the loop and not the end of the script. The answers name no finalize URL,
  // which shows that the client builds the path from the repository and snapshot ids.
  srv->Script("POST", "/v1/repositories/repo_1/snapshots/snap_1/finalize",
              std::vector<Reply>(20, answer(R"(,"checking":true)")));
  EXPECT_EQ(refusalOf(UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {})),
            "workspace upload did not complete");
  auto fins = srv->Requests("/v1/repositories/repo_1/snapshots/snap_1/finalize");
  EXPECT_EQ(fins.size(), 12u);
  // Finalize carries the verification limit in its query string, whereas the description carries
  // it in the body.
  EXPECT_EQ(fins[0].RawQuery, "verification_limit=256");

  srv->Script("POST", "/v1/repositories", {answer(R"(,"checking":true)")});
  // The description said snap_1 and finalize answers snap_2. An upload must keep one identity
  // throughout, so this is refused even though the repository matches.
  srv->Script("POST", "/v1/repositories/repo_1/snapshots/snap_1/finalize",
              {Reply::JSON(200, R"({"repository_id":"repo_1","snapshot_id":"snap_2"})")});
  EXPECT_EQ(refusalOf(UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {})),
            "upload identity changed");

  // With an empty snapshot id there is nothing to build on, so the description goes out in full,
  // as the last check shows. The repository id is still compared: repo_1 in place of repo_0 is
  // refused even though the answer says complete.
  WorkspaceTree prev{"repo_0", "", {}};
  srv->Script("POST", "/v1/repositories", {answer(R"(,"complete":true)")});
  EXPECT_EQ(refusalOf(UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, &prev, {})),
            "workspace repository changed");
  EXPECT_TRUE(base::Parse(srv->Requests("/v1/repositories").back().Body).value().contains("files"));
}

// ---------------------------------------------------------------- packs

TEST(WorkspacePackTest, Boundaries) {
  const auto ctx = base::Context::Background();
  // packSizes holds the number of blobs in each pack, in the order the packs are visited.
  struct Case {
    std::string name;
    std::vector<std::string> blobs;
    std::vector<size_t> packSizes;
  };
  std::vector<std::string> small;
  for (int i = 0; i < 4097; ++i) small.push_back(fmt::format("{}", i));
  // Random-looking bytes barely compress.
  std::string noisy(5 << 20, '\0');
  // The state of a xorshift must start above zero, since zero would only ever give zero again.
  uint64_t x = 88172645463325252ull;
  for (auto& ch : noisy) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  // The first case overflows the limit of 4096 blobs by one. In the second, the 5 MiB blob exceeds
  // the 4 MiB pack size by itself, so "a" is closed off before it and "b" starts a new pack. In
  // the third, both blobs compress to almost nothing, but their 17 MiB together pass the limit on
  // uncompressed bytes.
  const Case cases[] = {
      {"4097 small blobs", small, {4096, 1}},
      {"one oversized blob alone", {"a", noisy, "b"}, {1, 1, 1}},
      {"uncompressed limit", {std::string(10 << 20, 'a'), std::string(7 << 20, 'b')}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceContents contents;
    std::vector<workspaceMissing> missing;
    for (const auto& b : c.blobs) {
      std::string h = sourcesnapshot::Digest(b);
      contents[h] = b;
      missing.push_back({h, static_cast<int64_t>(b.size()), ""});
    }
    std::vector<size_t> sizes;
    auto st = visitWorkspacePacks(ctx, missing, MemoryWorkspaceBlobs(contents), [&](const std::string& data, const auto& entries) -> base::Status {
      sizes.push_back(entries.size());
      // A pack may be larger than 4 MiB only if it holds a single blob, because one blob is not
      // divided between packs.
      EXPECT_TRUE(data.size() <= (4u << 20) || entries.size() == 1);
      // Every member inflates to its blob.
      for (const auto& e : entries) {
        z_stream zs{};
        // A window value of 31 is 15 plus 16, which makes zlib accept gzip framing only.
        inflateInit2(&zs, 31);
        // The spare byte lets a member that inflates to more than its declared size show up in
        // total_out, and gives an empty blob a buffer to write to.
        std::string out(e.Size + 1, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + e.Offset));
        zs.avail_in = static_cast<uInt>(e.Length);
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        // With Z_FINISH the whole member has to inflate in one call, and reaching the stream end
        // also means that the checksum and length in the gzip trailer matched.
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(zs.total_out, static_cast<uLong>(e.Size));
        // No input may be left over, so the recorded length covers exactly one member.
        EXPECT_EQ(zs.avail_in, 0u);
        inflateEnd(&zs);
        // Header: no name flag, zero time.
        EXPECT_EQ(data[e.Offset + 3], 0);
        // In a gzip header the flags are at offset 3 and the four-byte modification time follows
        // at offsets 4 to 7. A real time there would make equal blobs give different packs.
        EXPECT_EQ(data.substr(e.Offset + 4, 4), std::string(4, '\0'));
      }
      return base::Ok();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(sizes, c.packSizes);
  }
  // "a" and "b" have the same length, so only the hash can tell that the content is wrong.
  WorkspaceContents wrong{{sourcesnapshot::Digest("a"), "b"}};
  // The visitor is an empty function, and calling it would throw; the refusal has to come before
  // any pack is handed over.
  EXPECT_EQ(refusalOf(visitWorkspacePacks(ctx, {{sourcesnapshot::Digest("a"), 1, ""}}, MemoryWorkspaceBlobs(wrong), {})),
            "pack source does not match manifest");
}

std::string wordyBytes(size_t n, uint64_t seed);

// The step after the packs (the upload's finalize) runs once, after the
// last pack, while the blobs kept ahead are still being compressed; its
// answer is the visit's, and a failed pack leaves it out.
TEST(WorkspacePackTest, ThenAfterTheLastPack) {
  const auto ctx = base::Context::Background();
  WorkspaceContents contents;
  std::vector<workspaceMissing> missing;
  // 18 MiB in all, compressing to little: over the uncompressed bound
  // alone, so two packs.
  for (int i = 0; i < 6; ++i) {
    // Five blobs make 15 MiB and still fit in one pack; the sixth would bring it to 18 MiB, so it
    // goes into a second. This gives the "pack 5" and "pack 1" events.
    std::string b(3 << 20, static_cast<char>('a' + i));
    std::string h = sourcesnapshot::Digest(b);
    contents[h] = b;
    missing.push_back({h, static_cast<int64_t>(b.size()), ""});
  }
  const std::string later = wordyBytes(200000, 5);
  // Added to the contents but not to the missing list, so the visit can learn of this blob only
  // through ahead.Upcoming.
  contents[sourcesnapshot::Digest(later)] = later;
  struct Case {
    std::string name;
    int failPack;  // the pack whose visit fails, or -1
    bool thenFails;
    std::vector<std::string> events;
    std::string err;
  };
  const Case cases[] = {
      {"both packs then the step", -1, false, {"pack 5", "pack 1", "then"}, ""},
      {"the step's failure", -1, true, {"pack 5", "pack 1", "then"}, "finalize refused"},
      {"a failed pack ends the visit", 1, false, {"pack 5", "pack 1"}, "pack refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so that a member kept in one case cannot be found in the next.
    workspacePackAhead ahead;
    ahead.Upcoming = {{sourcesnapshot::Digest(later), static_cast<int64_t>(later.size()), ""}};
    std::vector<std::string> events;
    auto st = visitWorkspacePacks(
        ctx, missing, MemoryWorkspaceBlobs(contents),
        [&](const std::string&, const auto& entries) -> base::Status {
          events.push_back(fmt::format("pack {}", entries.size()));
          // The event is recorded first, so its index is the size less one, and the failing pack
          // still appears in the expected list.
          if (static_cast<int>(events.size()) - 1 == c.failPack) return base::Fail("pack refused");
          return base::Ok();
        },
        &ahead,
        [&]() -> base::Status {
          events.emplace_back("then");
          if (c.thenFails) return base::Fail("finalize refused");
          return base::Ok();
        });
    EXPECT_EQ(events, c.events);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // Kept only whole: a member that is there inflates to its blob.
      if (auto it = ahead.Members.find(sourcesnapshot::Digest(later)); it != ahead.Members.end()) {
        // Nothing requires the member to be there, because the visit may end before the blob has
        // been compressed. If it is there, it must be complete.
        std::string out(later.size() + 1, '\0');
        z_stream zs{};
        inflateInit2(&zs, 31);
        zs.next_in = reinterpret_cast<Bytef*>(it->second.data());
        zs.avail_in = static_cast<uInt>(it->second.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
        // Cutting the buffer to the bytes actually written makes a member that is too short or too
        // long fail the comparison.
        out.resize(zs.total_out);
        inflateEnd(&zs);
        EXPECT_EQ(out, later);
      }
    } else {
      EXPECT_EQ(refusalOf(st), c.err);
    }
  }
}

// Text-like bytes: words from a small list picked by a xorshift, so that
// deflate finds matches at every distance.
std::string wordyBytes(size_t n, uint64_t seed) {
  static const char* words[] = {"int ", "return ", "value", " = ", "(x)", ";\n", "if ", "{\n", "}\n", "count"};
  std::string s;
  s.reserve(n + 8);
  // Setting the lowest bit keeps the state above zero. It also means that seeds 8 and 9 give the
  // same stream; BytesStable uses both, and its blobs still differ because their lengths do.
  uint64_t x = seed | 1;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += words[x % 10];
    if (x % 7 == 0) s += std::to_string(x % 1000003);
  }
  // The last word or number usually runs past the end, so the string is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// The pack bytes the service receives are fixed for given contents: these
// digests were taken from the single-threaded packer that compressed each
// blob whole in one call, and the packer must keep producing them however it
// reads, splits or spreads the work.
TEST(WorkspacePackTest, BytesStable) {
  const auto ctx = base::Context::Background();
  std::vector<std::string> blobs;
  // Lengths are multiples of 37012, from an empty blob at 0 up to 1443468 bytes at 39, so the
  // empty member is covered by the digests too.
  for (int i = 0; i < 40; ++i) blobs.push_back(wordyBytes(size_t(i) * 37011 + size_t(i), uint64_t(i) + 7));
  blobs.push_back(wordyBytes(3 << 20, 99));                 // several read chunks
  blobs.push_back(std::string(17 << 20, 'z'));              // alone: over the uncompressed bound
  for (int i = 0; i < 300; ++i) blobs.push_back(fmt::format("small {}\n", i));
  blobs.push_back(wordyBytes(9 << 20, 5));
  WorkspaceContents contents;
  std::vector<workspaceMissing> missing;
  for (const auto& b : blobs) {
    std::string h = sourcesnapshot::Digest(b);
    contents[h] = b;
    missing.push_back({h, static_cast<int64_t>(b.size()), ""});
  }
  std::vector<std::string> packs;
  std::map<std::string, std::string> members;  // every third blob's, by hash
  auto collect = [&](const std::string& data, const auto& entries) -> base::Status {
    packs.push_back(fmt::format("{} {}", entries.size(), sourcesnapshot::Digest(data)));
    for (const auto& e : entries) {
      // Keeps members in pack order until they reach a third of the blobs: with 343 blobs that is
      // the first 115, which are the 42 of the first four packs and 73 of the fifth. On the second
      // visit the map is already full, so it does not change.
      if (members.size() * 3 < contents.size()) members[e.SHA] = data.substr(e.Offset, e.Length);
    }
    return base::Ok();
  };
  auto st = visitWorkspacePacks(ctx, missing, MemoryWorkspaceBlobs(contents), collect);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Each line is a blob count and the digest of the pack. The counts add up to 343; the fourth
  // pack is the 17 MiB blob alone, and the fifth holds the 300 small blobs and the 9 MiB one.
  const std::vector<std::string> want = {
      "25 3cc902dfb0cd7e42658d28ba6363cbe429b55df57e50d21db2d4410c140f2559",
      "10 b26a978f9011d75b05d2c879b14ae501fdba8306a4667969c6a983b9d76dd617",
      "6 a24b3375044c75180b78a2154aa98198580ac8a40ff64535a51925d26b004239",
      "1 2f2c37880eeb83c7dc1d20c7e656bb0dc1c9a36070465b6811d7f93c980b0e32",
      "301 80c2466f0610e1d77587f5f0ae28a60dd17af2e8b1f09807f720fcdf71ba1caf",
  };
  EXPECT_EQ(packs, want);

  // Members kept from an earlier visit go in as they are, so the packs are
  // the same although the blobs they came from read differently now; the
  // upcoming blobs are compressed after the visit's own, and one that no
  // longer has its hash is not kept and fails nothing.
  workspacePackAhead ahead;
  ahead.Members = members;
  WorkspaceContents changed = contents;
  // Every blob that has a kept member now reads as something else. Reading any of them again would
  // fail the visit, so success shows that the members were used instead.
  for (const auto& [h, member] : members) changed[h] = "changed";
  const std::string later = wordyBytes(100000, 3), gone = "gone";
  changed[sourcesnapshot::Digest(later)] = later;
  changed[sourcesnapshot::Digest(gone)] = "not what was recorded";
  // The replaced content is 21 bytes long, the same as the size declared here, so it is the hash
  // that keeps it out of Members.
  ahead.Upcoming = {{sourcesnapshot::Digest(gone), 21, ""}, {sourcesnapshot::Digest(later), 100000, ""}};
  // The collector appends, so the packs of the first visit have to go before the lists are
  // compared.
  packs.clear();
  st = visitWorkspacePacks(ctx, missing, MemoryWorkspaceBlobs(changed), collect, &ahead);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(packs, want);
  EXPECT_FALSE(ahead.Members.contains(sourcesnapshot::Digest(gone)));
  // Members that went into a pack have been taken out of the map, so at most the later blob
  // remains. The loop also passes when the map is empty, since that blob may not have been
  // finished in time.
  for (const auto& [h, member] : ahead.Members) EXPECT_EQ(h, sourcesnapshot::Digest(later));
}

TEST(WorkspaceProofTest, Response) {
  // 64 hex digits decode to a 32-byte key, and upper-case digits are accepted.
  std::string nonce(64, 'A');
  auto p = blobPossessionResponse(nonce, std::string(64, 'f'), 3, "abc");
  ASSERT_TRUE(p.has_value());
  // The signed message is label, hash, decimal size and content, with a zero byte between the
  // parts. It is put together by hand here, so a change of order or separator fails the
  // comparison.
  std::string msg = standin::ProofLabel() + std::string(1, '\0') + std::string(64, 'f') + std::string(1, '\0') + "3" +
                    std::string(1, '\0') + "abc";
  EXPECT_EQ(*p, base::HexEncode(base::HmacSha256(base::HexDecode(nonce).value(), msg)));
  EXPECT_EQ(workspaceProofLabel().size(), 25u);
  // One nonce is a digit short; the other has the right length but contains a g, which is not a
  // hex digit.
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(refusalOf(blobPossessionResponse(bad, "x", 1, "a")), "invalid blob challenge nonce");
  }
}

class PackUploadTest : public EndpointTest {
 protected:
  // Every call needs content the service has not seen, because a blob it already holds leads to no
  // pack and so no transfer to test.
  base::Result<WorkspaceTree> upload(std::string content) {
    uploadTree t;
    t.add("a.txt", std::move(content));
    return UploadWorkspaceIncremental(client, ctx, kUpTok, kRepo, t.entries, t.blobs, nullptr, {});
  }
  // Counts every transfer since the test began, across all uploads, so the expected values below
  // are running totals.
  size_t puts() { return standin::UploadServer(*srv).Requests().size(); }
};

TEST_F(PackUploadTest, TransferRetriesAndRefusals) {
  standin::ScriptUploads(*srv, {Reply::Status(503), Reply::Status(200)});
  auto r = upload("retry");
  EXPECT_FALSE(r.has_value());  // the scripted 200 did not store the pack
  EXPECT_EQ(r.error().message(), "Velmor did not confirm pack verification");
  EXPECT_EQ(puts(), 2u);

  standin::ScriptUploads(*srv, {Reply::Status(503), Reply::Status(503), Reply::Status(503)});
  EXPECT_EQ(refusalOf(upload("three")), "pack transfer failed: 503 Service Unavailable");
  // Two transfers from before plus three attempts: a 503 is retried until the third attempt, whose
  // status is the one reported.
  EXPECT_EQ(puts(), 5u);

  standin::ScriptUploads(*srv, {Reply::Status(403)});
  EXPECT_EQ(refusalOf(upload("forbidden")), "pack transfer failed: 403 Forbidden");
  standin::ScriptUploads(*srv, {Reply::Redirect(srv->Origin() + "/elsewhere", 307)});
  EXPECT_EQ(refusalOf(upload("moved")), "pack transfer failed: 307 Temporary Redirect");
  // The 403 and the redirect add one transfer each, so neither is retried.
  EXPECT_EQ(puts(), 7u);
  EXPECT_TRUE(srv->Requests("/elsewhere").empty());

  // A clean transfer: only the signed headers reach the object store.
  auto ok = upload("clean");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto put = standin::UploadServer(*srv).Requests().back();
  // The signed URL carries its own permission; sending the account token as well would hand it to
  // the object store.
  EXPECT_FALSE(put.HasHeader("Authorization"));
  EXPECT_FALSE(put.HasHeader("X-Velmor-Protocol"));
  EXPECT_EQ(put.Header("Content-Type"), "application/octet-stream");
}

TEST_F(PackUploadTest, SignedDestinations) {
  std::string port = std::to_string(standin::UploadServer(*srv).Port());
  struct Case {
    std::string url;
    bool ok;
  };
  // The first four use the upload server's real port, so it is the host, the user part or the
  // fragment that gets them refused and not an unreachable address.
  const Case cases[] = {
      {"http://LOCALHOST:" + port + "/upload/pack_1", false},
      {"http://example.com/upload/pack_1", false},
      {"http://user@127.0.0.1:" + port + "/upload/pack_1", false},
      {"http://127.0.0.1:" + port + "/upload/pack_1#frag", false},
      {"ftp://127.0.0.1/upload", false},
      {"/relative", false},
  };
  for (const auto& c : cases) {
    standin::ScriptUploadURLs(*srv, {c.url});
    // The URL is part of the content, which makes each case a new blob and so a new pack.
    auto r = upload("dest " + c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid signed pack upload destination") << c.url;
  }
  EXPECT_EQ(puts(), 0u);

  // Three answers for the three uploads below, in order: a signed length of 1 that is not the
  // pack's, a header the client does not accept from the service, and a session id with a dot in
  // it.
  srv->Script("POST", "/v1/repositories/packs",
              {Reply::JSON(200, R"({"id":"p1","upload_url":"http://localhost:)" + port +
                                    R"(/upload/p1","headers":{"Content-Length":"1"}})"),
               Reply::JSON(200, R"({"id":"p1","upload_url":"http://127.0.0.1:)" + port +
                                    R"(/upload/p1","headers":{"Authorization":"x"}})"),
               Reply::JSON(200, R"({"id":"p.1","upload_url":"https://127.0.0.1/x"})")});
  EXPECT_EQ(refusalOf(upload("size")), "signed pack size mismatch");
  EXPECT_EQ(refusalOf(upload("auth")), "unsupported signed upload header");
  EXPECT_EQ(refusalOf(upload("session")), "invalid pack upload session");
  EXPECT_EQ(puts(), 0u);
}

TEST_F(UploadTest, ProofChecks) {
  // Put the blob on the service under another account first.
  uploadTree t;
  t.add("a.txt", "shared");
  standin::AddAccount(*srv, {.ID = "acct_o", .Email = "o@example.com", .Token = "o-token"});
  ASSERT_TRUE(UploadWorkspaceIncremental(client, ctx, "o-token", "x", t.entries, t.blobs,
                                         nullptr, {})
                  .has_value());
  const std::string sha = t.entries[0].Hash;
  // The size is the six bytes of "shared". The upload URL stays empty, as a proof does not need
  // it.
  std::vector<workspaceMissing> missing{{sha, 6, ""}};
  // Doubled braces are how fmt writes a literal brace; only the four single pairs are filled in.
  auto challenge = [&](std::string id, std::string nonce, std::string h, int size) {
    return Reply::JSON(200, fmt::format(R"({{"algorithm":"hmac-sha256-full-file-v1","challenges":[{{"id":"{}",)"
                                        R"("nonce":"{}","sha256":"{}","size":{}}}]}})",
                                        id, nonce, h, size));
  };
  std::string id36(36, 'i'), nonce(64, 'a');
  struct Case {
    std::vector<Reply> replies;
    std::string err;
  };
  // The ids and hashes are each wrong in one respect: an id of 35 characters instead of 36, a hash
  // that was not asked for, and a nonce one digit short. The fourth case passes the challenge and
  // then names the same hash twice as reused, and the last answers with another algorithm.
  const Case cases[] = {
      {{challenge(std::string(35, 'i'), nonce, sha, 6)}, "blob challenge does not match requested content"},
      {{challenge(id36, nonce, std::string(64, '0'), 6)}, "blob challenge does not match requested content"},
      {{challenge(id36, std::string(63, 'a'), sha, 6)}, "invalid blob challenge nonce"},
      {{challenge(id36, nonce, sha, 6), Reply::JSON(200, R"({"reused":[")" + sha + R"(",")" + sha + R"("]})")},
       "invalid reused blob acknowledgement"},
      {{Reply::JSON(200, R"({"algorithm":"other","challenges":[]})")}, "invalid blob challenge response"},
  };
  for (const auto& c : cases) {
    srv->Script("POST", "/v1/repositories/proofs", c.replies);
    auto r = proveWorkspaceBlobs(client, ctx, kUpTok, t.blobs, missing);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // The scripted answers are used up, so the service now checks the proof itself against the blob
  // stored by the other account.
  auto ok = proveWorkspaceBlobs(client, ctx, kUpTok, t.blobs, missing);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, std::set<std::string>{sha});

  // Batches: 40 MiB and 30 MiB declared go in two.
  srv->ClearRequests();
  // 70 MiB together pass the 64 MiB limit of a batch, so each blob goes alone, and two batches of
  // two requests make four. Neither blob was uploaded before, so the call succeeds without having
  // to prove anything reused.
  std::string big1(40 << 20, 'x'), big2(30 << 20, 'y');
  WorkspaceContents bigs{{sourcesnapshot::Digest(big1), big1}, {sourcesnapshot::Digest(big2), big2}};
  std::vector<workspaceMissing> m2{{sourcesnapshot::Digest(big1), 40 << 20, ""},
                                   {sourcesnapshot::Digest(big2), 30 << 20, ""}};
  ASSERT_TRUE(proveWorkspaceBlobs(client, ctx, kUpTok, bigs, m2).has_value());
  EXPECT_EQ(srv->Requests("/v1/repositories/proofs").size(), 4u);

  // By count: 65 held blobs go in batches of 64 and 1 (the service refuses
  // a larger one), and every one comes back reused.
  uploadTree many = numberedTree(65, "held");
  ASSERT_TRUE(UploadWorkspaceIncremental(client, ctx, "o-token", "y", many.entries, many.blobs, nullptr, {}).has_value());
  srv->ClearRequests();
  std::vector<workspaceMissing> m65;
  for (const auto& e : many.entries) m65.push_back({e.Hash, static_cast<int64_t>(many.blobs[e.Hash].size()), ""});
  auto reused = proveWorkspaceBlobs(client, ctx, kUpTok, many.blobs, m65);
  ASSERT_TRUE(reused.has_value()) << reused.error().message();
  EXPECT_EQ(reused->size(), 65u);
  std::vector<size_t> batches;
  for (const auto& req : srv->Requests("/v1/repositories/proofs")) {
    auto body = base::Parse(req.Body).value();
    // Both requests of a batch arrive at this path; counting only the challenges gives one number
    // per batch.
    if (body["action"] == "challenge") batches.push_back(body["files"].size());
  }
  EXPECT_EQ(batches, (std::vector<size_t>{64, 1}));
}

}  // namespace
}  // namespace velmor::ferrowick
