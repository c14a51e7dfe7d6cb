// The snapshot upload against the stand-in service: complete and
// incremental uploads with their cache, the closing lines, the cache's
// recovery from damage and from a re-keyed checkout, trees answered under
// two repositories, and the progress display on a fake clock.
#include "reviewloop/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "standin/accounts.h"
#include "standin/repositories.h"
#include "standin/server.h"
#include "support/fake_service.h"
#include "support/tempdir.h"

namespace velmor::reviewloop {
namespace {

using sourcesnapshot::Entry;
constexpr const char* kRepo = "github.com/acme/app";

// A manifest whose target is the base with some files changed.
struct snapshotFixture {
  sourcesnapshot::Manifest m;

  // Changing a path rewrites its hash in place, so a side holds each path once. The former content
  // stays in Blobs because the other side may still name it: changing the target of one of 50
  // shared files leaves 51 contents.
  void put(std::vector<Entry>& side, const std::string& path, const std::string& data) {
    std::string h = sourcesnapshot::Digest(data);
    for (auto& e : side) {
      if (e.Path == path) {
        e.Hash = h;
        m.Blobs[h] = data;
        return;
      }
    }
    side.push_back({path, h, "100644"});
    m.Blobs[h] = data;
  }
  void base(const std::string& path, const std::string& data) { put(m.Base, path, data); }
  void target(const std::string& path, const std::string& data) { put(m.Target, path, data); }
};

// Both sides start identical. The index in the text gives each file its own digest, and a file has
// 207 bytes plus the digits of its index: 208 for file 7, 209 for file 42.
snapshotFixture numbered(int n) {
  snapshotFixture f;
  for (int i = 0; i < n; ++i) {
    std::string path = fmt::format("src/f{:04}.txt", i);
    std::string data = fmt::format("file {} {}\n", i, std::string(200, 'x'));
    f.base(path, data);
    f.target(path, data);
  }
  return f;
}

// Service, state directory and runner are made anew for each test, so the upload cache carries
// over between uploads of one test but not between tests.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = standin::StandIn::Start().value();
    runner = Runner::ForUploads(ferrowick::NewService(srv->BaseURL()), dir / "state", srv->BaseURL(), "default",
                                standin::kDefaultToken, &out, base::Environment::Process());
  }

  // Clearing out first makes lines() show the latest run alone; the cache on disk stays as the
  // previous run left it.
  base::Result<UploadedSnapshots> upload(const sourcesnapshot::Manifest& m) {
    out.str("");
    return runner.UploadSnapshots(ctx, checkout, kRepo, m);
  }

  // Cuts each line after its first "] ", which keeps the bracketed prefix out of the comparisons:
  // "[p] app: done" becomes "app: done".
  std::vector<std::string> lines() const {
    std::vector<std::string> got;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) got.push_back(l.substr(l.find("] ") + 2));
    return got;
  }

  testing::TempDir dir;
  std::string checkout = "/work/checkouts/app";
  std::unique_ptr<standin::StandIn> srv;
  Runner runner;
  std::ostringstream out;
  base::Context ctx = base::Context::Background();
};

