#include "ferrowick/installations.h"

#include <gtest/gtest.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "standin/accounts.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using InstallationsTest = EndpointTest;

TEST_F(InstallationsTest, ManagedStatusSendsEveryMember) {
  // The sequence is 2^53 + 1, which a double cannot hold and would round to 9007199254740992.
  // Finding the exact digits in the body shows that the number stays an integer all the way.
  // Paused is false to show that a false member is still written.
  ManagedStatus st{.InstallationID = "inst", .Repository = "repo", .Task = "t1", .Agent = "codex",
                   .Release = "2026.11.20.1", .Protocol = 2, .Policy = "p", .State = "ready",
                   .Sequence = 9007199254740993, .Paused = false, .HookActivated = true};
  ASSERT_TRUE(ReportManagedStatus(client, ctx, standin::kDefaultToken, st).has_value());
  auto req = only("/v3/installations/observe");
  EXPECT_EQ(req.Body,
            R"({"installation_id":"inst","repository":"repo","task":"t1","agent":"codex",)"
            R"("release":"2026.11.20.1","protocol":2,"policy":"p","state":"ready",)"
            R"("sequence":9007199254740993,"paused":false,"hook_activated":true})");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + standin::kDefaultToken);
}

// ReviewID, AttemptID and SkillRevision start out empty and must be absent from the first body,
// not sent as empty strings. Once filled in, they must appear at their places in the JSONFields
// order, not at the end.
TEST_F(InstallationsTest, ActivationLeavesOutEmptyOptionalMembers) {
  ActivationEvent e{.Stage = "hook_installed", .InstallationID = "i", .Repository = "r", .Agent = "claude",
                    .Client = "Velmor CLI", .OS = "linux", .Architecture = "amd64", .CLIVersion = "1",
                    .OccurredAt = "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(ReportActivation(client, ctx, "", e).has_value());
  EXPECT_EQ(only("/v2/installations/activate").Body,
            R"({"stage":"hook_installed","installationId":"i","repository":"r","agent":"claude",)"
            R"("client":"Velmor CLI","os":"linux","architecture":"amd64","cliVersion":"1",)"
            R"("occurredAt":"2026-01-02T03:04:05Z"})");

  // Empties the log so that the second report is looked at by itself.
  srv->ClearRequests();
  e.ReviewID = "rev";
  e.AttemptID = "att";
  e.SkillRevision = "s3";
  ASSERT_TRUE(ReportActivation(client, ctx, "", e).has_value());
  EXPECT_EQ(only("/v2/installations/activate").Body,
            R"({"stage":"hook_installed","reviewId":"rev","attemptId":"att","installationId":"i",)"
            R"("repository":"r","agent":"claude","client":"Velmor CLI","os":"linux","architecture":"amd64",)"
            R"("cliVersion":"1","skillRevision":"s3","occurredAt":"2026-01-02T03:04:05Z"})");
}

TEST_F(InstallationsTest, RefusedReportIsAServiceError) {
  auto bad = ReportActivation(client, ctx, "", {.Stage = "x", .OccurredAt = "yesterday"});
  ASSERT_FALSE(bad.has_value());
  // Unlike the finding calls, a refused report keeps the service's status and error code for the
  // caller to inspect.
  ASSERT_NE(responseErrorOf(bad.error()), nullptr);
  EXPECT_EQ(responseErrorOf(bad.error())->StatusCode, 400);
  EXPECT_EQ(responseErrorOf(bad.error())->Code, "invalid_request");

  srv->Script("POST", "/v3/installations/observe", {Reply::JSON(429, "{}")});
  // A default status is enough because the reply is scripted. With an empty object as the answer,
  // the message has to come from the 429 status alone.
  auto limited = ReportManagedStatus(client, ctx, "", {});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().message(),
            "request failed: 429 Too Many Requests; wait before retrying; a rate-limited request is not a "
            "completed review");
}

}  // namespace
}  // namespace velmor::ferrowick
