/*
 * Exercises the notice code from service answer to saved state: ValidNotices filters what arrives,
 * a collector carried in a base::Context holds it, and acknowledgements and deferrals are kept in
 * a JSON file that several processes may share. The collector tests mostly run on a Command, which
 * ties a context to a clock the test moves and a string that gathers the output. Two Commands over
 * one TempDir stand for two runs of the program, since the state file is what links them. The
 * concurrency test starts real child processes, whose body is registered at the end under the name
 * that test passes.
 */
#include "ferrowick/notices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "ferrowick/notice_render.h"
#include "base/process.h"
#include "ferrowick/notices_json.h"
#include "publock/publock.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::ferrowick {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kAPI = "https://velmor.test/api";

// The result is unwrapped without a check, so pass only literals that are valid RFC 3339.
base::Time At(std::string_view text) { return base::ParseRFC3339(text).value(); }

// Every Command's clock starts here. Info's expiry lies 29.5 days later, so a test can move on by
// a week without the notice expiring under it.
const base::Time kT0 = At("2026-06-01T12:00:00Z");

// The baseline notice passes ValidNotices at kT0 as it stands, so a case that changes one field
// tests that field alone. Kind, Channel and RecommendedVersion stay unset.
ClientNotice Info(std::string id, int64_t revision = 1) {
  ClientNotice n;
  n.ID = std::move(id);
  n.Revision = revision;
  n.Component = "cli";
  n.Severity = "info";
  n.Message = "Planned maintenance";
  n.ExpiresAt = "2026-07-01T00:00:00Z";
  return n;
}

// The id is built from the channel before the channel is moved away; the other order would read a
// moved-from string. "stable" gives "cli-update-stable", and validation holds the two together:
// the table below refuses a stable update with the id "cli-update-beta". Revision 1 and the expiry
// come from Info.
ClientNotice Update(std::string channel, std::string severity, std::string version) {
  ClientNotice n = Info("cli-update-" + channel);
  n.Kind = "update";
  n.Channel = std::move(channel);
  n.Severity = std::move(severity);
  n.RecommendedVersion = std::move(version);
  return n;
}

// ---------------------------------------------------------------- validation

