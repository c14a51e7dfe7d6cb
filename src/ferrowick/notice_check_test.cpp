#include "ferrowick/notice_check.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "ferrowick/endpoint_test_fixture.h"
#include "standin/setup.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using NoticeCheckTest = EndpointTest;

// The doubled braces are fmt's way of writing literal ones. The id is passed twice, once for the
// ID and once for the message, and the distant expiry keeps the notice current whenever the test
// runs.
std::string notice(std::string_view id) {
  return fmt::format(R"({{"id":"{}","revision":1,"component":"cli","severity":"info","message":"m {}",)"
                     R"("expires_at":"2999-01-01T00:00:00Z","blocking":false}})",
                     id, id);
}

// Six notices are served: "BAD" first, then a to e. "BAD" is dropped and the rest are cut to four,
// leaving a to d. If the refused one used up a place, the last would be c.
TEST_F(NoticeCheckTest, ReturnsAndCollectsAtMostFourValidNotices) {
  std::string list = R"({"id":"BAD","revision":1,"component":"cli","severity":"info","message":"x",)"
                     R"("expires_at":"2999-01-01T00:00:00Z","blocking":false})";
  for (const char* id : {"a", "b", "c", "d", "e"}) list += "," + notice(id);
  standin::SetNoticesAnswer(*srv, R"({"notice_schema":1,"notices":[)" + list + "]}");

  testing::TempDir dir;
  // CheckNotices must be given this derived context, because the collector read back below belongs
  // to it and not to the plain one.
  base::Context withCollector = WithNoticeCollector(ctx, dir.path(), srv->BaseURL(), {});
  auto env = CheckNotices(client, withCollector);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->NoticeSchema, 1);
  ASSERT_EQ(env->Notices.size(), 4u);
  EXPECT_EQ(env->Notices.front().ID, "a");
  EXPECT_EQ(env->Notices.back().ID, "d");

  auto collected = NoticesFromContext(withCollector);
  ASSERT_EQ(collected.size(), 4u);
  EXPECT_EQ(collected.front().ID, "a");

  auto req = only("/v1/cli/notices");
  EXPECT_EQ(req.Method, "GET");
  // The header has to be missing altogether; an empty one would fail too.
  EXPECT_FALSE(req.HasHeader("Authorization"));
}

TEST_F(NoticeCheckTest, Failures) {
  // A member of the wrong type spoils the whole answer.
  standin::SetNoticesAnswer(*srv, R"({"notice_schema":1,"notices":[{"id":"a","revision":"1"}]})");
  EXPECT_FALSE(CheckNotices(client, ctx).has_value());

  standin::SetNoticesAnswer(*srv, "not json");
  EXPECT_FALSE(CheckNotices(client, ctx).has_value());

  srv->Script("GET", "/v1/cli/notices", {Reply::JSON(404, R"({"error":"not_found"})")});
  auto missing = CheckNotices(client, ctx);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(responseErrorOf(missing.error()), nullptr);
  EXPECT_EQ(responseErrorOf(missing.error())->Code, "not_found");

  // 204 belongs to the success class but brings no notices to decode, so it must surface as a
  // ResponseError with its status.
  srv->Script("GET", "/v1/cli/notices", {Reply::Status(204)});
  auto empty = CheckNotices(client, ctx);
  ASSERT_FALSE(empty.has_value());
  ASSERT_NE(responseErrorOf(empty.error()), nullptr);
  EXPECT_EQ(responseErrorOf(empty.error())->StatusCode, 204);
}

}  // namespace
}  // namespace velmor::ferrowick
