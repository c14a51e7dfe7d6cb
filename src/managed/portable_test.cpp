/*
 * Drives a portable setup from one environment to another that shares the Git checkout but has its
 * own configuration directory, credential file and managed store. The fixture plays the first
 * environment's approval and leaves a record in the checkout; the tests then call restore and
 * check from the second environment. Some first change the record, the remote or the second store,
 * so that a refusal or a pass-over can be told from a takeover. The fixture's clock is shared by
 * both stores and stands one minute past the approval when a test body starts.
 */
#include "managed/portable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ferrowick/config_store.h"
#include "managed/consent.h"
#include "managed/consent_updates.h"
#include "managed/selection.h"
#include "managed/store_open.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/managed_task.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace portable_test {

// One environment over the shared checkout: its own configuration
// directory, credential file and managed store, and a task of its own.
struct Side {
  testing::CommandEnv env;
  testing::SavedManagedTask made;
  ferrowick::ConfigStore config;

  // The closures capture this, so the result must not outlive its Side. The time is captured by
  // value: moving the fixture's clock later does not reach deps already built. The lookup and the
  // stored function read the same ConfigStore, so both see one credential for the same API and
  // profile.
  PortableDeps deps(const base::Time& now) {
    return PortableDeps{
        .env = env.Env(),
        .now = [now] { return now; },
        .lookup = [this](const std::string& api,
                         const std::string& profile) { return config.StoredAuthE(ferrowick::AuthKey(api, profile)); },
        .credentials = {.stored = [this](const std::string& key) { return config.StoredAuthE(key); },
                        .swap = [this](const base::Context& ctx, const std::string& key,
                                       const ferrowick::Auth& expected, bool present,
                                       const ferrowick::Auth& next) {
                          return config.SetAuthCAS(ctx, key, expected, present, next);
                        }},
    };
  }
};

// A checkout with an origin remote whose first environment approved a
// portable setup; the second environment shares only the checkout.
class Portable : public ::testing::Test {
 protected:
  // The order matters: the origin remote must exist before the record is located, and both tasks
  // are made with the same checkout and service address so that they can meet at one record.
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    repo.write("main.c", "int main(void) { return 0; }\n");
    repo.commitAll("base");
    repo.git({"remote", "add", "origin", "https://git.example.test/team/app.git"});
    for (Side* side : {&first, &second}) {
      side->made = testing::SaveManagedTask(side->env, {.repo = repo.root(), .api = srv->BaseURL(), .program = "/bin/true"});
      ASSERT_FALSE(side->made.task.handle.empty());
      // Unlike the clock in deps, this one reads the fixture's member at each call, so a later
      // change to now is seen by both stores.
      side->made.store.now = [this] { return now; };
      auto cs = ferrowick::DefaultConfigStore(side->env.Env());
      ASSERT_TRUE(cs);
      side->config = *cs;
    }
    // What the first environment's browser approval leaves behind.
    auto login = standin::IssueLogin(*srv, "");
    ASSERT_TRUE(login);
    token = (*login)["token"].get<std::string>();
    // A reference, because the changed task has to be the one kept in the fixture, not a copy.
    Task& t = first.made.task;
    t.account_id = "acct_standin_default";
    t.portable = true;
    // SavePortable is handed no credential, grant, policy or update approval, although the record
    // has a field for each. They are therefore put in the first environment's own stores before
    // the save.
    ASSERT_TRUE(first.config.SetAuth(ctx, ferrowick::AuthKey(t.api, t.profile),
                                     ferrowick::Auth{.Token = token, .Namespace = "standin", .Team = "standin"}));
    ASSERT_TRUE(RecordManagedConsent(first.made.store, kSourceBrowserRepository, t));
    ASSERT_TRUE(WriteSelection(first.made.store.root, t.bootstrap.path,
                               Selection{.policy = t.bootstrap.policy, .authorized = true}));
    ASSERT_TRUE(watch::Write(UpdateAuthorizationPath(first.made.store.root, t),
                             UpdateAuthorization{.authorized = true, .approved_at = now}));
    // Creation has to be allowed here, since the checkout holds no record yet.
    auto saved = SavePortable(ctx, first.deps(now), first.made.store, true, t);
    ASSERT_TRUE(saved) << saved.error().message();
    auto loc = LocatePortable(ctx, first.env.Env(), t);
    ASSERT_TRUE(loc);
    record = loc->path;
    // Puts everything a test does after the approval. With an approval at 12:00, a reset written
    // with now is dated 12:01 and so counts as later than the grant.
    now = now.Add(std::chrono::minutes(1));
  }

  // The repository id is itself a path, the Git common directory under which the record's chain
  // starts.
  std::string portableDir() const { return first.made.task.repository_id + "/velmor/portable"; }

  // Changes second.made.task in place, so a second call in one test starts from what the first one
  // left.
  base::Status restore() { return RestorePortable(ctx, second.deps(now), second.made.store, second.made.task); }
  base::Status check() { return CheckPortable(ctx, second.env.Env(), second.made.store, second.made.task); }

  base::Context ctx = base::Context::Background();
  std::unique_ptr<standin::StandIn> srv;
  testing::gitrepo::Repo repo;
  Side first, second;
  std::string token;
  std::string record;
  base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
};

