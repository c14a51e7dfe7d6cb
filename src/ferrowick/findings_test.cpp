#include "ferrowick/findings.h"

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "ferrowick/endpoint_test_fixture.h"
#include "standin/accounts.h"
#include "standin/findings.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using FindingsTest = EndpointTest;

const char* kTok = standin::kDefaultToken;

// One finding at offset 1 must be the second demo finding, index 1, which shows that the offset
// was applied. The query is compared as raw text, so the order of its parameters is fixed here
// too.
TEST_F(FindingsTest, ListSendsPaginationAndDecodes) {
  auto list = ListFindings(client, ctx, kTok, "demo", 1, 1);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, standin::DemoFindingIDs()[1]);
  EXPECT_EQ((*list)[0].Repository, "github.com/standin/demo");
  EXPECT_EQ((*list)[0].PullRequest, 14);
  EXPECT_EQ((*list)[0].Ziruvovod, "standin/sql-injection");

  auto req = only("/v1/findings");
  EXPECT_EQ(req.RawQuery, "limit=1&offset=1&project=demo");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kTok);
  EXPECT_EQ(req.Header("User-Agent"), std::string("velmor/") + build::kVersion);

  // 200 is the largest limit accepted; from offset 0 it brings back both demo findings.
  EXPECT_EQ(ListFindings(client, ctx, kTok, "demo", 200, 0).value().size(), 2u);
}

// Each row breaks one rule: a limit just below and just above the range, a negative offset, and a
// project that is empty once trimmed.
TEST_F(FindingsTest, ListRefusesBadArgumentsBeforeAnyRequest) {
  struct Case {
    const char* project;
    int64_t limit, offset;
    const char* err;
  };
  const Case cases[] = {
      {"demo", 0, 0, "invalid finding pagination"},
      {"demo", 201, 0, "invalid finding pagination"},
      {"demo", 10, -1, "invalid finding pagination"},
      {" \t ", 10, 0, "listing findings requires a project"},
  };
  for (const auto& c : cases) {
    auto r = ListFindings(client, ctx, kTok, c.project, c.limit, c.offset);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Checked once after the loop, so it covers every row.
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(FindingsTest, ListAnswers) {
  // The padding alone is as long as the bound, so the JSON around it pushes the body over. The
  // body is otherwise a well-formed empty list, which leaves its size as the only reason to refuse
  // it.
  const std::string big = R"({"findings":[],"pad":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  struct Case {
    Reply reply;
    size_t count;  // when err is empty
    const char* err;
  };
  // Varies the Content-Type independently of the body, since Reply::JSON takes only a status and a
  // body.
  auto typed = [](const char* type, std::string body) {
    Reply r = Reply::JSON(200, std::move(body));
    r.ContentType = type;
    return r;
  };
  // The accepted rows show what is tolerated: a charset parameter or capitals in the media type,
  // unknown members, and a missing or null list, which counts as no findings. The ID "abc" passes
  // although ValidFindingID would refuse it, because list entries are not checked against that
  // rule. In the refused rows one member of the wrong type, such as the string "7" for a number,
  // fails the whole list.
  const Case cases[] = {
      {typed("application/json; charset=utf-8", R"({"findings":[{"id":"abc","extra":1}],"next":2})"), 1, ""},
      {typed("Application/JSON", R"({"findings":null})"), 0, ""},
      {Reply::JSON(200, "{}"), 0, ""},
      {Reply::JSON(200, R"({"findings":{}})"), 0, "finding endpoint did not return a valid list"},
      {Reply::JSON(200, R"([])"), 0, "finding endpoint did not return a valid list"},
      {Reply::JSON(200, R"({"findings":[{"pull_request":"7"}]})"), 0, "finding endpoint did not return a valid list"},
      {Reply::JSON(200, big), 0, "could not read finding list"},
      {typed("text/plain", "{}"), 0,
       "finding endpoint did not return JSON; check your API endpoint and server version"},
      {Reply::JSON(201, "{}"), 0, "could not list findings; check your API endpoint and server version"},
      {Reply::JSON(500, "{}"), 0, "could not list findings; check your API endpoint and server version"},
      {Reply::JSON(401, "{}"), 0, "login expired or invalid; run velmor login"},
      {Reply::JSON(403, "{}"), 0, "findings unavailable; check project access and whether review details are enabled"},
      {Reply::JSON(404, "{}"), 0, "findings unavailable; check project access and whether review details are enabled"},
  };
  for (const auto& c : cases) {
    srv->Script("GET", "/v1/findings", {c.reply});
    auto r = ListFindings(client, ctx, kTok, "p", 10, 0);
    if (*c.err == '\0') {
      ASSERT_TRUE(r.has_value()) << c.reply.Body << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r.has_value()) << c.reply.Body.substr(0, 40);
      EXPECT_EQ(r.error().message(), c.err);
      // These failures are plain texts: even a 401 or 500 leaves no ResponseError for callers to
      // inspect.
      EXPECT_EQ(responseErrorOf(r.error()), nullptr);
    }
  }
}

