#include "cmd/accounts/project.h"

#include <gtest/gtest.h>

#include "cmd/accounts/accounts_fixture.h"
#include "cmd/accounts/project_resolve.h"

namespace velmor::cmd {
namespace {

class ProjectTest : public accounts_fixture::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    standin::Account multi;
    multi.ID = "acct_multi";
    multi.Email = "multi@standin.test";
    // Beta is listed first and Alpha has no ID, so the expected tables show that rows are
    // reordered, and `project use` has both an ID and a slug to store.
    multi.Teams = {{"t_beta", "Beta", "beta"}, {"", "Alpha", "alpha"}};
    multi.Token = "multi-token";
    standin::AddAccount(*srv, multi);
    standin::Account none;
    none.ID = "acct_none";
    none.Email = "none@standin.test";
    none.Token = "none-token";
    standin::AddAccount(*srv, none);
  }

  base::Result<std::string> Resolve(const std::string& profile, const std::string& flag, const std::string& token) {
    return resolveReviewProject(base::Context::Background(), api, profile, flag, app.Deps, token);
  }

  // "?" stands for a lookup that gave no value, so an expected "" means the lookup worked and no
  // default is set.
  std::string DefaultOf(const std::string& apiURL, const std::string& profile) {
    return store.DefaultProject(ferrowick::AuthKey(apiURL, profile)).value_or("?");
  }
};

TEST_F(ProjectTest, ListAndChooseAmongSeveralProjects) {
  auto out = Run({"project", "ls"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "not logged in for profile \"default\"; run velmor --profile default login\n");

  Store("default", {.Token = "multi-token"});
  auto ls = Run({"project", "list"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // Two projects and no stored default: no row is starred and the marker column is left out, so
  // rows are indented by two spaces instead of three.
  EXPECT_EQ(ls.out, "  SLUG   NAME\n  alpha  Alpha\n  beta   Beta\n");
  auto none = Resolve("default", "", "multi-token");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no default project selected; use velmor project ls and velmor project use <slug>, or pass --project");
  // Emptying the request log first lets the check below prove that an explicit flag is trimmed and
  // returned without asking the service.
  srv->ClearRequests();
  EXPECT_EQ(Resolve("default", "  given ", "multi-token").value_or("?"), "given");
  EXPECT_TRUE(srv->Requests().empty());

  // By ID: the ID is stored, the slug shown.
  auto byID = Run({"project", "use", " t_beta "});
  ASSERT_EQ(byID.status, 0) << byID.err;
  EXPECT_EQ(byID.out, "Using project beta for profile default.\n");
  EXPECT_EQ(DefaultOf(api, "default"), "t_beta");
  EXPECT_EQ(Run({"project", "ls"}).out, "   SLUG   NAME\n   alpha  Alpha\n*  beta   Beta\n");
  // The store holds the ID t_beta, yet resolving gives the slug, so the ID is matched against the
  // account's teams.
  EXPECT_EQ(Resolve("default", "", "multi-token").value_or("?"), "beta");

  // Without an ID the slug is stored, and still matches.
  ASSERT_EQ(Run({"project", "use", "alpha"}).status, 0);
  EXPECT_EQ(DefaultOf(api, "default"), "alpha");
  EXPECT_EQ(Run({"project", "ls"}).out, "   SLUG   NAME\n*  alpha  Alpha\n   beta   Beta\n");
  EXPECT_EQ(Resolve("default", "", "multi-token").value_or("?"), "alpha");

  // The default is per API URL and profile.
  EXPECT_EQ(DefaultOf(srv->LocalhostBaseURL(), "default"), "");
  EXPECT_EQ(DefaultOf(api, "other"), "");

  auto unknown = Run({"project", "use", "gamma"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "project \"gamma\" is not available to this profile; use velmor project ls\n");
  EXPECT_EQ(Run({"project", "use", ""}).status, 1);
  // Neither the unknown slug nor the empty one has replaced the earlier choice.
  EXPECT_EQ(DefaultOf(api, "default"), "alpha");

  // Written straight to the store, because `project use` refuses a slug that the account doesn't
  // have.
  ASSERT_TRUE(store.SetDefaultProject(base::Context::Background(), ferrowick::AuthKey(api, "default"), "gone"));
  auto stale = Resolve("default", "", "multi-token");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "default project \"gone\" is no longer available; select one with velmor project use <slug> or pass "
            "--project");
}

TEST_F(ProjectTest, ASingleTeamIsTheDefaultAndNoTeamsListsNothing) {
  Store("one", {.Token = standin::kDefaultToken});
  auto ls = Run({"--profile", "one", "project", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "   SLUG     NAME\n*  standin  Stand-in Team\n");
  EXPECT_EQ(Resolve("one", "", standin::kDefaultToken).value_or("?"), "standin");
  // A sole team is starred and resolved without being stored as the default.
  EXPECT_EQ(DefaultOf(api, "one"), "");

  // An answer with a team but no list of teams.
  srv->Script("GET", "/v1/auth/whoami",
              {standin::Reply::JSON(200, R"({"id":"x","team":{"name":"Solo","slug":"solo"}})"),
               standin::Reply::JSON(200, R"({"id":"x","team":{"name":"Solo","slug":"solo"}})")});
  // The two replies scripted above are for this listing and for the resolution after it.
  EXPECT_EQ(Run({"--profile", "one", "project", "ls"}).out, "   SLUG  NAME\n*  solo  Solo\n");
  EXPECT_EQ(Resolve("one", "", standin::kDefaultToken).value_or("?"), "solo");

  Store("empty", {.Token = "none-token"});
  auto empty = Run({"--profile", "empty", "project", "ls"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No projects found.\n");
  // Having no teams is a successful, empty listing, but resolving has no project to return and
  // fails.
  EXPECT_FALSE(Resolve("empty", "", "none-token"));
}

TEST(ProjectTable, AlignsByDisplayWidthAndFiltersServiceText) {
  std::vector<ferrowick::Team> teams{{"1", "Zeta \x1b[2Jteam", "z\xc3\xa9ta"}, {"2", "A", "a"}};
  // The escape byte is dropped while the printable "[2J" stays. The é is two bytes but one column,
  // so "zéta" is as wide as "SLUG". The row whose ID is "2" gets the star.
  EXPECT_EQ(projectTable(teams, "2"), "   SLUG  NAME\n*  a     A\n   z\xc3\xa9ta  Zeta [2Jteam\n");
}

}  // namespace
}  // namespace velmor::cmd