TEST_F(UploadTest, FirstUploadThenOneFileThenNothing) {
  snapshotFixture f = numbered(50);
  f.target("src/f0007.txt", "changed\n");
  auto first = upload(f.m);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(standin::SnapshotComplete(*srv, first->RepositoryID, first->BaseSnapshotID));
  EXPECT_TRUE(standin::SnapshotComplete(*srv, first->RepositoryID, first->CurrentSnapshotID));
  auto l = lines();
  ASSERT_EQ(l.size(), 2u) << out.str();
  // The source size counts each distinct content once, both versions of the changed file included:
  // 10 files of 208 bytes, 40 of 209 and the 8 bytes of the new text make 10,448.
  int64_t total = 0;
  for (const auto& [h, data] : f.m.Blobs) total += static_cast<int64_t>(data.size());
  EXPECT_EQ(l[0], "app: preparing local checkout contents and sending only what's needed to Velmor for analysis (" +
                      formatUploadBytes(total) + " source).");
  EXPECT_TRUE(l[1].starts_with("app: contents ready in ")) << l[1];
  EXPECT_TRUE(l[1].ends_with(" sent (51 files).")) << l[1];
  EXPECT_TRUE(out.str().starts_with("[")) << out.str();

  // The current tree was described against the base just uploaded: its
  // description names the one changed file only.
  auto describes = srv->Requests("/v1/repositories");
  ASSERT_EQ(describes.size(), 2u);
  auto second = base::Parse(describes[1].Body).value();
  ASSERT_EQ(second["upserts"].size(), 1u);
  EXPECT_EQ(second["upserts"][0]["path"], "src/f0007.txt");

  auto cache = readUploadCache(runner.uploadCachePath(checkout, kRepo));
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->Base.SnapshotID, first->BaseSnapshotID);
  EXPECT_EQ(cache->Head.SnapshotID, first->CurrentSnapshotID);
  EXPECT_EQ(cache->Head.Entries.size(), 50u);

  // One more file changed: only its blob travels.
  f.target("src/f0009.txt", std::string(4000, 'q') + "\n");
  standin::ResetRepositoryBodyBytes(*srv);
  auto next = upload(f.m);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->RepositoryID, first->RepositoryID);
  EXPECT_EQ(next->BaseSnapshotID, first->BaseSnapshotID);
  // The new file has 4,001 bytes, nearly all one repeated letter, so a body under 200 bytes also
  // shows that contents travel compressed.
  EXPECT_LT(standin::RepositoryBodyBytes(*srv)["upload"], 200);
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].ends_with(" sent (1 files).")) << l[1];

  // Unchanged: nothing sent.
  auto same = upload(f.m);
  ASSERT_TRUE(same) << same.error().message();
  l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].ends_with(" \u00b7 all content reused.")) << l[1];
}

TEST_F(UploadTest, CacheBeyondTheStateBoundReadsAndDamagedCacheIsReplaced) {
  // Two sides of 20,000 entries: well over the 4 MiB of other records.
  ferrowick::WorkspaceTree big{"repo_1", "snap_1", {}};
  // A path has 40 characters, a hash 64 and a mode 6, so the values alone take 110 bytes an entry.
  // The 40,000 entries come to 4,400,000 bytes, past 4,194,304 before any JSON around them.
  for (int i = 0; i < 20000; ++i) {
    big.Entries.push_back({fmt::format("some/deeper/directory/path/file{:05}.txt", i), std::string(64, 'a'), "100644"});
  }
  std::string path = runner.uploadCachePath(checkout, kRepo);
  ASSERT_TRUE(mergeUploadCache(path, &big, &big));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 4 * 1024 * 1024);
  auto read = readUploadCache(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Head.Entries.size(), 20000u);

  // A torn file is unreadable; the next save replaces it.
  testing::WriteFile(path, "{\"Base\":{\"RepositoryID\":\"re");
  EXPECT_FALSE(readUploadCache(path));
  ferrowick::WorkspaceTree small{"repo_2", "snap_2", {{"a.txt", std::string(64, 'b'), "100644"}}};
  // A null side keeps what is stored, but nothing can be read from the torn file, so Head comes
  // out empty.
  ASSERT_TRUE(mergeUploadCache(path, &small, nullptr));
  read = readUploadCache(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Base.SnapshotID, "snap_2");
  EXPECT_EQ(read->Head.RepositoryID, "");

  // Another spelling of the same record (keys in another case and order)
  // reads as well.
  testing::WriteFile(path, R"({"head":{"entries":[{"mode":"100644","path":"a.txt","hash":"h"}],"snapshotid":"s",)"
                           R"("repositoryid":"r"},"extra":1})");
  // This record also lacks Base and carries an unknown key: the absent side reads as an empty tree
  // and the key is ignored.
  read = readUploadCache(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Head.RepositoryID, "r");
  ASSERT_EQ(read->Head.Entries.size(), 1u);
  EXPECT_EQ(read->Head.Entries[0].Path, "a.txt");
  EXPECT_EQ(read->Base.SnapshotID, "");

  // A side over the entry limit counts as no cache.
  big.Entries.push_back({"one/more.txt", std::string(64, 'c'), "100644"});
  // The entry added above makes 20,001, one more than the 20,000 that read back earlier. The save
  // still succeeds; the limit shows when the file is read.
  ASSERT_TRUE(mergeUploadCache(path, &big, nullptr));
  EXPECT_FALSE(readUploadCache(path));
}

