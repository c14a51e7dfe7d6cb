/*
 * Pins the JSON form of the capture state byte for byte and checks that it survives a trip through
 * the store. Two tests compare encoded text, covering an empty and a filled record; the last reads
 * hand-written files with missing, differently cased or malformed members. A failure in the text
 * comparisons means the stored form itself has changed, not just an in-memory detail.
 */
#include "watch/records.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "watch/records_json.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace records_test {

// A default State has neither a Conflict nor an agent key, writes null for Hypotheses and Active,
// and writes unset times as the first instant of year 1.
TEST(CaptureState, EmptyRecordBytes) {
  EXPECT_EQ(Encode(State{}),
            R"({"InlineWaited":false,"QuestionRequest":"","HypothesisDeadline":"0001-01-01T00:00:00Z",)"
            R"("HypothesesSubmitted":false,"Hypotheses":null,"AgentDiff":"","DiffOwner":{"session":"","turn":""},)"
            R"("DiffBase":"","RequestedAt":"0001-01-01T00:00:00Z","Active":null,"Owner":{"session":"","turn":""},)"
            R"("Fingerprint":"","Ambiguous":false,"Prompt":""})");
  // The same two optionals, now present but empty, must come out as [] and {} instead of null.
  State fresh;
  fresh.Fingerprint = "clean";
  fresh.Active.emplace();
  fresh.Hypotheses.emplace();
  std::string bytes = Encode(fresh);
  EXPECT_NE(bytes.find(R"("Hypotheses":[])"), std::string::npos);
  EXPECT_NE(bytes.find(R"("Active":{})"), std::string::npos);
}

// Sets every member to something other than its default, so a field left out of either direction
// shows up as a difference.
TEST(CaptureState, FullRecordRoundTrip) {
  testing::TempDir tmp;
  State s;
  s.Conflict = AttributionConflict{std::string(kConflictOverlappingWrites), "t2", "t1", {"s1", "u1"}};
  s.InlineWaited = true;
  s.Agent = "codex";
  s.QuestionRequest = "Q";
  s.HypothesisDeadline = base::Time::Unix(1800000000, 5);
  s.HypothesesSubmitted = true;
  s.Hypotheses = std::vector<HypothesisItem>{{"a.go", 3, "nil map", "run it"}};
  s.AgentDiff = "--- a\n+++ b\n";
  s.DiffOwner = {"s1", "u1"};
  s.DiffBase = "clean";
  s.RequestedAt = base::Time::Unix(1800000001);
  Operation op{2, "HEAD", "abc", {"s2", "u2"}, "dig", base::Time::Unix(1800000002), true, {}};
  // Entered as z before a, yet a is expected first in the text. The default Operation under a also
  // shows CaptureAttempts missing at 0, while z writes its 2.
  s.Active = std::map<std::string, Operation>{{"z", op}, {"a", Operation{}}};
  s.Owner = {"s1", "u1"};
  s.Fingerprint = "f";
  s.Ambiguous = true;
  s.Prompt = "fix <it> & go";

  std::string bytes = Encode(s);
  EXPECT_TRUE(bytes.starts_with(
      R"({"Conflict":{"Reason":"overlapping_writes","ToolID":"t2","OtherToolID":"t1","OtherOwner":{"session":"s1","turn":"u1"}},)"
      R"("InlineWaited":true,"agent":"codex",)"))
      << bytes;
  EXPECT_NE(bytes.find(R"("Hypotheses":[{"path":"a.go","line":3,"hypothesis":"nil map","check":"run it"}])"),
            std::string::npos);
  // Map keys in byte order; attempts omitted at zero; times always there.
  EXPECT_NE(bytes.find(R"("Active":{"a":{"BaseRef":"","TargetTreeHash":"","Owner":{"session":"","turn":""},"Before":"",)"
                       R"("Started":"0001-01-01T00:00:00Z","Attributable":false,"CompletedAt":"0001-01-01T00:00:00Z"},)"
                       R"("z":{"CaptureAttempts":2,"BaseRef":"HEAD",)"),
            std::string::npos)
      << bytes;
  EXPECT_TRUE(bytes.ends_with(R"("Prompt":"fix \u003cit\u003e \u0026 go"})"));

  std::string path = StatePath(tmp.path(), "/repo");
  ASSERT_TRUE(Write(path, s));
  State back;
  ASSERT_TRUE(Read(path, back));
  // State has no equality operator, so the copy is encoded again and compared as text. Operation
  // and AttributionConflict do have one and are compared directly below.
  EXPECT_EQ(Encode(back), bytes);
  ASSERT_TRUE(back.Active);
  EXPECT_EQ(back.Active->at("z"), op);
  EXPECT_EQ(back.Conflict, s.Conflict);
}

TEST(CaptureState, MissingMembersReadAsEmpty) {
  testing::TempDir tmp;
  std::string path = tmp / "r.json";
  // The keys differ in case from the written form ("owner", "SESSION", "Line") and must still find
  // their members.
  testing::WriteFile(path, R"({"owner":{"SESSION":"s"},"fingerprint":"clean","hypotheses":[{"PATH":"p","Line":2}]})");
  State s;
  ASSERT_TRUE(Read(path, s));
  EXPECT_EQ(s.Owner, (Owner{"s", ""}));
  EXPECT_EQ(s.Fingerprint, kCleanDigest);
  EXPECT_FALSE(s.Active);
  EXPECT_TRUE(s.HypothesisDeadline.IsZero());
  EXPECT_FALSE(s.Conflict);
  ASSERT_TRUE(s.Hypotheses);
  EXPECT_EQ(s.Hypotheses->at(0).Path, "p");
  EXPECT_EQ(s.Hypotheses->at(0).Line, 2);

  // A value of the wrong shape, an object where a list belongs, fails the whole read; so does a
  // bad time nested inside one Active entry below.
  testing::WriteFile(path, R"({"Hypotheses":{"x":1}})");
  EXPECT_FALSE(Read(path, s));
  testing::WriteFile(path, R"({"Active":{"t":{"Started":"yesterday"}}})");
  EXPECT_FALSE(Read(path, s));
}

}  // namespace records_test
}  // namespace velmor::watch