TEST(NoticeValidation, AcceptsOnlyWellFormedNotices) {
  struct Case {
    std::string name;
    std::function<void(ClientNotice&)> change;
    bool accepted;
  };
  // The inner lambda copies its captures because it is called long after these parameters are
  // gone. It replaces the whole notice, id included.
  auto update = [](std::string channel, std::string severity, std::string version) {
    return [=](ClientNotice& n) { n = Update(channel, severity, version); };
  };
  // The limits are tested on both sides: ids of 64 and 65 characters, messages of 1600 and 1601.
  // Expiry must be strictly later than the given time, so kT0 itself fails and one nanosecond more
  // passes. A channel and its version must agree: beta needs a beta version and stable refuses
  // one. Among updates only a deprecation may go without a version.
  Case cases[] = {
      {"plain info", [](ClientNotice&) {}, true},
      {"id upper case", [](ClientNotice& n) { n.ID = "Maint"; }, false},
      {"id leading dash", [](ClientNotice& n) { n.ID = "-maint"; }, false},
      {"id of 64", [](ClientNotice& n) { n.ID = std::string(64, 'a'); }, true},
      {"id of 65", [](ClientNotice& n) { n.ID = std::string(65, 'a'); }, false},
      {"revision 0", [](ClientNotice& n) { n.Revision = 0; }, false},
      {"other component", [](ClientNotice& n) { n.Component = "web"; }, false},
      {"bad version", [](ClientNotice& n) { n.RecommendedVersion = "2026.0.1"; }, false},
      {"version with build", [](ClientNotice& n) { n.RecommendedVersion = "2026.12.1.4-beta.2"; }, true},
      {"expires now", [](ClientNotice& n) { n.ExpiresAt = "2026-06-01T12:00:00Z"; }, false},
      {"expires in a nanosecond", [](ClientNotice& n) { n.ExpiresAt = "2026-06-01T12:00:00.000000001Z"; }, true},
      {"no expiry", [](ClientNotice& n) { n.ExpiresAt.clear(); }, false},
      {"empty message", [](ClientNotice& n) { n.Message.clear(); }, false},
      {"message of 1600", [](ClientNotice& n) { n.Message = std::string(1600, 'm'); }, true},
      {"message of 1601", [](ClientNotice& n) { n.Message = std::string(1601, 'm'); }, false},
      {"unknown severity", [](ClientNotice& n) { n.Severity = "urgent"; }, false},
      {"unknown kind", [](ClientNotice& n) { n.Kind = "survey"; }, false},
      {"stable update", update("stable", "recommended", "2026.12.1"), true},
      {"beta update", update("beta", "available", "2026.12.1-beta.3"), true},
      {"beta update, stable version", update("beta", "recommended", "2026.12.1"), false},
      {"stable update, beta version", update("stable", "recommended", "2026.12.1-beta.1"), false},
      {"update without version", update("stable", "recommended", ""), false},
      {"deprecation without version", update("stable", "deprecated", ""), true},
      {"update with info severity", update("stable", "info", "2026.12.1"), false},
      {"update on other channel", update("nightly", "available", "2026.12.1"), false},
      {"update id for other channel",
       [](ClientNotice& n) {
         n = Update("stable", "available", "2026.12.1");
         n.ID = "cli-update-beta";
       },
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from a new notice, so one case's change can't leak into the next.
    ClientNotice n = Info("maintenance");
    c.change(n);
    EXPECT_EQ(ValidNotices(1, {n}, kT0).size(), c.accepted ? 1u : 0u) << c.name;
  }
  // The notice that passes with 1 as the first argument is dropped with 2, so that number decides
  // over the whole list before any field matters.
  EXPECT_TRUE(ValidNotices(2, {Info("maintenance")}, kT0).empty());
}

// The limit counts accepted notices, not places in the input. The bad ones at places 0 and 2 use
// up no slot, so a, b, c and d are kept and e is dropped.
TEST(NoticeValidation, KeepsFirstFourValid) {
  ClientNotice bad = Info("bad");
  bad.Component = "web";
  auto got = ValidNotices(1, {bad, Info("a"), bad, Info("b"), Info("c"), Info("d"), Info("e")}, kT0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[3].ID, "d");
}

TEST(NoticeValidation, CleansLocalFieldsAndControlCharacters) {
  ClientNotice n = Info("maintenance");
  // The newline, the tab, 0x7f, U+0085 and the two direction marks each become one space, with no
  // merging: 0x7f and the blank after it give two spaces, U+0085 between two blanks gives three.
  // U+00A0 is kept. The blank after \x7f also ends the hex escape, which would otherwise take in
  // the "de" of "del".
  n.Message = "line\none\ttab\x7f del \xc2\x85 nel \xc2\xa0 nbsp\u202Erid\u2066";
  n.DisplayMarkdown = "forged";
  n.AcknowledgeCommand = {"rm", "-rf"};
  n.AcknowledgeAfterReply = true;
  n.ManagedInstall = true;
  n.NotifyUser = true;
  n.Blocking = true;
  n.Cached = true;
  auto got = ValidNotices(1, {n}, kT0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "line one tab  del   nel \xc2\xa0 nbsp rid ");
  // Text, command and install mode are filled in on this side, so values sent for them are
  // cleared. NotifyUser, Blocking and Cached pass through validation unchanged.
  EXPECT_EQ(got[0].DisplayMarkdown, "");
  EXPECT_TRUE(got[0].AcknowledgeCommand.empty());
  EXPECT_FALSE(got[0].AcknowledgeAfterReply);
  EXPECT_FALSE(got[0].ManagedInstall);
  EXPECT_TRUE(got[0].NotifyUser);
  EXPECT_TRUE(got[0].Blocking);
  EXPECT_TRUE(got[0].Cached);
}

TEST(NoticeValidation, DeliveryKeys) {
  // A plain notice is keyed by id and revision. An update is keyed by channel, severity and
  // version, so revision 9 leaves no trace in the deprecation's key, and an empty version leaves
  // no trailing colon. Acknowledgements are stored under these keys.
  EXPECT_EQ(noticeDeliveryKey(Info("maintenance", 3)), "maintenance:3");
  EXPECT_EQ(noticeDeliveryKey(Update("stable", "recommended", "2026.12.1")), "update:stable:recommended:2026.12.1");
  ClientNotice deprecation = Update("beta", "deprecated", "");
  deprecation.Revision = 9;
  EXPECT_EQ(noticeDeliveryKey(deprecation), "update:beta:deprecated");
  // The file name is a hash of the API URL, so each endpoint has its own state file in one
  // configuration directory.
  EXPECT_EQ(noticeCache("/cfg", kAPI), "/cfg/notices/" + base::Sha256Hex(kAPI) + ".json");
}

// ---------------------------------------------------------------- JSON

TEST(NoticeJSON, DecodesEnvelopeAndWritesDeclaredOrder) {
  // The input is deliberately out of order and carries unknown members at both levels, which are
  // ignored. The fraction .500 comes back as .5 while the +02:00 offset stays, so an instant is
  // rewritten but not converted to UTC.
  auto env = DecodeNoticeEnvelope(R"({"notice_schema":1,"extra":true,"notices":[{
      "severity":"warning","id":"maint","revision":2,"component":"cli","message":"m",
      "expires_at":"2026-07-01T02:00:00.500+02:00","deadline":"2026-06-20T09:00:00Z",
      "blocking":true,"kind":"","acknowledge_command":["x"],"notify_user":true,"unknown":1}]})");
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->NoticeSchema, 1);
  ASSERT_EQ(env->Notices.size(), 1u);
  const ClientNotice& n = env->Notices[0];
  EXPECT_EQ(n.ExpiresAt, "2026-07-01T02:00:00.5+02:00");
  EXPECT_EQ(n.Deadline, "2026-06-20T09:00:00Z");
  EXPECT_EQ(base::Write(NoticeToJSON(n)),
            R"({"notify_user":true,"acknowledge_command":["x"],"id":"maint","revision":2,"component":"cli",)"
            R"("severity":"warning","message":"m","expires_at":"2026-07-01T02:00:00.5+02:00",)"
            R"("deadline":"2026-06-20T09:00:00Z","blocking":true})");

  // Together with the text above this shows which false flags are written: notify_user and
  // blocking appear even when false, while acknowledge_after_reply, cached and managed_install
  // appear only when true.
  ClientNotice full = Update("beta", "available", "2026.12.1-beta.1");
  full.AcknowledgeAfterReply = full.Cached = full.ManagedInstall = true;
  full.DisplayMarkdown = "md";
  EXPECT_EQ(base::Write(NoticeToJSON(full)),
            R"({"acknowledge_after_reply":true,"display_markdown":"md","notify_user":false,"id":"cli-update-beta",)"
            R"("revision":1,"component":"cli","kind":"update","channel":"beta","severity":"available",)"
            R"("message":"Planned maintenance","recommended_version":"2026.12.1-beta.1",)"
            R"("expires_at":"2026-07-01T00:00:00Z","blocking":false,"cached":true,"managed_install":true})");

  // Converting a whole vector must give the same form as NoticeToJSON, so records that hold
  // notices write them alike.
  EXPECT_EQ(base::JSON(std::vector<ClientNotice>{full}), base::JSON::array({NoticeToJSON(full)}));

  // A null list reads as an empty one, whereas the object given for notices in the next test is
  // refused.
  auto empty = DecodeNoticeEnvelope(R"({"notice_schema":1,"notices":null})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Notices.empty());
}