// Uses lstat so that a symlink would be judged itself and not its target. The mask keeps the
// setuid, setgid and sticky bits, so a comparison with 0600 also fails when one of those is set.
// If lstat fails, the zeroed struct yields 0 after the recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The second profile has no login, so the token found afterwards can only have come through the
// record.
TEST_F(Portable, RestoresIntoAnEmptyProfileOfAnotherConfiguration) {
  EXPECT_EQ(modeOf(record), 0600);
  EXPECT_EQ(modeOf(portableDir()), 0700);
  auto read = ReadPortable(record);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->origin, "https://git.example.test/team/app.git");
  EXPECT_EQ(read->auth.team, "standin");

  auto st = restore();
  ASSERT_TRUE(st) << st.error().message();
  const Task& t = second.made.task;
  EXPECT_TRUE(t.portable);
  EXPECT_TRUE(t.portable_approved);
  EXPECT_EQ(t.account_id, "acct_standin_default");
  auto stored = second.config.StoredAuthE(ferrowick::AuthKey(t.api, t.profile));
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->auth.Token, token);
  EXPECT_EQ(stored->auth.Namespace, "standin");
  auto evidence = SavedConsentEvidence(second.made.store.root, t);
  ASSERT_TRUE(evidence && evidence->has_value());
  UpdateAuthorization auth;
  ASSERT_TRUE(watch::Read(UpdateAuthorizationPath(second.made.store.root, t), auth));
  EXPECT_TRUE(auth.authorized);
  // Loads the task again from the store, since the flag on the in-memory task would not prove that
  // it was saved.
  auto reloaded = second.made.store.Load(t.handle);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->portable_approved);
  EXPECT_TRUE(check()) << check().error().message();
}

TEST_F(Portable, ProfileLoggedInToTheSameAccountKeepsItsLogin) {
  auto login = standin::IssueLogin(*srv, "");
  ASSERT_TRUE(login);
  // Namespace and team stay empty on purpose: the whole credential is compared below, so taking
  // over just the record's "standin" namespace would fail the test as well as a replaced token.
  const ferrowick::Auth own{.Token = (*login)["token"].get<std::string>()};
  const Task& t = second.made.task;
  ASSERT_TRUE(second.config.SetAuth(ctx, ferrowick::AuthKey(t.api, t.profile), own));
  auto st = restore();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(t.portable_approved);
  auto stored = second.config.StoredAuthE(ferrowick::AuthKey(t.api, t.profile));
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->auth, own);
}

// The record's file name depends on the service and profile, not on the remote, so the record is
// still found at its path and the origin stored inside it is what no longer fits.
TEST_F(Portable, AnotherOriginNoLongerMatches) {
  repo.git({"remote", "set-url", "origin", "https://git.example.test/other/app.git"});
  auto st = restore();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "portable setup does not match this repository, service, and profile");
  // Set by hand because restore was refused; check is then not judging a task without an account.
  second.made.task.account_id = "acct_standin_default";
  ASSERT_FALSE(check());
  EXPECT_EQ(check().error().message(), "portable repository approval changed; resume prepare");
}

