#include "managed/consent.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace consent_test {

using testing::TempDir;
using testing::WriteFile;

// The time every record gets: the store's clock, moved by the tests.
struct DrivenNow {
  base::Time now = base::Time::Unix(1797000000, 250000000);
  void Advance(std::chrono::seconds d) { now = now.Add(d); }
};

class Consents : public ::testing::Test {
 protected:
  void SetUp() override {
    store.root = tmp / "managed";
    store.now = [this] { return clock.now; };
    ASSERT_TRUE(store.Init());
  }

  Task TaskFor(std::string agent, std::string repository = "/work/a/.git") {
    Task t = NewTask();
    t.account_id = "acct_1";
    t.repository_id = std::move(repository);
    t.api = "https://api.example.test";
    t.profile = "default";
    t.agent = std::move(agent);
    return t;
  }

  bool InForce(const Task& t) {
    auto ev = SavedConsentEvidence(store.root, t);
    EXPECT_TRUE(ev) << ev.error().message();
    return ev && ev->has_value();
  }

  TempDir tmp;
  DrivenNow clock;
  Store store;
};

TEST_F(Consents, IntegrationApprovalCoversEveryRepositoryForItsAgentOnly) {
  ASSERT_TRUE(RecordIntegrationConsent(store, kSourceExplicitIntegration, true, TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex", "/work/b/.git")));
  EXPECT_FALSE(InForce(TaskFor("claude")));
  // Another account, service or profile is not covered.
  Task other = TaskFor("codex");
  other.account_id = "acct_2";
  EXPECT_FALSE(InForce(other));
  other = TaskFor("codex");
  other.profile = "work";
  EXPECT_FALSE(InForce(other));

  auto ev = SavedConsentEvidence(store.root, TaskFor("codex", "/work/b/.git"));
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ(base::Write(base::EncodeValue(**ev)),
            R"({"receipt":")" + IntegrationConsentPath(store.root, TaskFor("codex")) +
                R"(","account":"acct_1","repository":"","service":"https://api.example.test","profile":"default",)"
                R"("approved_at":"2026-12-11T14:40:00.25Z","source":"explicit_integration_approval",)"
                R"("includes":["repository_snapshots","task_context","finding_responses"],"linked_worktrees":true,)"
                R"("all_repositories":true,"agent":"codex"})");
}