TEST(NoticeJSON, WrongMemberTypeSpoilsTheEnvelope) {
  // Each text has a single mistake, and one bad member inside one notice fails the whole envelope
  // instead of dropping that notice. A revision of 1.5 is a number but not an integer, and
  // "2026-06-20" is a date without a time.
  const char* bad[] = {
      R"({"notice_schema":"1","notices":[]})",
      R"({"notice_schema":1,"notices":[{"revision":"1"}]})",
      R"({"notice_schema":1,"notices":[{"revision":1.5}]})",
      R"({"notice_schema":1,"notices":[{"expires_at":"tomorrow"}]})",
      R"({"notice_schema":1,"notices":[{"expires_at":1767225600}]})",
      R"({"notice_schema":1,"notices":[{"deadline":"2026-06-20"}]})",
      R"({"notice_schema":1,"notices":{}})",
      R"([1])",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeNoticeEnvelope(text)) << text;
}

// ---------------------------------------------------------------- collector

// A command context with a collector over a temporary configuration
// directory and a clock the test moves.
struct Command {
  explicit Command(const TempDir& dir, bool human = true) : clock(std::make_shared<base::Time>(kT0)) {
    // The clock callback holds its own share of the time, so it needs nothing from this object.
    auto c = clock;
    // The output callback captures this, so a Command must stay where it was built and outlive the
    // use of its context; a copy or a move would leave the callback writing to the old object.
    ctx = WithNoticeCollector(base::Context::Background(), dir.path(), kAPI,
                              [this](std::string_view s) { output += s; }, [c] { return *c; });
    if (human) WithHumanNoticeOutput(ctx);
  }
  // Changes the value behind the shared pointer, so the collector sees the new time at its next
  // reading without being rebuilt.
  void Advance(std::chrono::nanoseconds d) { *clock = clock->Add(d); }
  // notify_user of each listed notice, by id.
  std::map<std::string, bool> Due() {
    // Tests often index the returned map directly, and operator[] yields false for an id that
    // isn't listed. An EXPECT_FALSE on it therefore can't tell a quiet notice from a missing one;
    // compare the whole map where that matters.
    std::map<std::string, bool> out;
    for (const auto& n : NoticesFromContext(ctx)) out[n.ID] = n.NotifyUser;
    return out;
  }