// The full ID is looked up without a project and must send no query at all. Its first 7 digits,
// the shortest prefix allowed, must find the same text once a project is given, and "  demo " has
// to arrive trimmed.
TEST_F(FindingsTest, DetailByFullOrShortID) {
  const std::string full = standin::DemoFindingIDs()[0];
  auto md = FindingDetail(client, ctx, kTok, full);
  ASSERT_TRUE(md.has_value()) << md.error().message();
  EXPECT_EQ(*md, "# Possible null dereference\n\n`user` may be null in `greet`.\n");
  auto req = only("/v1/findings/" + full + "/detail");
  EXPECT_EQ(req.RawQuery, "");
  EXPECT_EQ(req.Header("Accept"), "text/markdown");

  srv->ClearRequests();
  auto shortMD = FindingDetail(client, ctx, kTok, full.substr(0, 7), "  demo ");
  ASSERT_TRUE(shortMD.has_value()) << shortMD.error().message();
  EXPECT_EQ(*shortMD, *md);
  EXPECT_EQ(only("/v1/findings/" + full.substr(0, 7) + "/detail").RawQuery, "project=demo");
}

// The rows try capitals, six digits (one too few), 65 digits (one too many) and a slash. The last
// ID is valid at seven digits, but its project is blank.
TEST_F(FindingsTest, DetailRefusesBadIDsBeforeAnyRequest) {
  struct Case {
    std::string id;
    const char* project;
    const char* err;
  };
  const Case cases[] = {
      {"ABCDEF0", "p", "invalid finding ID: use the ID from the Velmor review comment"},
      {"abcdef", "p", "invalid finding ID: use the ID from the Velmor review comment"},
      {std::string(65, 'a'), "p", "invalid finding ID: use the ID from the Velmor review comment"},
      {"abc/def0", "p", "invalid finding ID: use the ID from the Velmor review comment"},
      {"abcdef0", "  ", "short finding IDs require a project; use --project <slug>"},
  };
  for (const auto& c : cases) {
    auto r = FindingDetail(client, ctx, kTok, c.id, c.project);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.err) << c.id;
  }
  EXPECT_TRUE(srv->Requests().empty());
}

TEST_F(FindingsTest, DetailAnswers) {
  // At 64 digits this is a full ID, so the calls below need no project.
  const std::string id(64, 'b');
  const std::string path = "/v1/findings/" + id + "/detail";
  // The default type carries a charset parameter, so the accepted row also depends on parameters
  // being dropped before the comparison.
  auto md = [](std::string body, const char* type = "text/markdown; charset=utf-8") {
    Reply r = Reply::JSON(200, std::move(body));
    r.ContentType = type;
    return r;
  };
  struct Case {
    Reply reply;
    const char* err;  // "" = the body comes back unchanged
  };
  // The first two rows sit on either side of the size bound: exactly kMaxAnswerBytes passes, and
  // one byte more is refused. Unlike the list call, 403 and 404 have separate texts here.
  const Case cases[] = {
      {md(std::string(kMaxAnswerBytes, 'm')), ""},
      {md(std::string(kMaxAnswerBytes + 1, 'm')), "finding details exceed the response limit"},
      {md("# x", "application/json"),
       "finding endpoint did not return markdown; check your API endpoint and server version"},
      {Reply::JSON(401, "{}"), "login expired or invalid; run velmor login"},
      {Reply::JSON(403, "{}"), "not authorized to read this finding; check your project access"},
      {Reply::JSON(404, "{}"),
       "finding unavailable; check the finding ID, project access, and whether review details are enabled"},
      {Reply::JSON(500, "{}"), "finding details are temporarily unavailable"},
  };
  for (const auto& c : cases) {
    srv->Script("GET", path, {c.reply});
    auto r = FindingDetail(client, ctx, kTok, id);
    if (*c.err == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.reply.Body);
    } else {
      ASSERT_FALSE(r.has_value()) << c.err;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Findings, RequestsWithoutAnswer) {
  // A port nobody listens on: the request fails without an answer.
  auto s = standin::StandIn::Start();
  ASSERT_TRUE(s.has_value());
  // Copied out while the server object still exists, since the reset below destroys it.
  std::string base = (*s)->BaseURL();
  (*s)->Stop();
  s->reset();
  Client c = NewClientWithBaseURL(base);
  auto ctx = base::Context::Background();

  auto list = ListFindings(c, ctx, "t", "p", 1, 0);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "could not list findings");
  // A full-length ID passes the argument checks without a project, so the failure can only come
  // from sending.
  auto detail = FindingDetail(c, ctx, "t", std::string(64, 'c'));
  ASSERT_FALSE(detail.has_value());
  EXPECT_EQ(detail.error().message(), "could not retrieve finding details");

  // The context is cancelled before the call. The same dead address must now give the context's
  // own error instead of the "could not list findings" seen above.
  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto gone = ListFindings(c, cancelled, "t", "p", 1, 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "context canceled");
}

}  // namespace
}  // namespace velmor::ferrowick