TEST_F(Portable, RecordsThatAreNotPrivateOrOursAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  };
  const std::string dirText = "portable setup directory must be private and not symlinked";
  // The record blocks every prepare in the checkout: the refusal names it
  // and how it goes.
  const std::string fileText =
      "portable setup file must be private and regular: " + record + "; remove it to go on: rm -- '" + record + "'";
  const bool root = ::geteuid() == 0;
  // In the symlink case the renamed target keeps its owner and mode, which leaves the link as the
  // sole reason for the refusal.
  std::vector<Case> cases = {
      {"0755 directory", [&] { ::chmod(portableDir().c_str(), 0755); }, dirText},
      {"0644 record", [&] { ::chmod(record.c_str(), 0644); }, fileText},
      {"linked record",
       [&] {
         std::filesystem::rename(record, record + ".real");
         std::filesystem::create_symlink(record + ".real", record);
       },
       fileText},
  };
  // Giving a file to another uid takes root, and as root the effective uid is 0, so 65534 is sure
  // to differ.
  if (root) {
    // A record planted by another account in a shared checkout.
    cases.push_back({"record of another uid", [&] { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); }, fileText});
    cases.push_back(
        {"directory of another uid", [&] { ASSERT_EQ(::chown(portableDir().c_str(), 65534, 65534), 0); }, dirText});
  }
  const std::string saved = record + ".saved";
  std::filesystem::copy_file(record, saved);
  for (const Case& c : cases) {
    c.spoil();
    auto st = restore();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Put the record back as it was.
    ::chmod(portableDir().c_str(), 0700);
    if (root) {
      ASSERT_EQ(::chown(portableDir().c_str(), ::geteuid(), ::getegid()), 0);
    }
    // Removing a linked record deletes the link, so its target goes separately; removing an absent
    // file is no error. The path must be free because copy_file refuses an existing destination,
    // and the fresh copy belongs to the effective user again, which undoes the chown.
    std::filesystem::remove(record);
    std::filesystem::remove(record + ".real");
    std::filesystem::copy_file(saved, record);
    ::chmod(record.c_str(), 0600);
  }
  // Placed last so that the cases that need no privileges have already run when the test is marked
  // skipped.
  if (!root) GTEST_SKIP() << "the other-owner cases need root to chown";
}

TEST_F(Portable, OverlongRecordFailsToDecode) {
  PortableSetup big;
  ASSERT_TRUE(watch::Read(record, big));
  // 70 * 1024 is 71680 bytes, so this one field exceeds the 65536 limit whatever the rest of the
  // record takes.
  big.origin = std::string(70 * 1024, 'x');
  ASSERT_TRUE(watch::Write(record, big));
  auto read = ReadPortable(record);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("decode portable setup"), std::string::npos) << read.error().message();
  auto st = restore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(read.error().message() + ": " + record + "; remove it to go on: rm -- '"))
      << st.error().message();
}

// Both agents work in one checkout: the other agent's integration-wide
// record is passed over, left in place, and still serves its own agent.
TEST_F(Portable, AnotherAgentsIntegrationRecordIsPassedOver) {
  PortableSetup claude;
  ASSERT_TRUE(watch::Read(record, claude));
  // Turns the first environment's grant into an integration-wide one for a single agent, which is
  // the kind that must not be taken over by the other.
  claude.grant.AllRepositories = true;
  claude.grant.Agent = "claude";
  ASSERT_TRUE(watch::Write(record, claude));
  const std::string bytes = testing::ReadFile(record);

  Task& t = second.made.task;
  // Guards the premise: were the default agent "claude", the pass-over below would not be tested.
  ASSERT_EQ(t.agent, "codex");
  auto st = restore();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(t.portable);
  EXPECT_FALSE(t.portable_approved);
  EXPECT_TRUE(t.account_id.empty());
  auto stored = second.config.StoredAuthE(ferrowick::AuthKey(t.api, t.profile));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->found);
  EXPECT_EQ(testing::ReadFile(record), bytes);

  // Same task, same record, just the agent changed, so the takeover shows that the agent alone
  // decided the earlier pass-over.
  t.agent = "claude";
  st = restore();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(t.portable_approved);
  EXPECT_EQ(t.account_id, "acct_standin_default");
}

// The reset is written to the second store alone; the record in the checkout stays as it was. Both
// flags are raised beforehand so that the test sees restore clear them. Restore succeeds without
// taking anything over, while check reports an error.
TEST_F(Portable, ResetAfterTheGrantMakesTheRecordInert) {
  ASSERT_TRUE(watch::Write(second.made.store.root + "/" + std::string(kResetRecord), now));
  second.made.task.portable = true;
  second.made.task.portable_approved = true;
  auto st = restore();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(second.made.task.portable);
  EXPECT_FALSE(second.made.task.portable_approved);
  auto stored = second.config.StoredAuthE(ferrowick::AuthKey(second.made.task.api, second.made.task.profile));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->found);
  ASSERT_FALSE(check());
  EXPECT_EQ(check().error().message(), "portable approval was reset; resume prepare");
}

}  // namespace portable_test
}  // namespace velmor::managed
