/*
 * Runs ls, inspect, rm and check as commands against a repository in a temporary environment and
 * checks status, output and what remains on disk. Tests on the fixture store packages directly
 * through repo_, in the directory the commands use, and then look at them through the commands.
 * The plain tests start from an environment without a repository, to cover its creation and the
 * recovery of left-over transactions.
 */
#include "cmd/ziruvovod/local.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "repository/package_fixture.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace local_test {

namespace fs = std::filesystem;
using velmor::testing::CommandEnv;
using velmor::testing::Outcome;

// A data directory whose repository holds three packages under
// references of one registry, two of them sharing the short name "demo".
class LocalRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be the path the commands use by default, or they would not see what Import stores.
    root_ = env_ / ".local/share/velmor/repository-v1";
    ASSERT_TRUE(base::MkdirAll(root_, 0700));
    repo_ = repository::Repository{.Root = root_, .DefaultRegistry = "", .DefaultNamespace = ""};
    ASSERT_TRUE(repo_.init());
  }

  // Stores a small package under reference and returns its digest. A failed import marks the test
  // as failed and returns an empty string, so the test body still runs on.
  std::string Import(const std::string& name, const std::string& version, const std::string& reference) {
    auto pkg = repository::fixture::MakePackage(name, version);
    auto rec = repo_.ImportSources(base::Context::Background(), pkg.Import(reference));
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? rec->Digest : "";
  }

  CommandEnv env_;
  std::string root_;
  repository::Repository repo_;
};

