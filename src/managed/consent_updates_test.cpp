/*
 * Exercises update authorization against a real git repository and a managed store in a temporary
 * directory. ProjectTask supplies a task bound to that repository; the tests change a field or two
 * of it, ask for authorization through the fixture and then look for the record file on disk. One
 * test pins the bytes behind the key, one the precedence of approval, record, identity check and
 * lock, and one the two sources of inheritance. Steps within a test build on records left by
 * earlier ones, so their order matters.
 */
#include "managed/consent_updates.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "git/root.h"
#include "managed/store_open.h"
#include "publock/publock.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace consent_updates_test {

using testing::TempDir;

// Two handles let two tasks sit side by side in the store. The handle is no part of the key, so
// both can still share one authorization.
constexpr std::string_view kHandleA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kHandleB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class UpdateAuthorizations : public ::testing::Test {
 protected:
  void SetUp() override {
    store.root = tmp / "managed";
    // A fixed clock lets the stored approval time be compared exactly.
    store.now = [] { return base::Time::Unix(1797000000); };
    ASSERT_TRUE(store.Init());
    // The identity has to come from the checkout itself: authorization compares it with the
    // task's, and an invented one ends in ErrIdentityChanged.
    auto id = git::RepositoryIdentity(base::Context::Background(), env, repo.root());
    ASSERT_TRUE(id) << id.error().message();
    identity = *id;
  }

  // The task is only built, not saved, and has no release. The inheritance test relies on both: it
  // saves tasks when it needs them and adds the release as a separate step.
  Task ProjectTask(std::string_view handle) {
    Task t = NewTask();
    t.handle = std::string(handle);
    t.repo = repo.root();
    t.repository_id = identity;
    t.api = "https://api.example.test";
    t.profile = "default";
    t.agent = "codex";
    t.bootstrap = {.path = repo.root() + "/.agents/skills/velmor-review/SKILL.md",
                   .scope = "project",
                   .policy = {.bootstrap_protocol = 2, .update_policy = "stable"}};
    return t;
  }

  base::Result<bool> Authorize(const Task& t, bool accept, const Selection& sel = {}) {
    return AuthorizeManagedUpdates(base::Context::Background(), env, store, accept, t, sel);
  }

  // Looks only for the file, so a stored refusal counts as recorded too.
  bool Recorded(const Task& t) { return base::Lstat(UpdateAuthorizationPath(store.root, t)).has_value(); }

  TempDir tmp;
  testing::gitrepo::Repo repo;
  base::Environment env = base::Environment::Process();
  std::string identity;
  Store store;
};

TEST_F(UpdateAuthorizations, KeyIsTheDigestOfItsExactEncoding) {
  Task personal = ProjectTask(kHandleA);
  // The characters <, & and > pin the escaping inside the hashed JSON. An encoder that wrote them
  // raw would change the digest, and records already on disk would no longer be found.
  personal.api = "https://api.example.test/<a&b>";
  // The wrapper's directory is /home/u/.agents/skills/velmor-review; three levels above it
  // (skills, .agents, u) is the expected scope /home/u.
  personal.bootstrap = {.path = "/home/u/.agents/skills/velmor-review/SKILL.md",
                        .scope = "personal",
                        .policy = {.bootstrap_protocol = 2, .update_policy = "delayed", .delay_hours = 24}};
  EXPECT_EQ(
      UpdateAuthorizationKey(personal),
      base::Sha256Hex(R"({"Scope":"/home/u","Kind":"personal","API":"https://api.example.test/\u003ca\u0026b\u003e",)"
                      R"("Profile":"default","Policy":{"bootstrap_protocol":2,"update_policy":"delayed",)"
                      R"("delay_hours":24}})"));
  // Every repository of a personal wrapper's owner shares the key.
  Task elsewhere = personal;
  elsewhere.repository_id = "/work/other/.git";
  EXPECT_EQ(UpdateAuthorizationKey(elsewhere), UpdateAuthorizationKey(personal));

  // A project wrapper without a repository is scoped by its own path.
  Task unscoped = ProjectTask(kHandleA);
  // Without an identity the scope falls back to the wrapper's path, unshortened because the kind
  // is project.
  unscoped.repository_id.clear();
  // An unset delay_hours is left out of the policy rather than written as 0; writing it would
  // alter the key.
  EXPECT_EQ(UpdateAuthorizationKey(unscoped),
            base::Sha256Hex(R"({"Scope":")" + unscoped.bootstrap.path +
                            R"(","Kind":"project","API":"https://api.example.test","Profile":"default",)"
                            R"("Policy":{"bootstrap_protocol":2,"update_policy":"stable"}})"));

  // Any change of the policy or the service asks again.
  const Task base = ProjectTask(kHandleA);
  const std::string key = UpdateAuthorizationKey(base);
  // The lambdas capture nothing, so they convert to plain function pointers and fit one list.
  for (auto change : std::initializer_list<void (*)(Task&)>{
           [](Task& t) { t.bootstrap.policy.bootstrap_protocol = 3; },
           [](Task& t) { t.bootstrap.policy.update_policy = "manual"; },
           [](Task& t) { t.bootstrap.policy.version = "2026.1.1.1"; },
           [](Task& t) { t.bootstrap.policy.delay_hours = 1; },
           [](Task& t) { t.profile = "work"; },
           [](Task& t) { t.repository_id = "/work/other/.git"; },
       }) {
    // A fresh copy each round keeps changes from adding up, so each inequality is due to a single
    // field.
    Task t = base;
    change(t);
    EXPECT_NE(UpdateAuthorizationKey(t), key);
  }
}