  std::shared_ptr<base::Time> clock;
  base::Context ctx;
  std::string output;
};

std::string StatePath(const TempDir& dir) { return noticeCache(dir.path(), kAPI); }

TEST(NoticeCollector, WithoutCollectorNothingHappens) {
  auto ctx = base::Context::Background();
  // Without a collector, receiving and flushing do nothing and the list is empty; only the two
  // calls that return a status report the lack.
  ReceiveNotices(ctx, 1, {Info("a")}, "tok");
  FlushNotices(ctx);
  EXPECT_TRUE(NoticesFromContext(ctx).empty());
  EXPECT_EQ(AcknowledgeNotice(ctx, "a", 1).error().message(), "notice context unavailable");
  EXPECT_EQ(DeferNotice(ctx, "a").error().message(), "notice context unavailable");
  EXPECT_EQ(CollectorFromContext(ctx), nullptr);
}

TEST(NoticeCollector, ListingFillsDeliveryFieldsAndRedactsToken) {
  TempDir dir;
  Command cmd(dir);
  WithManagedInstallNoticeOutput(cmd.ctx);
  ClientNotice secret = Info("maintenance", 3);
  // The token occurs twice, the second time right before a full stop, so every occurrence must be
  // replaced and not only the first or those between blanks. The look into the state file below
  // shows that the redaction comes before the save.
  secret.Message = "token tok-123 leaked; again tok-123.";
  ReceiveNotices(cmd.ctx, 1, {secret}, "tok-123");

  auto listed = NoticesFromContext(cmd.ctx);
  ASSERT_EQ(listed.size(), 1u);
  const ClientNotice& n = listed[0];
  EXPECT_EQ(n.Message, "token [redacted] leaked; again [redacted].");
  EXPECT_TRUE(n.NotifyUser);
  EXPECT_TRUE(n.ManagedInstall);
  EXPECT_FALSE(n.Cached);
  EXPECT_EQ(n.AcknowledgeCommand, (std::vector<std::string>{"velmor", "--api-url", std::string(kAPI), "notices",
                                                            "--ack", "maintenance", "--revision", "3"}));
  EXPECT_EQ(n.DisplayMarkdown, AdvisoryMarkdown(n));
  EXPECT_EQ(ReadFile(StatePath(dir)).find("tok-123"), std::string::npos);

  // An acknowledged notice stays in the list; it only stops being due and loses the command, which
  // has nothing left to do.
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "maintenance", 3));
  listed = NoticesFromContext(cmd.ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].NotifyUser);
  EXPECT_TRUE(listed[0].AcknowledgeCommand.empty());
}

TEST(NoticeCollector, DueAfterAcknowledgementInterval) {
  struct Case {
    ClientNotice notice;
    std::chrono::nanoseconds quiet;  // still quiet just before this
  };
  ClientNotice blocking = Info("blocking");
  blocking.Blocking = true;
  ClientNotice recommended = Info("recommended");
  recommended.Severity = "recommended";
  ClientNotice warning = Info("warning");
  warning.Severity = "warning";
  ClientNotice critical = Info("critical");
  critical.Severity = "critical";
  // The interval depends on kind as well as severity: a plain "recommended" notice is quiet for
  // seven days, an update with the same severity for 72 hours. Zero marks the blocking notice,
  // which acknowledgement never quiets.
  Case cases[] = {
      {Info("info"), hours(24 * 7)},
      {recommended, hours(24 * 7)},
      {warning, hours(24)},
      {critical, hours(24)},
      {Update("stable", "recommended", "2026.12.1"), hours(72)},
      {Update("stable", "available", "2026.12.1"), hours(24 * 7)},
      {Update("stable", "deprecated", "2026.12.1"), hours(24)},
      {blocking, std::chrono::nanoseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice.ID);
    // Each case has its own directory, because acknowledgements in a shared state file would carry
    // over.
    TempDir dir;
    Command cmd(dir);
    ReceiveNotices(cmd.ctx, 1, {c.notice}, "");
    ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, c.notice.ID, 1));
    // A zero interval has no instant just before its end: the step below would set the clock a
    // nanosecond before the acknowledgement. A minute later is checked instead.
    if (c.quiet.count() == 0) {
      cmd.Advance(minutes(1));
      EXPECT_TRUE(cmd.Due()[c.notice.ID]);
      continue;
    }
    // Stops one nanosecond short of the interval and then lands on it, so the end counts as due:
    // after 24 hours less a nanosecond a warning is still quiet, at 24 hours it is due.
    cmd.Advance(c.quiet - std::chrono::nanoseconds(1));
    EXPECT_FALSE(cmd.Due()[c.notice.ID]);
    cmd.Advance(std::chrono::nanoseconds(1));
    EXPECT_TRUE(cmd.Due()[c.notice.ID]);
  }
}

