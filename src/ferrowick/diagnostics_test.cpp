/*
 * Runs UploadDoctorReport against the fixture's server and checks both the result and the requests
 * the server recorded. SetUp gives each test a new server and client, so recorded requests build
 * up only within a test.
 */
#include "ferrowick/diagnostics.h"

#include <gtest/gtest.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "standin/accounts.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using DiagnosticsTest = EndpointTest;

TEST_F(DiagnosticsTest, UploadSendsTheReportBytesAndReturnsTheReportID) {
  // Indented, keys out of order, an escaped "<": the service gets these bytes.
  const std::string report = "{\n  \"z\": \"\\u003c\",\n  \"checks\": [ {\"name\": \"git\", \"ok\": true} ]\n}\n";
  auto r = UploadDoctorReport(client, ctx, standin::kDefaultToken, report);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->ID.starts_with("rpt_")) << r->ID;
  auto req = only("/v1/doctor/reports");
  // Compares raw text, so parsing and re-serialising the report would fail here through the lost
  // indentation alone.
  EXPECT_EQ(req.Body, report);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

TEST_F(DiagnosticsTest, UploadFailures) {
  // A 200 status is not enough: "{}" leaves ID empty, which the upload turns into an error.
  srv->Script("POST", "/v1/doctor/reports", {Reply::JSON(200, "{}")});
  auto noID = UploadDoctorReport(client, ctx, "", "{}");
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().message(), "server returned no support report ID");

  srv->Script("POST", "/v1/doctor/reports", {Reply::JSON(413, R"({"error":"payload_too_large"})")});
  auto tooLarge = UploadDoctorReport(client, ctx, "", "{}");
  ASSERT_FALSE(tooLarge.has_value());
  // Stops the test here if the error carries no ResponseError, since the next line dereferences
  // the pointer.
  ASSERT_NE(responseErrorOf(tooLarge.error()), nullptr);
  EXPECT_EQ(responseErrorOf(tooLarge.error())->Code, "payload_too_large");
  EXPECT_EQ(tooLarge.error().message(), "request failed: 413 Request Entity Too Large: payload_too_large");

  // Drops the requests of the two uploads above, so the empty list below shows that the parse
  // failure came before any send.
  srv->ClearRequests();
  EXPECT_FALSE(UploadDoctorReport(client, ctx, "", "{not json").has_value());
  EXPECT_TRUE(srv->Requests().empty());
}

}  // namespace
}  // namespace velmor::ferrowick