TEST(ZiruvovodLocal, AFreshDataDirectoryGetsAPrivateRepositoryAndListsNothing) {
  CommandEnv env;
  Outcome text = env.Run({"ziruvovod", "ls"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "");
  struct stat st {};
  ASSERT_EQ(::stat((env / ".local/share/velmor/repository-v1").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so exactly 0700
  // is required.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  Outcome json = env.Run({"ziruvovod", "ls", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // A fresh repository has no list, which ls writes as null, not as [].
  EXPECT_EQ(json.out, R"({"schemaVersion":1,"command":"artifacts-list","data":null})"
                      "\n");
  // Nothing stored yet is nothing broken.
  Outcome check = env.Run({"ziruvovod", "check"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, R"({"schemaVersion":1,"command":"artifacts-check","data":{"records":null,"references":{},"healthy":true}})"
                       "\n");
}

// Left-over transactions are recovered before the command runs, and a
// recovery or listing failure stops it.
TEST(ZiruvovodLocal, TheWiringRecoversLeftoverTransactionsFirst) {
  CommandEnv env;
  const std::string transactions = env / ".local/share/velmor/repository-v1/transactions";
  fs::create_directories(transactions);
  // A file in the transactions directory that is no known journal.
  velmor::testing::WriteFile(transactions + "/junk.json", "{}");
  Outcome first = env.Run({"ziruvovod", "ls"});
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.err.find(R"(unknown transaction journal "junk.json")"), std::string::npos) << first.err;
  // The failing run has already removed the file, so the error appears once and the next run
  // succeeds.
  EXPECT_FALSE(fs::exists(transactions + "/junk.json"));
  Outcome second = env.Run({"ziruvovod", "ls"});
  EXPECT_EQ(second.status, 0) << second.err;

  fs::remove_all(transactions);
  // A plain file in place of the directory makes recovery itself fail, and check must then stop
  // before it writes a report.
  velmor::testing::WriteFile(transactions, "");
  Outcome blocked = env.Run({"ziruvovod", "check"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("transactions: not a directory"), std::string::npos) << blocked.err;
  EXPECT_EQ(blocked.out, "");
}

TEST_F(LocalRepository, ListsAndInspects) {
  const std::string demo = Import("team/demo", "1.0.0", "registry.test/team/demo:1.0.0");
  // Imported second but expected first in the listing below: the output does not follow the order
  // of import.
  Import("other/demo", "2.0.0", "registry.test/other/demo:2.0.0");

  Outcome text = env_.Run({"ziruvovod", "ls"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "other/demo\t2.0.0\tregistry.test/other/demo:2.0.0\n"
            "team/demo\t1.0.0\tregistry.test/team/demo:1.0.0\n");

  Outcome json = env_.Run({"ziruvovod", "ls", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = base::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["command"], "artifacts-list");
  ASSERT_EQ((*doc)["data"].size(), 2u);
  // Index 1 is team/demo, as in the text listing.
  const auto& second = (*doc)["data"][1];
  EXPECT_EQ(second["canonicalReference"], "registry.test/team/demo:1.0.0");
  EXPECT_EQ(second["digest"], demo);
  EXPECT_EQ(second["record"]["name"], "team/demo");
  // The record leaves this key out altogether here; it is not written as empty or null.
  EXPECT_FALSE(second["record"].contains("canonicalAliasDigest"));

  Outcome shown = env_.Run({"ziruvovod", "inspect", "registry.test/team/demo:1.0.0"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto record = base::Parse(shown.out);
  ASSERT_TRUE(record) << shown.out;
  EXPECT_EQ((*record)["command"], "artifacts-inspect");
  EXPECT_EQ((*record)["data"]["digest"], demo);
  EXPECT_EQ((*record)["data"]["version"], "1.0.0");

  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"ziruvovod", "ls", "--format", "yaml"}, "--format must be text or json"},
      {{"ziruvovod", "ls", "extra"}, "unknown command"},
      {{"ziruvovod", "inspect"}, "accepts 1 arg(s), received 0"},
      {{"ziruvovod", "inspect", "registry.test/team/none:1.0.0"}, "no such file or directory"},
  };
  // Each refusal must leave standard output empty, so a script reading it gets no partial result.
  for (const auto& [args, want] : refusals) {
    Outcome o = env_.Run(args);
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(LocalRepository, RemovesOneReferenceByExactOrUniqueName) {
  const std::string demo = Import("team/demo", "1.0.0", "registry.test/team/demo:1.0.0");
  const std::string other = Import("other/demo", "2.0.0", "registry.test/other/demo:2.0.0");
  const std::string solo = Import("team/solo", "1.0.0", "registry.test/team/solo:1.0.0");

  // These run first and must leave all three references in place for the removals below. The
  // padded name shows that the argument is trimmed before it is matched and quoted. The digest of
  // other is well formed, so it passes the flag check and fails only when compared with the one
  // solo has.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"ziruvovod", "rm", "demo"},
       R"(local ziruvovod reference "demo" is ambiguous; use a fully qualified reference from velmor ziruvovod ls)"},
      {{"ziruvovod", "rm", " nothing "}, R"(local ziruvovod reference "nothing" not found)"},
      {{"ziruvovod", "rm", "solo", "--if-digest", ""}, R"(invalid --if-digest: invalid or unsupported digest "")"},
      {{"ziruvovod", "rm", "solo", "--if-digest", other}, "reference changed"},
      {{"ziruvovod", "rm"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& [args, want] : refusals) {
    Outcome o = env_.Run(args);
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }

  // The exact canonical reference wins over the short name both share.
  Outcome exact = env_.Run({"ziruvovod", "rm", "registry.test/team/demo:1.0.0"});
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.out, "Removed registry.test/team/demo:1.0.0.\n");
  // Names the entry by repository path and tag, with a guard that holds.
  Outcome tagged = env_.Run({"ziruvovod", "rm", "team/solo:1.0.0", "--if-digest", solo});
  ASSERT_EQ(tagged.status, 0) << tagged.err;
  // A digest alone is enough when a single entry has it.
  Outcome byDigest = env_.Run({"ziruvovod", "rm", other});
  ASSERT_EQ(byDigest.status, 0) << byDigest.err;
  EXPECT_EQ(byDigest.out, "Removed registry.test/other/demo:2.0.0.\n");

  // The three removals together empty the listing.
  EXPECT_EQ(env_.Run({"ziruvovod", "ls"}).out, "");
  // The content stays for garbage collection.
  auto rec = repo_.record(demo);
  EXPECT_TRUE(rec) << rec.error().message();
}

TEST_F(LocalRepository, CheckWritesTheReportAndFailsWhenUnhealthy) {
  const std::string demo = Import("team/demo", "1.0.0", "registry.test/team/demo:1.0.0");
  Outcome healthy = env_.Run({"ziruvovod", "check"});
  ASSERT_EQ(healthy.status, 0) << healthy.err;
  auto doc = base::Parse(healthy.out);
  ASSERT_TRUE(doc) << healthy.out;
  EXPECT_EQ((*doc)["command"], "artifacts-check");
  EXPECT_EQ((*doc)["data"]["healthy"], true);
  EXPECT_EQ((*doc)["data"]["references"]["registry.test/team/demo:1.0.0"], demo);

  auto rec = repo_.record(demo);
  ASSERT_TRUE(rec);
  // The blob's file name is the Key of the layer digest, not the digest as the record spells it.
  const std::string layer = root_ + "/blobs/" + repository::Key(rec->LayerDigest);
  ASSERT_TRUE(fs::exists(layer));
  // Adds write permission for the owner, so that the overwrite does not depend on the mode the
  // blob was stored with.
  fs::permissions(layer, fs::perms::owner_write, fs::perm_options::add);
  // The content no longer hashes to the digest it is stored under, which is the damage check has
  // to find.
  velmor::testing::WriteFile(layer, "tampered", 0644);

  Outcome broken = env_.Run({"ziruvovod", "check"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("artifact repository check failed"), std::string::npos) << broken.err;
  // Standard output must still hold a complete JSON report although the command failed.
  auto report = base::Parse(broken.out);
  ASSERT_TRUE(report) << broken.out;
  EXPECT_EQ((*report)["data"]["healthy"], false);
  ASSERT_EQ((*report)["data"]["records"].size(), 1u);
  // The damaged layer is named by its digest in the record that uses it.
  EXPECT_EQ((*report)["data"]["records"][0]["Corrupt"][0], rec->LayerDigest);
}

}  // namespace local_test
}  // namespace velmor::cmd