TEST(NoticeCollector, UpdateAcknowledgementFollowsVersionNotRevision) {
  TempDir dir;
  Command cmd(dir);
  ReceiveNotices(cmd.ctx, 1, {Update("stable", "recommended", "2026.12.1")}, "");
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "cli-update-stable", 1));

  // The key is still update:stable:recommended:2026.12.1, so the earlier acknowledgement covers
  // revision 2. Version 2026.12.2 below makes a new key, which nobody has acknowledged.
  ClientNotice raised = Update("stable", "recommended", "2026.12.1");
  raised.Revision = 2;
  ReceiveNotices(cmd.ctx, 1, {raised}, "");
  EXPECT_FALSE(cmd.Due()["cli-update-stable"]);

  ReceiveNotices(cmd.ctx, 1, {Update("stable", "recommended", "2026.12.2")}, "");
  EXPECT_TRUE(cmd.Due()["cli-update-stable"]);
}

TEST(NoticeCollector, AcknowledgeAndDeferRefusals) {
  TempDir dir;
  Command cmd(dir);
  ClientNotice critical = Info("critical");
  critical.Severity = "critical";
  ClientNotice blocking = Info("blocking");
  blocking.Blocking = true;
  // Four notices are as many as validation keeps; a fifth would be dropped and its checks would
  // fail for the wrong reason.
  ReceiveNotices(cmd.ctx, 1, {Info("info", 2), critical, blocking, Update("beta", "deprecated", "")}, "");

  // "Info" and revision 0 fail on their form, before the list is searched. Revision 1 is well
  // formed but the list holds revision 2, hence the other message.
  EXPECT_EQ(AcknowledgeNotice(cmd.ctx, "Info", 2).error().message(), "a valid notice ID and revision are required");
  EXPECT_EQ(AcknowledgeNotice(cmd.ctx, "info", 0).error().message(), "a valid notice ID and revision are required");
  EXPECT_EQ(AcknowledgeNotice(cmd.ctx, "info", 1).error().message(),
            "notice revision not found in the current CLI's cache");
  EXPECT_EQ(DeferNotice(cmd.ctx, "missing").error().message(), "notice not found");
  // The blocking notice has severity "info" and is refused all the same, with the message used for
  // critical ones.
  for (const char* id : {"critical", "blocking", "cli-update-beta"}) {
    EXPECT_EQ(DeferNotice(cmd.ctx, id).error().message(), "critical and deprecation notices cannot be deferred") << id;
  }

  // A notice that expired while the process ran can no longer be acknowledged.
  cmd.Advance(hours(24 * 60));
  EXPECT_EQ(AcknowledgeNotice(cmd.ctx, "info", 2).error().message(),
            "notice revision not found in the current CLI's cache");
}

