#include "cmd/accounts/notices.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/accounts/accounts_fixture.h"
#include "ferrowick/notice_render.h"
#include "standin/setup.h"

namespace velmor::cmd {
namespace {

using NoticesTest = accounts_fixture::AccountsTest;

// Revision 3 is the number the acknowledgement below must repeat, and the far expiry keeps the
// advisory current while the test runs.
constexpr const char* kOptional =
    R"({"id":"tip-1","revision":3,"component":"cli","severity":"info","message":"A tip.",)"
    R"("expires_at":"2999-01-01T00:00:00Z","blocking":false})";

TEST_F(NoticesTest, ListsDefersAndAcknowledgesWithoutALogin) {
  auto none = Run({"notices"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No current Velmor advisories.\n");
  auto noneJSON = Run({"notices", "--json"});
  auto parsed = base::Parse(noneJSON.out);
  ASSERT_TRUE(parsed) << noneJSON.out;
  EXPECT_EQ((*parsed)["command"], "notices");
  EXPECT_EQ((*parsed)["data"]["notice_schema"], 1);
  EXPECT_TRUE((*parsed)["data"]["notices"].is_null());
  EXPECT_EQ((*parsed)["data"]["instructions"],
            base::TrimSuffix(ferrowick::NoticeDeliveryInstructions(), "\n"));
  EXPECT_FALSE(srv->Requests("/v1/cli/notices").back().HasHeader("Authorization"));

  standin::SetNoticesAnswer(*srv, std::string(R"({"notice_schema":1,"notices":[)") + kOptional + "]}");
  // A stored login is not sent.
  Store("default", {.Token = standin::kDefaultToken});
  auto text = Run({"advisories"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("A tip."), std::string::npos) << text.out;
  // Nothing is printed again at the end, though the notice is due.
  EXPECT_EQ(text.err, "");
  EXPECT_FALSE(srv->Requests("/v1/cli/notices").back().HasHeader("Authorization"));

  // A deferred advisory stays in the list, with notify_user false.
  auto deferred = Run({"notices", "--defer", "tip-1", "--json"});
  ASSERT_EQ(deferred.status, 0) << deferred.err;
  auto d = base::Parse(deferred.out);
  ASSERT_TRUE(d);
  ASSERT_EQ((*d)["data"]["notices"].size(), 1u);
  EXPECT_EQ((*d)["data"]["notices"][0]["id"], "tip-1");
  EXPECT_EQ((*d)["data"]["notices"][0]["notify_user"], false);

  // Acknowledging is local: it works with the service gone.
  srv->Stop();
  auto ack = Run({"notices", "--ack", "tip-1", "--revision", "3"});
  EXPECT_EQ(ack.status, 0) << ack.err;
  EXPECT_EQ(ack.out, R"({"schemaVersion":1,"command":"notice_acknowledgement","data":{"displayed":true,"id":"tip-1","revision":3}})"
                     "\n");
  // The cache holds revision 3, so 4 is not found; the error is plain text even with --json.
  auto unknown = Run({"notices", "--ack", "tip-1", "--revision", "4", "--json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "notice revision not found in the current CLI's cache\n");
  // Deferring checks with the service first, so it fails here before printing anything.
  auto offline = Run({"notices", "--defer", "tip-1"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_EQ(offline.out, "");
}

TEST_F(NoticesTest, FlagGroupsAreRefusedBeforeAnythingRuns) {
  // The first two cases lack one half of the ack and revision pair; the third has the pair but
  // adds defer, which excludes ack.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"notices", "--ack", "x"}, {"notices", "--revision", "1"},
        {"notices", "--ack", "x", "--revision", "1", "--defer", "y"}}) {
    SCOPED_TRACE(base::Join(args, " "));
    // Cleared each round so that the empty check below speaks for this run alone.
    srv->ClearRequests();
    auto got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with("if any flags in the group [")) << got.err;
    EXPECT_TRUE(srv->Requests().empty());
  }
}

}  // namespace
}  // namespace velmor::cmd