TEST_F(UpdateAuthorizations, AcceptedOrStoredAnswersWin) {
  const Task t = ProjectTask(kHandleA);
  const Selection authorized{.policy = t.bootstrap.policy, .authorized = true};
  auto first = Authorize(t, false, authorized);  // a repository task inherits nothing from the selection
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  // A plain "no" must leave no file. A written refusal would answer later calls, as the one stored
  // further down does, and would shut out inheritance.
  EXPECT_FALSE(Recorded(t));

  auto accepted = Authorize(t, true);
  ASSERT_TRUE(accepted && *accepted);
  // The record starts out unauthorized, so the checks below pass only if the file really supplied
  // the values.
  UpdateAuthorization rec;
  ASSERT_TRUE(watch::Read(UpdateAuthorizationPath(store.root, t), rec));
  EXPECT_TRUE(rec.authorized);
  EXPECT_EQ(rec.approved_at, base::Time::Unix(1797000000));
  // No approval and no authorized selection are given here, so the yes can come only from the
  // record.
  auto later = Authorize(t, false);
  ASSERT_TRUE(later && *later);

  // A stored refusal stands, whatever the selection says.
  ASSERT_TRUE(watch::Write(UpdateAuthorizationPath(store.root, t), UpdateAuthorization{}));
  auto refused = Authorize(t, false, authorized);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  // The checkout must still be the repository the task was made for.
  Task moved = t;
  // The checkout path stays the same and only the claimed identity differs. Even an explicit
  // approval must not get past that.
  moved.repository_id = "/work/other/.git";
  auto changed = Authorize(moved, true);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrIdentityChanged()));
  // The identity is part of the key, so this looks at a different file from the one t left behind.
  EXPECT_FALSE(Recorded(moved));

  // A second authorizer of the key fails at once and writes nothing.
  Task fresh = ProjectTask(kHandleA);
  // Another policy means another key, one without a record from the steps above.
  fresh.bootstrap.policy.update_policy = "delayed";
  // The name must match the lock the authorizer takes for this key, prefix included; otherwise the
  // two would not collide. The lock is still held during the call below.
  auto held = TryLock(store.root, "update-authorization-" + UpdateAuthorizationKey(fresh));
  ASSERT_TRUE(held);
  auto busy = Authorize(fresh, true);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(publock::Busy(busy.error()));
  EXPECT_FALSE(Recorded(fresh));
}

TEST_F(UpdateAuthorizations, InheritedFromTheSelectionOrAnotherTask) {
  // A task without a repository inherits an authorized selection made
  // under its very policy, and records it.
  Task unscoped = ProjectTask(kHandleA);
  unscoped.repository_id.clear();
  Selection sel{.policy = unscoped.bootstrap.policy, .authorized = true};
  Selection otherPolicy = sel;
  // One differing field is enough, since the selection's policy must equal the task's as a whole.
  otherPolicy.policy.delay_hours = 48;
  // The mismatch has to be tried first: once the matching selection has been recorded, the stored
  // record would answer yes for either.
  auto no = Authorize(unscoped, false, otherPolicy);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_FALSE(Recorded(unscoped));
  auto yes = Authorize(unscoped, false, sel);
  ASSERT_TRUE(yes && *yes);
  EXPECT_TRUE(Recorded(unscoped));

  // Another task of the same key with a release and an authorized
  // selection of its wrapper passes its authorization on.
  Task other = ProjectTask(kHandleB);
  // A different wrapper path leaves the key alone, because the scope is the repository identity.
  // The selection, however, is stored by wrapper path, so it must be written under this one.
  other.bootstrap.path = repo.root() + "/.claude/skills/velmor-review/SKILL.md";
  ASSERT_TRUE(store.Save(other));
  ASSERT_TRUE(WriteSelection(store.root, other.bootstrap.path,
                             Selection{.policy = other.bootstrap.policy, .authorized = true}));
  Task t = ProjectTask(kHandleA);
  ASSERT_TRUE(store.Save(t));
  auto legacy = LegacyManagedUpdateApproval(store.root, t);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);  // without a release the other task proves nothing

  // The release is the only thing that changes between the two answers.
  other.release = "2026.11.10.3";
  ASSERT_TRUE(store.Save(other));
  // A task file that does not parse must be passed over, not fail the whole search.
  testing::WriteFile(store.root + "/tasks/junk.json", "{");
  legacy = LegacyManagedUpdateApproval(store.root, t);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(*legacy);
  // The selection passed is empty and t has no record yet, so the approval must come from the
  // other task.
  auto inherited = Authorize(t, false);
  ASSERT_TRUE(inherited && *inherited);
  EXPECT_TRUE(Recorded(t));

  // Under another policy the same tasks give nothing.
  Task stricter = t;
  // The policy is part of the key, so the saved task no longer shares it and its authorization
  // does not carry over.
  stricter.bootstrap.policy.update_policy = "pinned";
  legacy = LegacyManagedUpdateApproval(store.root, stricter);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
}

}  // namespace consent_updates_test
}  // namespace velmor::managed