TEST_F(UploadTest, CacheIsWrittenAsTheRecordWriterSpellsItAndOneSideKeepsTheOther) {
  // Names that need escaping: a quote, a backslash, HTML characters, a
  // control character, U+2028 and text outside ASCII.
  ferrowick::WorkspaceTree base{"repo_1", "snap_<1>", {{"a\"b\\c.txt", std::string(64, 'a'), "100644"},
                                                       {"x<y>&z\x01.txt", std::string(64, 'b'), "100755"}}};
  ferrowick::WorkspaceTree head{"repo_1", "snap_2", {{"d\u00e9j\u00e0/\u2028.md", std::string(64, 'c'), "100644"}}};
  // Passed by address, this is a real but empty tree and overwrites a side, whereas a null pointer
  // leaves the side alone.
  ferrowick::WorkspaceTree empty{"", "", {}};
  // Builds the expected file text with the general JSON writer. The checks below compare whole
  // files with it, so spacing, key order and escaping must match, not just the parsed values.
  auto doc = [](const ferrowick::WorkspaceTree& b, const ferrowick::WorkspaceTree& h) {
    auto tree = [](const ferrowick::WorkspaceTree& t) {
      base::JSON entries = base::JSON::array();
      for (const auto& e : t.Entries) entries.push_back(base::JSON{{"path", e.Path}, {"hash", e.Hash}, {"mode", e.Mode}});
      return base::JSON{{"RepositoryID", t.RepositoryID}, {"SnapshotID", t.SnapshotID}, {"Entries", std::move(entries)}};
    };
    return base::Write(base::JSON{{"Base", tree(b)}, {"Head", tree(h)}});
  };
  std::string path = runner.uploadCachePath(checkout, kRepo);
  ASSERT_TRUE(mergeUploadCache(path, &base, &head));
  EXPECT_EQ(testing::ReadFile(path), doc(base, head));
  auto read = readUploadCache(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->Base.Entries.size(), 2u);
  EXPECT_EQ(read->Base.Entries[1].Path, "x<y>&z\x01.txt");
  EXPECT_EQ(read->Head.Entries[0].Path, "d\u00e9j\u00e0/\u2028.md");

  // Saving one side keeps the other as stored.
  ASSERT_TRUE(mergeUploadCache(path, nullptr, &base));
  EXPECT_EQ(testing::ReadFile(path), doc(base, base));
  ASSERT_TRUE(mergeUploadCache(path, &head, nullptr));
  EXPECT_EQ(testing::ReadFile(path), doc(head, base));
  ASSERT_TRUE(mergeUploadCache(path, &empty, &empty));
  EXPECT_EQ(testing::ReadFile(path), doc(empty, empty));
}

TEST_F(UploadTest, RekeyedCheckoutDropsTheCacheSoTheNextRunUploadsWhole) {
  snapshotFixture f = numbered(5);
  f.target("src/f0001.txt", "changed\n");
  ASSERT_TRUE(upload(f.m));
  std::string path = runner.uploadCachePath(checkout, kRepo);
  ASSERT_TRUE(base::Stat(path));

  // The service now keys the checkout under another repository id.
  srv->Script("POST", "/v1/repositories",
              {standin::Reply::JSON(200, R"({"repository_id":"repo_other","snapshot_id":"snap_other","complete":true})")});
  // The reply names repo_other while the cache holds the id from the first run. The run ends in an
  // error and the cache has to go with it, or the next run would start from the old id again.
  auto failed = upload(f.m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "workspace repository changed");
  EXPECT_FALSE(base::Stat(path)) << "cache kept";

  srv->ClearRequests();
  auto again = upload(f.m);
  ASSERT_TRUE(again) << again.error().message();
  auto describes = srv->Requests("/v1/repositories");
  ASSERT_FALSE(describes.empty());
  // A whole tree is listed under "files"; a delta against a known tree has "upserts", as the first
  // test reads it.
  EXPECT_TRUE(base::Parse(describes[0].Body).value().contains("files")) << "not a complete description";
}