TEST(NoticeCollector, DeferralHidesForExactlySevenDays) {
  TempDir dir;
  Command cmd(dir);
  ReceiveNotices(cmd.ctx, 1, {Info("info"), Info("other")}, "");
  // A deferral names only the id, and the notice beside it must stay due. As with
  // acknowledgements, the notice is due again at the full seven days, not a nanosecond later.
  ASSERT_TRUE(DeferNotice(cmd.ctx, "info"));
  EXPECT_EQ(cmd.Due(), (std::map<std::string, bool>{{"info", false}, {"other", true}}));
  cmd.Advance(hours(24 * 7) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(cmd.Due()["info"]);
  cmd.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(cmd.Due()["info"]);
}

TEST(NoticeCollector, FlushPrintsDueNoticesOnly) {
  TempDir dir;
  Command human(dir);
  ReceiveNotices(human.ctx, 1, {Info("shown", 1), Info("quiet", 1)}, "");
  ASSERT_TRUE(AcknowledgeNotice(human.ctx, "quiet", 1));
  FlushNotices(human.ctx);
  FlushNotices(human.ctx);  // printing records nothing
  // The expected text comes from a bare Info, without the command and flags the collector fills
  // in, so the human form must not depend on them.
  std::string once = AdvisoryTerminal(Info("shown")) + "\n";
  EXPECT_EQ(human.output, once + once);

  // This Command receives no answer and prints from the saved file alone. "quiet" stays hidden
  // because its acknowledgement was saved there too. Without human output the text begins with the
  // delivery prelude.
  Command agent(dir, /*human=*/false);
  FlushNotices(agent.ctx);
  ClientNotice shown = Info("shown");
  shown.Cached = true;  // this process has only the saved copy
  shown.AcknowledgeCommand = {"velmor", "--api-url", std::string(kAPI), "notices", "--ack", "shown", "--revision", "1"};
  EXPECT_EQ(agent.output, advisoryDeliveryPrelude(shown) + AdvisoryTerminal(shown) + "\n");
}

// ---------------------------------------------------------------- delivery-state file

TEST(NoticeState, FileFormatAndModes) {
  TempDir dir;
  Command cmd(dir);
  ReceiveNotices(cmd.ctx, 1, {}, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "notices")) << "nothing to save, nothing written";

  ReceiveNotices(cmd.ctx, 1, {Info("maintenance", 3)}, "");
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "maintenance", 3));
  // The saved notice has neither a command nor display text, and notify_user is false: what a
  // listing fills in is worked out anew each time and not stored. The doubled braces are fmt's
  // escape for single ones.
  EXPECT_EQ(ReadFile(StatePath(dir)),
            fmt::format(R"({{"version":"{}","notices":[{{"notify_user":false,"id":"maintenance","revision":3,)"
                        R"("component":"cli","severity":"info","message":"Planned maintenance",)"
                        R"("expires_at":"2026-07-01T00:00:00Z","blocking":false}}],)"
                        R"("acknowledged":{{"maintenance:3":"2026-06-01T12:00:00Z"}},"deferred":{{}}}})",
                        build::kVersion));
  struct stat st;
  // Both the file and its directory are open to their owner only.
  ASSERT_EQ(::stat(StatePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "notices").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An answer without notices clears the saved list but keeps the times.
  ReceiveNotices(cmd.ctx, 1, {}, "");
  EXPECT_EQ(ReadFile(StatePath(dir)),
            fmt::format(R"({{"version":"{}","notices":null,"acknowledged":{{"maintenance:3":"2026-06-01T12:00:00Z"}},)"
                        R"("deferred":{{}}}})",
                        build::kVersion));
}

TEST(NoticeState, PrimingReusesOwnVersionNoticesAndAnyTimes) {
  TempDir dir;
  {
    // The first Command is gone before the second is built, so what the second lists can only come
    // from the file.
    Command first(dir);
    ReceiveNotices(first.ctx, 1, {Info("a"), Info("b")}, "");
    ASSERT_TRUE(AcknowledgeNotice(first.ctx, "a", 1));
  }
  Command second(dir);
  auto listed = NoticesFromContext(second.ctx);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].Cached);
  EXPECT_EQ(second.Due(), (std::map<std::string, bool>{{"a", false}, {"b", true}}));

  // The same file from another release lends its times but not its notices.
  std::string text = ReadFile(StatePath(dir));
  // The version is the file's first member, so the first match is the right one. The test needs a
  // replacement that differs from the build's own version.
  text.replace(text.find(build::kVersion), std::string_view(build::kVersion).size(), "2020.1.1");
  WriteFile(StatePath(dir), text);
  Command third(dir);
  EXPECT_TRUE(NoticesFromContext(third.ctx).empty());
  // "b" is in the file, but a list saved by another release isn't taken over, so there is nothing
  // to acknowledge until an answer brings it. Once it does, the old time for "a" applies again.
  EXPECT_EQ(AcknowledgeNotice(third.ctx, "b", 1).error().message(),
            "notice revision not found in the current CLI's cache");
  ReceiveNotices(third.ctx, 1, {Info("a"), Info("b")}, "");
  EXPECT_EQ(third.Due(), (std::map<std::string, bool>{{"a", false}, {"b", true}}));
}