TEST_F(Consents, RevocationVoidsEarlierRepositoryConsentsOfItsAgentUntilGivenAgain) {
  ASSERT_TRUE(ManagedConsent(store, true, TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("claude")));  // a repository consent binds every agent

  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(RecordIntegrationConsent(store, kSourceIntegrationRevoked, false, TaskFor("codex")));
  EXPECT_FALSE(InForce(TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("claude")));
  auto lookup = ReadManagedConsent(store.root, TaskFor("codex"));
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->path, ManagedConsentPath(store.root, TaskFor("codex")));
  EXPECT_FALSE(lookup->record.Approved);

  // Given again after the revocation, the consent carries its id and
  // holds while the revocation record stays.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(RecordManagedConsent(store, kSourceBrowserRepository, TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex")));
  Consent revoked;
  ASSERT_TRUE(watch::Read(IntegrationConsentPath(store.root, TaskFor("codex")), revoked));
  EXPECT_FALSE(revoked.Approved);
  EXPECT_EQ(revoked.RevocationID.size(), 48u);

  // A second revocation has a fresh id and voids it again; a later consent
  // keeps the revocation it saw, so a claude revocation does not void it
  // for codex.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(RecordIntegrationConsent(store, kSourceIntegrationRevoked, false, TaskFor("codex")));
  EXPECT_FALSE(InForce(TaskFor("codex")));
  ASSERT_TRUE(RecordIntegrationConsent(store, kSourceIntegrationRevoked, false, TaskFor("claude")));
  ASSERT_TRUE(RecordManagedConsent(store, kSourceExplicitCLI, TaskFor("claude")));
  EXPECT_TRUE(InForce(TaskFor("claude")));
  EXPECT_FALSE(InForce(TaskFor("codex")));
  ASSERT_TRUE(RecordManagedConsent(store, kSourceExplicitCLI, TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("claude")));

  // A revocation written without an id voids every consent of its agent.
  Consent idless = revoked;
  idless.RevocationID.clear();
  ASSERT_TRUE(watch::Write(IntegrationConsentPath(store.root, TaskFor("codex")), idless));
  EXPECT_FALSE(InForce(TaskFor("codex")));

  // Revoking the repository consent itself leaves a record that grants
  // nothing.
  ASSERT_TRUE(RevokeManagedConsent(store, TaskFor("claude")));
  EXPECT_FALSE(InForce(TaskFor("claude")));
  auto answer = ManagedConsent(store, false, TaskFor("claude"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

TEST_F(Consents, OnlyConsentsYoungerThanTheLastResetCount) {
  const std::string reset = paths::Join({store.root, kResetRecord});
  ASSERT_TRUE(RecordManagedConsent(store, kSourceExplicitCLI, TaskFor("codex")));
  const base::Time given = clock.now;
  struct Case {
    const char* name;
    std::optional<base::Time> cutoff;
    bool inForce;
  } cases[] = {
      {"no reset", std::nullopt, true},
      {"reset a second before", given.Add(-std::chrono::seconds(1)), true},
      {"reset at the same instant", given, false},
      {"reset a second after", given.Add(std::chrono::seconds(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(reset.c_str());
    if (c.cutoff) {
      ASSERT_TRUE(watch::Write(reset, *c.cutoff));
    }
    EXPECT_EQ(InForce(TaskFor("codex")), c.inForce);
    auto answer = ManagedConsent(store, false, TaskFor("codex"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.inForce);
  }

  // An integration-wide approval given after the reset counts.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(RecordIntegrationConsent(store, kSourceBrowserIntegration, true, TaskFor("codex")));
  EXPECT_TRUE(InForce(TaskFor("codex")));

  // An unreadable reset record stops every lookup.
  WriteFile(reset, "{not json");
  auto ev = SavedConsentEvidence(store.root, TaskFor("codex"));
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().message().starts_with("read onboarding reset record: ")) << ev.error().message();
}

TEST_F(Consents, RecordsOfOtherWritersAndFaults) {
  // A record written without a source is shown as a saved grant.
  const Task t = TaskFor("claude");
  ASSERT_TRUE(watch::Write(ManagedConsentPath(store.root, t),
                           Consent{.Account = t.account_id,
                                   .Repository = t.repository_id,
                                   .API = t.api,
                                   .Profile = t.profile,
                                   .Approved = true,
                                   .At = clock.now}));
  auto ev = SavedConsentEvidence(store.root, t);
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->source, kSourceSavedGrant);
  EXPECT_FALSE((*ev)->all_repositories);

  // A record without a time grants nothing.
  ASSERT_TRUE(watch::Write(ManagedConsentPath(store.root, t),
                           Consent{.Account = t.account_id,
                                   .Repository = t.repository_id,
                                   .API = t.api,
                                   .Profile = t.profile,
                                   .Approved = true}));
  EXPECT_FALSE(InForce(t));

  // Integration approval needs a known agent and writes nothing otherwise.
  for (const char* agent : {"", "gemini"}) {
    const Task bad = TaskFor(agent);
    auto st = RecordIntegrationConsent(store, kSourceExplicitIntegration, true, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrIntegrationAgent()));
    EXPECT_FALSE(base::Lstat(IntegrationConsentPath(store.root, bad)));
  }

  // A damaged record is an error, never a silent "no consent"; a missing
  // one is no consent.
  EXPECT_FALSE(InForce(TaskFor("codex", "/work/none/.git")));
  WriteFile(ManagedConsentPath(store.root, t), "[");
  EXPECT_FALSE(SavedConsentEvidence(store.root, t));
  EXPECT_FALSE(RecordManagedConsent(store, kSourceExplicitCLI, t));
  WriteFile(IntegrationConsentPath(store.root, t), "[");
  EXPECT_FALSE(ReadManagedConsent(store.root, t));
}

}  // namespace consent_test
}  // namespace velmor::managed