// Contents named by the manifest but held elsewhere, as a capture keeps
// them; counts the blobs read.
class heldElsewhere : public sourcesnapshot::ContentStore {
 public:
  explicit heldElsewhere(std::map<std::string, std::string> contents) : contents_(std::move(contents)) {}
  std::optional<Info> Find(std::string_view hash) const override {
    auto it = contents_.find(std::string(hash));
    if (it == contents_.end()) return std::nullopt;
    return Info{.size = static_cast<int64_t>(it->second.size())};
  }
  std::size_t Count() const override { return contents_.size(); }
  void ForEach(const std::function<void(const std::string&, const Info&)>& fn) const override {
    for (const auto& [h, data] : contents_) fn(h, Info{.size = static_cast<int64_t>(data.size())});
  }
  // Hands over contents one at a time in the order asked and stops at the first error from fn.
  // Each hash must be present, since at() throws for an unknown one. A blob is counted before fn
  // runs, so a failed delivery counts too.
  base::Status Read(const base::Context&, const std::vector<std::string>& hashes,
                    const std::function<base::Status(const std::string&, std::string)>& fn) const override {
    for (const auto& h : hashes) {
      reads += 1;
      VELMOR_TRY(fn(h, contents_.at(h)));
    }
    return base::Ok();
  }
  mutable std::atomic<int> reads{0};

 private:
  std::map<std::string, std::string> contents_;
};

TEST_F(UploadTest, StoredContentsKeepTheirSizesWhenTheServiceLostThePreviousTree) {
  snapshotFixture f = numbered(20);
  f.target("src/f0003.txt", "changed\n");
  // Moves the contents out of the manifest and leaves Blobs empty, so they can be found through
  // Stored alone. The store is returned so that the test can look at its read count.
  auto storeAll = [](snapshotFixture& fx) {
    auto store = std::make_shared<heldElsewhere>(std::exchange(fx.m.Blobs, {}));
    fx.m.Stored = store;
    return store;
  };
  auto store = storeAll(f);
  auto first = upload(f.m);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(store->reads.load(), 0);

  // The service restarted: the cached trees are gone, so each side is
  // described whole, unchanged entries included.
  standin::ForgetSnapshots(*srv);
  srv->ClearRequests();
  snapshotFixture g = numbered(20);
  g.target("src/f0003.txt", "changed again\n");
  // Taken before storeAll() empties Blobs. It holds 21 sizes: those of the 20 numbered files and
  // of the new text.
  std::map<std::string, int64_t> sizes;
  for (const auto& [h, data] : g.m.Blobs) sizes[h] = static_cast<int64_t>(data.size());
  store = storeAll(g);
  auto second = upload(g.m);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->RepositoryID, first->RepositoryID);
  EXPECT_TRUE(standin::SnapshotComplete(*srv, second->RepositoryID, second->CurrentSnapshotID));
  int whole = 0;
  for (const auto& request : srv->Requests("/v1/repositories")) {
    auto body = base::Parse(request.Body).value();
    if (!body.contains("files")) continue;
    ++whole;
    ASSERT_EQ(body["files"].size(), 20u);
    for (const auto& file : body["files"]) {
      EXPECT_EQ(file["size"].get<int64_t>(), sizes.at(file["sha256"].get<std::string>())) << file["path"];
    }
  }
  EXPECT_EQ(whole, 2) << "both sides described whole";
  // Only the one new content travels; the rest the service still holds.
  EXPECT_LT(store->reads.load(), 20);
}