TEST(NoticeState, OversizedOrForeignFileIsIgnoredAndReplaced) {
  // The contents fail in different ways: a long run of blanks, JSON whose version is a number
  // where text belongs, and text that isn't JSON. In each case the collector starts empty instead
  // of failing the command.
  for (std::string content : {std::string(32769, ' '), std::string("{\"version\":1}"), std::string("not json")}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "notices");
    WriteFile(StatePath(dir), content);
    Command cmd(dir);
    EXPECT_TRUE(NoticesFromContext(cmd.ctx).empty());
    ReceiveNotices(cmd.ctx, 1, {}, "");  // no notices, but the file exists: it is rewritten
    EXPECT_EQ(ReadFile(StatePath(dir)),
              fmt::format(R"({{"version":"{}","notices":null,"acknowledged":{{}},"deferred":{{}}}})", build::kVersion));
  }
}

// A FIFO at the path must not stall the command that reads it: it counts
// as no file, and the next save puts a file in its place.
TEST(NoticeState, FifoAtThePathCountsAsAbsent) {
  TempDir dir;
  std::filesystem::create_directories(dir / "notices");
  // No one opens the other end, so an ordinary blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(StatePath(dir).c_str(), 0600), 0);
  Command cmd(dir);
  EXPECT_TRUE(NoticesFromContext(cmd.ctx).empty());
  ReceiveNotices(cmd.ctx, 1, {Info("a")}, "");
  EXPECT_TRUE(std::filesystem::is_regular_file(StatePath(dir)));
  EXPECT_NE(ReadFile(StatePath(dir)).find("\"a\""), std::string::npos);
}

TEST(NoticeState, TimesOlderThanAWeekFallOut) {
  TempDir dir;
  Command cmd(dir);
  ReceiveNotices(cmd.ctx, 1, {Info("a"), Info("b")}, "");
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "a", 1));
  // The time for "a" is now exactly seven days old. No interval in these tests is longer, so it
  // can't keep anything quiet any more, and the save made for "b" drops it.
  cmd.Advance(hours(24 * 7));
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "b", 1));
  std::string text = ReadFile(StatePath(dir));
  EXPECT_EQ(text.find("\"a:1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"b:1\""), std::string::npos) << text;
}

TEST(NoticeState, BusyLockSkipsReceiveSaveButNotAcknowledgement) {
  TempDir dir;
  Command cmd(dir);
  std::string path = StatePath(dir);
  std::string notices_dir = path.substr(0, path.rfind('/'));
  // The lock is named by directory and file name, split at the last slash. It must be the very
  // lock the collector takes, or holding it would hold nothing back.
  auto held = publock::TryAcquire(notices_dir, path.substr(path.rfind('/') + 1));
  ASSERT_TRUE(held);

  // The answer is still taken; only its save is skipped.
  ReceiveNotices(cmd.ctx, 1, {Info("a")}, "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(NoticesFromContext(cmd.ctx).size(), 1u);
  ReceiveNotices(cmd.ctx, 1, {Info("a"), Info("b")}, "");
  EXPECT_EQ(NoticesFromContext(cmd.ctx).size(), 2u);

  // An acknowledgement waits for the lock, as long as its context allows,
  // and leaves no acknowledgement behind when it gives up.
  auto [short_ctx, cancel] = base::Context::WithTimeout(cmd.ctx, std::chrono::milliseconds(100));
  auto st = AcknowledgeNotice(short_ctx, "a", 1);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded())) << st.error().message();
  // The failed acknowledgement is undone in memory as well as missing from the file. A failed
  // deferral behaves differently, as the next test shows.
  EXPECT_TRUE(cmd.Due()["a"]);

  // The lock has to be released first: cmd.ctx has no deadline, so the acknowledgement below would
  // go on waiting for it.
  ASSERT_TRUE(held->Close());
  ASSERT_TRUE(AcknowledgeNotice(cmd.ctx, "a", 1));
  EXPECT_FALSE(cmd.Due()["a"]);
}

