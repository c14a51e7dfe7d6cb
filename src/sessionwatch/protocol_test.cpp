/*
 * Pins the wire form of the control protocol and the way a request becomes a Control. The encoding
 * tests compare whole lines, so moving a field or changing when it is omitted breaks them. The
 * remaining tests cover what decoding accepts and refuses, the form of control keys, and the flags
 * and fields that Control::FromRequest sets.
 */
#include "sessionwatch/protocol.h"

#include <gtest/gtest.h>

#include "sessionwatch/control.h"

namespace velmor::sessionwatch {
namespace protocol_test {

TEST(ControlProtocol, RequestsKeepTheirKeyOrderAndLeaveEmptyFieldsOut) {
  EXPECT_EQ(EncodeLine(Request{.Key = "k", .Operation = "status"}), "{\"key\":\"k\",\"operation\":\"status\"}\n");
  // Gives every field of Request a value, so the expected line shows the complete key order.
  Request full{.Hypotheses = HypothesisResponse{.RequestID = "r"},
               .AssessmentID = "a",
               .AssessmentDenial = "permission_denied",
               .Key = "k",
               .Operation = "feedback",
               .Directory = "/d",
               .FindingFeedback = {{.ReviewID = "rv", .LeadID = "l", .Status = "deferred", .Reason = "<why>"}},
               .NoticeID = "n",
               .NoticeRevision = 3};
  EXPECT_EQ(EncodeLine(full),
            "{\"hypotheses\":{\"request_id\":\"r\",\"hypotheses\":null},\"assessment_id\":\"a\","
            "\"assessment_denial\":\"permission_denied\",\"key\":\"k\",\"operation\":\"feedback\",\"directory\":\"/d\","
            "\"feedback\":[{\"review_id\":\"rv\",\"lead_id\":\"l\",\"status\":\"deferred\",\"reason\":\"\\u003cwhy\\u003e\","
            "\"agrees\":null}],\"notice_id\":\"n\",\"notice_revision\":3}\n");
}

TEST(ControlProtocol, RepliesKeepTheirKeyOrderAndLeaveEmptyFieldsOut) {
  // The empty reply of "finding-denied" and the handler's rejections.
  EXPECT_EQ(EncodeLine(Response{}), "{\"ready\":false}\n");
  Response r;
  r.ReviewPending = true;
  r.OtherReviewPending = true;
  // The fields left unset here, such as the review id, still appear as empty strings.
  r.HypothesisRequests = {{.RequestID = "q", .Revision = 2, .Diff = "d"}};
  r.FindingToolDenied = true;
  // Repositories is empty and left out, while the equally empty Includes is written as [].
  r.Consent = ConsentEvidence{.Account = "a", .AllRepositories = true};
  r.Ready = true;
  r.API = "https://x";
  r.Results = {{.Repository = "/r", .Status = "ready"}};
  // Delivered is set although the expected line has no key for it, which shows that the mark stays
  // inside the watcher. The empty URL is left out too.
  r.Findings = {{.Repository = "/r",
                 .ReviewID = "v",
                 .Lead = {.ID = "l", .Path = "p", .Line = 4},
                 .Disposition = Feedback{.ReviewID = "v", .LeadID = "l", .Status = "fixed", .Agrees = true},
                 .Delivered = true}};
  r.Error = "e";
  EXPECT_EQ(EncodeLine(r),
            "{\"review_pending\":true,\"other_review_pending\":true,\"hypothesis_requests\":[{\"request_id\":\"q\","
            "\"review_id\":\"\",\"revision\":2,\"snapshot_id\":\"\",\"diff_hash\":\"\",\"repository\":\"\",\"diff\":\"d\"}],"
            "\"finding_tool_denied\":true,\"consent\":{\"account\":\"a\",\"service\":\"\",\"profile\":\"\","
            "\"credential_directory\":\"\",\"agent\":\"\",\"all_repositories\":true,\"includes\":[]},\"ready\":true,"
            "\"api\":\"https://x\",\"results\":[{\"repository\":\"/r\",\"status\":\"ready\"}],\"findings\":[{"
            "\"repository\":\"/r\",\"review_id\":\"v\",\"lead\":{\"id\":\"l\",\"path\":\"p\",\"line\":4,\"concern\":\"\","
            "\"check\":\"\"},\"disposition\":{\"review_id\":\"v\",\"lead_id\":\"l\",\"status\":\"fixed\",\"reason\":\"\","
            "\"agrees\":true}}],\"error\":\"e\"}\n");
}

TEST(ControlProtocol, ReadingIgnoresUnknownKeysAndKeepsNullApartFromFalse) {
  Request r;
  // The two entries differ in agrees: null in the first, false in the second. The extra key must
  // not make decoding fail.
  ASSERT_TRUE(DecodeRequest(R"({"key":"k","operation":"feedback","extra":[1],)"
                            R"("feedback":[{"review_id":"v","lead_id":"l","status":"deferred","reason":"x","agrees":null},)"
                            R"({"review_id":"v","lead_id":"m","status":"dismissed","reason":"y","agrees":false}]})",
                            r));
  ASSERT_EQ(r.FindingFeedback.size(), 2u);
  EXPECT_FALSE(r.FindingFeedback[0].Agrees.has_value());
  // Compared with an engaged optional, since an empty one would not equal it.
  EXPECT_EQ(r.FindingFeedback[1].Agrees, std::optional<bool>(false));
  EXPECT_FALSE(r.Hypotheses.has_value());

  // The array and the string are valid JSON but not objects. The third text is cut short, the
  // fourth has a string where a number belongs, and the last repeats a key.
  for (const char* bad : {"[1]", "\"x\"", "{\"key\":", "{\"notice_revision\":\"1\"}",
                          "{\"key\":\"a\",\"operation\":\"status\",\"key\":\"b\"}"}) {
    EXPECT_FALSE(DecodeRequest(bad, r)) << bad;
  }
}

TEST(ControlProtocol, OnlyKeysOfTheGeneratedFormAreValid) {
  EXPECT_TRUE(validControlKey(Key("turn")));
  // One case for each way to miss the form: empty, 63 characters, 65 characters, upper case, a
  // path separator, and 'g', the first letter past the hex range.
  for (std::string bad : {std::string(""), Key("turn").substr(0, 63), Key("turn") + "0", std::string(64, 'A'),
                          std::string(63, 'a') + "/", std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(validControlKey(bad)) << bad;
  }
}

TEST(ControlProtocol, EachOperationSetsItsFlagsAndEveryRequestCarriesItsFields) {
  // The rows below are positional, so the order of these flags must match their columns.
  struct Case {
    std::string_view op;
    bool checkpoint, finish, cancel, results, listFindings, findingDenied, cancelAssessment, noticeFromReply;
  };
  // Finish is the one row with two flags, because it implies a checkpoint. Stop and notice-ack
  // expect none of these flags.
  const Case cases[] = {
      {operation::kStop, false, false, false, false, false, false, false, false},
      {operation::kCheckpoint, true, false, false, false, false, false, false, false},
      {operation::kFinish, true, true, false, false, false, false, false, false},
      {operation::kCancel, false, false, true, false, false, false, false, false},
      {operation::kResults, false, false, false, true, false, false, false, false},
      {operation::kFindings, false, false, false, false, true, false, false, false},
      {operation::kFindingDenied, false, false, false, false, false, true, false, false},
      {operation::kCancelAssessment, false, false, false, false, false, false, true, false},
      {operation::kNoticeReply, false, false, false, false, false, false, false, true},
      {operation::kNoticeAck, false, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Sends the same assessment id, directory and notice with each operation, so the checks below
    // show that the directory and notice are copied whatever the operation is.
    auto ctl = Control::FromRequest(
        {.AssessmentID = "a", .Operation = std::string(c.op), .Directory = "/d", .NoticeID = "n", .NoticeRevision = 2});
    EXPECT_EQ(ctl->checkpoint, c.checkpoint);
    EXPECT_EQ(ctl->finish, c.finish);
    EXPECT_EQ(ctl->cancel, c.cancel);
    EXPECT_EQ(ctl->results, c.results);
    EXPECT_EQ(ctl->listFindings, c.listFindings);
    EXPECT_EQ(ctl->findingDenied, c.findingDenied);
    EXPECT_EQ(ctl->cancelAssessment, c.cancelAssessment);
    EXPECT_EQ(ctl->noticeFromReply, c.noticeFromReply);
    EXPECT_EQ(ctl->addDirectory, "/d");
    EXPECT_EQ(ctl->noticeID, "n");
    EXPECT_EQ(ctl->noticeRevision, 2);
    // Only a denial passes its assessment on.
    EXPECT_EQ(ctl->assessmentID, "");
  }
  // The counterpart to the loop: with this operation the assessment id and the denial both reach
  // the Control.
  auto denial = Control::FromRequest(
      {.AssessmentID = "a", .AssessmentDenial = "permission_denied", .Operation = "assessment-denied"});
  EXPECT_EQ(denial->assessmentID, "a");
  EXPECT_EQ(denial->assessmentDenial, "permission_denied");
}

}  // namespace protocol_test
}  // namespace velmor::sessionwatch