// A service whose trees come back under a new repository id each.
class splitService : public testing::FakeService {
 public:
  // The number of calls so far forms both ids: the first call answers repo_1 and snap_1, the
  // second repo_2 and snap_2. The push has to come first for the numbering to start at 1.
  base::Result<ferrowick::WorkspaceTree> UploadWorkspaceIncremental(
      const base::Context&, std::string_view token, std::string_view repository,
      const std::vector<sourcesnapshot::Entry>& entries, const ferrowick::WorkspaceBlobs&,
      const ferrowick::WorkspaceTree*, const ferrowick::WorkspaceUploadProgress&) override {
    EXPECT_EQ(token, "tok");
    EXPECT_EQ(repository, kRepo);
    sizes.push_back(entries.size());
    return ferrowick::WorkspaceTree{fmt::format("repo_{}", sizes.size()), fmt::format("snap_{}", sizes.size()),
                                    entries};
  }
  std::vector<size_t> sizes;
};

TEST_F(UploadTest, TreesUnderTwoRepositoriesAreRefusedAndOnlyTheBaseCached) {
  snapshotFixture f = numbered(3);
  f.target("new.txt", "n\n");
  auto split = std::make_shared<splitService>();
  runner.Service = split;
  runner.Token = "tok";
  auto mismatch = upload(f.m);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Is(ErrRepositoryMismatch()));
  EXPECT_EQ(mismatch.error().message(), "base and current repository do not match");
  // The base goes first with its 3 entries, then the target with those 3 and new.txt. Both uploads
  // are made before the mismatch is reported.
  EXPECT_EQ(split->sizes, (std::vector<size_t>{3, 4}));
  auto cache = readUploadCache(runner.uploadCachePath(checkout, kRepo));
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->Base.RepositoryID, "repo_1");
  EXPECT_EQ(cache->Head.RepositoryID, "");
}

TEST(FormatUploadBytes, Units) {
  // The cases sit on both sides of a unit change: 1023 is still plain bytes, 1024 becomes 1.0 KiB.
  // Units end at GiB, so 5 TiB prints as 5120.0 GiB; the int64_t is needed because 5 << 40 does
  // not fit an int.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048576, "1.0 MiB"},      {int64_t{5} << 40, "5120.0 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatUploadBytes(n), want) << n;
}

TEST(UploadProgressDisplay, AtMostEveryFiveSecondsNeverSmaller) {
  using namespace std::chrono_literals;
  std::chrono::system_clock::time_point t0{std::chrono::hours(1000)};
  auto now = t0;
  std::vector<std::string> log;
  // The clock lambda captures now by reference, so assigning to now moves the display's time
  // without waiting. The first five seconds run from t0, which is why the update at 4 s prints
  // nothing.
  uploadProgressDisplay d([&](const std::string& l) { log.push_back(l); }, "app", [&] { return now; }, t0);
  d.update("transfer_total", 1, 10000, 0ms);
  now = t0 + 4s;
  d.update("transfer", 1, 4000, 0ms);
  EXPECT_TRUE(log.empty());
  now = t0 + 6s;
  // First line: 5000 / 1024 is 4.88, shown as 4.9 KiB.
  d.update("transfer", 1, 5000, 0ms);
  now = t0 + 7s;
  d.update("transfer", 1, 9000, 0ms);  // within 5 s of the last line
  now = t0 + 12s;
  // Six seconds after the last line, so this one prints. The 20000 counts as the announced 10000,
  // which is 9.77 and shown as 9.8 KiB.
  d.update("transfer_done", 1, 20000, 0ms);  // capped at the total
  d.update("transfer_total", 1, 500, 0ms);   // the next pack
  now = t0 + 18s;
  // The new pack counts from zero again, but the finished 10000 is added: 10100 / 1024 is 9.86,
  // shown as 9.9 KiB. The bare 100 would make the figure drop.
  d.update("transfer", 1, 100, 0ms);
  now = t0 + 30s;
  // Twelve seconds have passed, yet this stage adds no line.
  d.update("finalize", 1, 0, 0ms);
  EXPECT_EQ(log, (std::vector<std::string>{"app: sending contents \u00b7 4.9 KiB sent so far",
                                           "app: sending contents \u00b7 9.8 KiB sent so far",
                                           "app: sending contents \u00b7 9.9 KiB sent so far"}));
}

}  // namespace
}  // namespace velmor::reviewloop