TEST(NoticeState, RepeatedAnswerSavesOnlyWhatTheFileLacks) {
  TempDir dir;
  Command cmd(dir);
  std::string path = StatePath(dir);
  // A save puts a new file at the path, so an unchanged inode number shows that none took place.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  ReceiveNotices(cmd.ctx, 1, {Info("a")}, "");
  auto first = inode();
  ReceiveNotices(cmd.ctx, 1, {Info("a")}, "");
  EXPECT_EQ(inode(), first) << "an unchanged answer rewrote the file";

  // A deferral whose save timed out stays in this collector; the next
  // answer, even an unchanged one, must carry it to the file.
  std::string notices_dir = path.substr(0, path.rfind('/'));
  auto held = publock::TryAcquire(notices_dir, path.substr(path.rfind('/') + 1));
  ASSERT_TRUE(held);
  auto [short_ctx, cancel] = base::Context::WithTimeout(cmd.ctx, std::chrono::milliseconds(50));
  EXPECT_FALSE(DeferNotice(short_ctx, "a"));
  cancel();
  ASSERT_TRUE(held->Close());
  EXPECT_FALSE(cmd.Due()["a"]);

  // The answer is the same as before, so comparing notices alone would skip the save and lose the
  // deferral. The second Command knows only the file, which proves that it was written.
  ReceiveNotices(cmd.ctx, 1, {Info("a")}, "");
  Command other(dir);
  EXPECT_FALSE(other.Due()["a"]) << ReadFile(path);
}

std::vector<ClientNotice> ConcurrentNotices() {
  std::vector<ClientNotice> notices = {Info("n0"), Info("n1"), Info("n2"), Info("n3")};
  // The child processes pass no test clock, so Info's expiry would make this test depend on the
  // day it runs.
  for (auto& n : notices) n.ExpiresAt = "2099-01-01T00:00:00Z";
  return notices;
}

// One of the processes below (args: configuration directory, number).
// Waits for its standard input to end, so that all start together.
int NoticeStateWriterBody(const std::vector<std::string>& args) {
  char c;
  // Ends at end of input, where read returns 0, and also on an error, where it returns -1; bytes
  // that do arrive are ignored.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  const int i = std::stoi(args.at(1));
  auto ctx = WithNoticeCollector(base::Context::Background(), args.at(0), kAPI, nullptr);
  // Numbers 0 to 3 acknowledge n0 to n3 and 4 to 7 defer the same four; number 6, for example,
  // defers n2. Each process thus owns one entry that no other writes.
  std::string id = "n" + std::to_string(i % 4);
  // Each process also saves a service answer, racing the others.
  ReceiveNotices(ctx, 1, ConcurrentNotices(), "");
  auto st = i < 4 ? AcknowledgeNotice(ctx, id, 1) : DeferNotice(ctx, id);
  return st ? 0 : 1;
}

TEST(NoticeState, ConcurrentProcessesKeepEveryAcknowledgement) {
  TempDir dir;
  {
    auto ctx = WithNoticeCollector(base::Context::Background(), dir.path(), kAPI, nullptr);
    // Creates the state file before any child starts, so the children compete over an existing
    // file.
    ReceiveNotices(ctx, 1, ConcurrentNotices(), "");
  }

  std::vector<base::Child> children;
  for (int i = 0; i < 8; ++i) {
    auto c = base::Child::Start(base::Context::Background(),
                                testing::ChildBodyOptions("notice-state-writer", {dir.path(), std::to_string(i)}));
    ASSERT_TRUE(c) << c.error().message();
    children.push_back(std::move(*c));
  }
  // Dropping the stream taken from a child ends its input, which is what the body waits for. It
  // happens only after all eight have started, so that they really overlap.
  for (auto& c : children) c.Take(base::Stream::kStdin);
  // One limit of 60 seconds covers all the waits, so a child stuck on the lock fails the test
  // instead of hanging it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  for (auto& c : children) {
    auto ended = c.Wait(ctx);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->exit_code, 0);
  }

  auto doc = base::Parse(ReadFile(StatePath(dir)));
  ASSERT_TRUE(doc);
  // A missing key would mean that one process saved over another's entry instead of merging with
  // it. Deferrals use the same id:revision keys although DeferNotice is given only the id.
  for (const char* key : {"n0:1", "n1:1", "n2:1", "n3:1"}) {
    EXPECT_TRUE((*doc)["acknowledged"].contains(key)) << key;
    EXPECT_TRUE((*doc)["deferred"].contains(key)) << key;
  }
}

// The variable exists for its initializer, which runs before main, so the name is known by the
// time this program is started as a child. The name must match the one given to ChildBodyOptions.
const bool kNoticeStateWriterBody = testing::RegisterChildBody("notice-state-writer", &NoticeStateWriterBody);

}  // namespace
}  // namespace velmor::ferrowick
