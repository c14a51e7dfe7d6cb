#include "cmd/mdm/managed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "cmd/mdm/mdm_build_values.h"
#include "ferrowick/config_store.h"
#include "publock/publock.h"
#include "standin/mdm.h"
#include "standin/server.h"
#include "base/process.h"
#include "support/child_body.h"
#include "support/command_env.h"
#include "support/root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace managed_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both credentials have exactly 43 characters after their prefix. The token's tail, 40 letters
// plus "-_9", makes the form check accept the two URL-safe symbols and a digit as well.
const std::string kKey = std::string(mdm_build::kEnrollmentKeyPrefix) + std::string(43, 'K');
const std::string kToken = std::string(mdm_build::kAccessTokenPrefix) + std::string(40, 'T') + "-_9";
const std::string kClient = "0b5e2c9a-4f1d-4c3e-9a7b-2d8f6e1a3c5b";

// A failed read gives the same empty string as an empty file. Tests rely on this: a script that
// was never called leaves no record file, and its record then reads as "".
std::string readFile(const std::string& path) {
  auto data = base::ReadRegularFile(path, 1 << 20);
  return data ? *data : "";
}

// Unreadable or unparsable files become a default JSON value, so a missing file shows up as a
// failed comparison and not as an error of its own.
base::JSON readJSON(const std::string& path) {
  auto doc = base::Parse(readFile(path));
  return doc ? *doc : base::JSON();
}

std::string profile(std::string_view api, std::string_view agents, std::string_view extra = "") {
  return fmt::format(R"({{"ApiURL":"{}","EnrollmentKey":"{}","WorkEmail":" Dev@Example.COM ","Agents":{},)"
                     R"("AuthorizeReviewUploads":true,"AuthorizeReviewerCommands":true{}}})",
                     api, kKey, agents, extra);
}

TEST(MDMProfile, ValidatesAndNormalises) {
  // One document covers several normalisations: the blank and the final slash of the URL go, and
  // the repeated "codex" collapses while the list is sorted. Plain HTTP passes here because the
  // host is a loopback address; the table below refuses it for another host.
  auto ok = parseMDMProfile(profile("http://127.0.0.1:8/api/ ", R"(["codex","claude","codex"])"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->apiURL, "http://127.0.0.1:8/api");
  EXPECT_EQ(ok->workEmail, "dev@example.com");
  EXPECT_EQ(ok->agents, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(ok->enrollmentKey, kKey);

  const std::string api = "https://velmor.example";
  std::string big = profile(api, R"(["claude"])");
  // Blanks after the opening brace keep the JSON valid, so size alone can be the reason for
  // refusal. The padding fills up to 16385 bytes, one over the limit: a document of 250 bytes
  // would get 16135 blanks.
  big.insert(1, std::string(16385 - big.size(), ' '));
  // All the cases must end in the same message, so a caller can't learn from it which field was
  // wrong. "authorisation as text" uses extra to append a second AuthorizeReviewUploads, holding a
  // string, after the boolean one.
  const std::vector<std::pair<std::string, std::string>> incomplete = {
      {"capital agent", profile(api, R"(["Codex"])")},
      {"no agents", profile(api, "[]")},
      {"agent not text", profile(api, "[1]")},
      {"uploads not authorised", R"({"ApiURL":"https://a.example","EnrollmentKey":")" + kKey +
                                     R"(","WorkEmail":"a@b","Agents":["claude"],"AuthorizeReviewUploads":false,)"
                                     R"("AuthorizeReviewerCommands":true})"},
      {"reviewers missing", R"({"ApiURL":"https://a.example","EnrollmentKey":")" + kKey +
                                R"(","WorkEmail":"a@b","Agents":["claude"],"AuthorizeReviewUploads":true})"},
      {"authorisation as text", profile(api, R"(["claude"])", R"(,"AuthorizeReviewUploads":"true")")},
      {"plain HTTP elsewhere", profile("http://velmor.example", R"(["claude"])")},
      {"empty API", profile(" / ", R"(["claude"])")},
      {"two at signs", R"({"ApiURL":"https://a.example","EnrollmentKey":")" + kKey +
                           R"(","WorkEmail":"a@b@c","Agents":["claude"],"AuthorizeReviewUploads":true,)"
                           R"("AuthorizeReviewerCommands":true})"},
      {"key one short", R"({"ApiURL":"https://a.example","EnrollmentKey":")" + kKey.substr(1) +
                            R"(","WorkEmail":"a@b","Agents":["claude"],"AuthorizeReviewUploads":true,)"
                            R"("AuthorizeReviewerCommands":true})"},
      {"key with a plus", R"({"ApiURL":"https://a.example","EnrollmentKey":")" + kKey.substr(0, kKey.size() - 1) +
                              R"(+","WorkEmail":"a@b","Agents":["claude"],"AuthorizeReviewUploads":true,)"
                              R"("AuthorizeReviewerCommands":true})"},
      {"over 16 KiB", big},
      {"not an object", "[]"},
  };
  for (const auto& [name, json] : incomplete) {
    auto got = parseMDMProfile(json);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "managed Velmor profile is incomplete") << name;
  }
  std::string exact = profile(api, R"(["claude"])");
  // The same padding to 16384 bytes pins the limit as inclusive.
  exact.insert(1, std::string(16384 - exact.size(), ' '));
  EXPECT_TRUE(parseMDMProfile(exact)) << "exactly 16 KiB is allowed";
}

TEST(MDMUUID, IsRandomVersionFour) {
  auto a = newMDMUUID(), b = newMDMUUID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(isMDMUUID(*a)) << *a;
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version. Index
  // 19, five further on, holds the variant, whose two top bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4') << *a;
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos) << *a;
  EXPECT_EQ(*a, base::ToLower(*a));
  EXPECT_TRUE(isMDMUUID("0B5E2C9A-4F1D-4C3E-9A7B-2D8F6E1A3C5B"));
  // The first string keeps the right length of 36 by moving a hyphen to the end, so only a check
  // of hyphen positions catches it. The second has one digit outside the hexadecimal range.
  for (std::string bad : {"0b5e2c9a4f1d-4c3e-9a7b-2d8f6e1a3c5b-", "0b5e2c9a-4f1d-4c3e-9a7b-2d8f6e1a3c5g", ""})
    EXPECT_FALSE(isMDMUUID(bad)) << bad;
}

// The printed settings name exactly the events each agent's handlers use.
TEST(MDMAgentConfig, PrintsEachAgentsSettings) {
  std::ostringstream claude, codex;
  ASSERT_TRUE(writeMDMAgentConfig(claude, "claude", ""));
  ASSERT_TRUE(writeMDMAgentConfig(codex, "codex", ""));
  const std::string printed = claude.str();
  ASSERT_TRUE(printed.ends_with("}\n"));
  // A single newline, already known to be the last character, means that the document is printed
  // on one line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  auto c = base::Parse(claude.str()), x = base::Parse(codex.str());
  ASSERT_TRUE(c && x);
  // Reduces the settings to pairs of event and timeout, and requires one group per event on the
  // way. The pairs keep the order in which items() yields them, so the expected lists below depend
  // on order as well as content.
  const auto events = [](const base::JSON& doc) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [name, groups] : doc["hooks"].items()) {
      EXPECT_EQ(groups.size(), 1u) << name;
      const auto& h = groups[0]["hooks"][0];
      EXPECT_EQ(h["type"], "command");
      out.emplace_back(name, h["timeout"].get<int>());
    }
    return out;
  };
  EXPECT_EQ(events(*c), (std::vector<std::pair<std::string, int>>{
                            {"PermissionDenied", 45}, {"SessionEnd", 45}, {"Stop", 75}, {"UserPromptSubmit", 45}}));
  EXPECT_EQ(events(*x), (std::vector<std::pair<std::string, int>>{{"Interrupt", 45}, {"Stop", 75}, {"UserPromptSubmit", 45}}));
  EXPECT_EQ((*x)["hooks"]["Stop"][0]["hooks"][0]["command"],
            "/usr/local/libexec/velmor-mdm/velmor mdm hook --agent codex");
  // Permissions and the automatic mode's allow list are looked for in Claude's settings, while
  // Codex's must carry no permissions at all.
  EXPECT_FALSE(x->contains("permissions"));
  EXPECT_EQ((*c)["permissions"]["allow"].size(), 5u);
  EXPECT_EQ((*c)["permissions"]["allow"][0],
            "Bash(/usr/local/libexec/velmor-mdm/velmor watch hypotheses --control *)");
  ASSERT_EQ((*c)["autoMode"]["allow"].size(), 2u);
  EXPECT_EQ((*c)["autoMode"]["allow"][0], "$defaults");
}

TEST(MDMAgentConfig, RefusesOtherRequests) {
  testing::TempDir tmp;
  // The merge path has to match exactly and goes with codex only: a sibling file, a path without
  // its leading slash and the right path with claude are all refused. Agent names are
  // case-sensitive.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"claude", "/etc/codex/hooks.json"}, {"codex", "/etc/codex/other.json"}, {"codex", "etc/codex/hooks.json"},
      {"gemini", ""}, {"", ""}, {"Codex", ""}};
  for (const auto& [agent, path] : bad) {
    std::ostringstream out;
    auto st = writeMDMAgentConfig(out, agent, path, tmp.path());
    ASSERT_FALSE(st) << agent << " " << path;
    EXPECT_EQ(st.error().message(), "invalid managed agent config request");
    EXPECT_EQ(out.str(), "");
  }
  // Refusal comes before any write, so not even the parent directory appears below the scratch
  // root.
  EXPECT_FALSE(fs::exists(tmp / "etc"));
}

// Two merges leave one managed handler per event, last and alone in its
// group; the earlier manager's handler goes, another tool's stays.
TEST(MDMAgentConfig, MergesIntoTheSystemCodexFileTwice) {
  testing::TempDir tmp;
  // The request still names /etc/codex/hooks.json; only the system root moves the write below the
  // scratch directory.
  const std::string file = tmp / "etc/codex/hooks.json";
  const std::string earlier =
      "/usr/local/libexec/velmor-mdm/node /usr/local/libexec/velmor-mdm/manager/bin/velmor.js mdm-hook --agent codex";
  // Only etc exists beforehand, so the first merge has to create both the codex directory and the
  // file. The mode of etc is set explicitly to keep the umask from deciding it.
  fs::create_directories(tmp / "etc");
  ::chmod((tmp / "etc").c_str(), 0755);
  {
    std::ostringstream out;
    ASSERT_TRUE(writeMDMAgentConfig(out, "codex", "/etc/codex/hooks.json", tmp.path()));
    // When merging, the settings go to the file and nothing is printed.
    EXPECT_EQ(out.str(), "");
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "etc/codex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "every user's Codex must read the directory";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The earlier manager's handler shares a group with another tool's. Removing the whole group
  // would lose that tool, so the merge has to work on single handlers. PreToolUse is an event the
  // managed settings don't use and must come through unchanged.
  testing::WriteFile(file, R"({"model":"x","n":1.50,"hooks":{"Stop":[{"hooks":[{"type":"command","command":")" +
                               earlier + R"("},{"type":"command","command":"other-tool"}]}],)"
                               R"("PreToolUse":[{"hooks":[{"type":"command","command":"keep"}]}]}})",
                     0644);
  // The second pass meets the handler the first one wrote. It has to replace it and not append
  // another, otherwise Stop would end with three groups and not two.
  for (int i = 0; i < 2; ++i) {
    std::ostringstream out;
    ASSERT_TRUE(writeMDMAgentConfig(out, "codex", "/etc/codex/hooks.json", tmp.path()));
  }
  const std::string text = readFile(file);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"hooks\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("1.50"), std::string::npos) << "numbers stay as written";
  auto doc = base::Parse(text);
  ASSERT_TRUE(doc) << text;
  const std::string ours = "/usr/local/libexec/velmor-mdm/velmor mdm hook --agent codex";
  // The old group survives with other-tool alone, and the managed handler follows in a group of
  // its own. Comparing the whole array also rules out leftovers of the earlier command.
  EXPECT_EQ((*doc)["hooks"]["Stop"],
            base::Parse(R"([{"hooks":[{"command":"other-tool","type":"command"}]},{"hooks":[{"command":")" + ours +
                        R"(","timeout":75,"type":"command"}]}])")
                .value());
  // Interrupt was absent from the input, so the merge has to add the event, and only one group may
  // remain after two passes.
  EXPECT_EQ((*doc)["hooks"]["Interrupt"].size(), 1u);
  EXPECT_EQ((*doc)["hooks"]["PreToolUse"][0]["hooks"][0]["command"], "keep");
  EXPECT_EQ((*doc)["model"], "x");
  EXPECT_FALSE(fs::exists(file + ".lock"));

  // Stop holds an object where a list of groups belongs. The merge reports an error here and
  // doesn't replace the value with its own.
  testing::WriteFile(file, R"({"hooks":{"Stop":{}}})", 0644);
  std::ostringstream out;
  EXPECT_FALSE(writeMDMAgentConfig(out, "codex", "/etc/codex/hooks.json", tmp.path()))
      << "a malformed hooks object is refused";
}

TEST(MDMEnvironment, DropsWhatWouldSteerTheChildren) {
  // VELMOR_TOKENS differs from a dropped name by one letter, which shows that whole names are
  // compared and not prefixes. The entries that stay keep their order.
  auto env = base::Environment::FromEntries({"VELMOR_TOKEN=t", "VELMOR_CONFIG_DIR=/c", "VELMOR_PROFILE=p",
                                             "VELMOR_API_URL=u", "VELMOR_TOKENS=keep", "HOME=/h"});
  EXPECT_EQ(mdmCleanEnvironment(env).Entries(), (std::vector<std::string>{"VELMOR_TOKENS=keep", "HOME=/h"}));
}

// A user's device: preferences under a scratch system root, the stand-in
// as the service, and a stand-in executable for `watch agent` and
// `watch codex-policy` that records how it was run.
class Device : public ::testing::Test {
 protected:
  // Prepares a device on which enrolment succeeds: an ordinary user, preferences that list claude,
  // and a server that accepts kKey. Tests then change one of these to get the situation they need.
  void SetUp() override {
    // The canonical path has no symbolic links, so the directory the script reports with pwd can
    // be compared with Home() as text.
    root_ = fs::canonical(tmp_.path()).string();
    auto srv = standin::StandIn::Start();
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Token = kToken, .ClientID = kClient});
    // A fixed ordinary user id lets the tests pass even when the suite itself runs as root, which
    // the operation refuses.
    deps_.euid = [] { return uid_t{1000}; };
    deps_.layer.system_root = root_ + "/sys";
    // The scratch tree belongs to whoever runs the tests, so the path check is replaced by one
    // that accepts everything. The real check is exercised by MDMAsUser below.
    deps_.check_path = [](const std::string&, bool) { return base::Ok(); };
    // Keeps each command line, tool first, and runs nothing, so messages meant for the system log
    // can be compared and never reach the machine's log.
    deps_.run = [this](const base::Context&, const std::string& tool,
                       const std::vector<std::string>& args) -> base::Result<std::string> {
      std::vector<std::string> argv{tool};
      argv.insert(argv.end(), args.begin(), args.end());
      logged_.push_back(argv);
      return std::string();
    };
    deps_.now = [] { return base::Time::FromSys(std::chrono::system_clock::now()); };
    exe_ = root_ + "/bin/velmor";
    // The arguments start with --api-url, its value and watch, so the subcommand is the fourth.
    // For codex-policy the script prints applied.json when a decision is passed and inspected.json
    // otherwise, which lets a test give different answers before and after the allow. Other calls
    // save their environment and standard input and print the answer file. The calls file is
    // appended to, so it keeps the order of runs.
    testing::WriteFile(exe_,
                       "#!/bin/sh\n"
                       "d=$(dirname \"$0\")\n"
                       "echo \"$*\" >> \"$d/calls\"\n"
                       "if [ \"$4\" = codex-policy ]; then\n"
                       "  pwd > \"$d/cwd\"\n"
                       "  case \"$*\" in *--decision*) cat \"$d/applied.json\" ;; *) cat \"$d/inspected.json\" ;; esac\n"
                       "  exit 0\n"
                       "fi\n"
                       "env > \"$d/env\"; cat > \"$d/stdin\"\n"
                       "cat \"$d/answer\"\n",
                       0755);
    // Keys out of order and the characters <, & and > show whether the hook passes the child's
    // bytes through or writes the JSON anew.
    testing::WriteFile(root_ + "/bin/answer", R"({"b":"<&>","a":1})");
    deps_.executable = [this]() -> base::Result<std::string> { return exe_; };
    Preferences(profile(srv_->BaseURL(), R"(["claude"])"));
  }

  void Preferences(const std::string& json) { testing::WriteFile(deps_.layer.PreferencesPath(), json, 0644); }
  std::string Home() const { return root_ + "/xdg/Velmor MDM"; }
  std::string Calls() const { return readFile(root_ + "/bin/calls"); }
  // The token and service URL are deliberately wrong: if either got through, the child would see
  // it or the request would go elsewhere. XDG_CONFIG_HOME determines where Home() lies.
  base::Environment Env() const {
    return base::Environment::FromEntries({"HOME=" + root_ + "/home", "XDG_CONFIG_HOME=" + root_ + "/xdg",
                                           "PATH=/usr/bin:/bin", "VELMOR_TOKEN=stolen",
                                           "VELMOR_API_URL=https://elsewhere.example"});
  }

  // Builds a new command tree from the current deps_ at each call, so a changed dependency takes
  // effect on the next run. The text of a returned error is appended to what the command wrote to
  // its error stream, and tests compare the two as one string.
  testing::Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
                       const base::Context& ctx = base::Context::Background()) {
    auto mdm = std::make_unique<cli::Command>("mdm", "");
    mdm->AddCommand(newMDMHookCommand(Env(), deps_));
    mdm->AddCommand(newMDMEnrollCommand(Env(), deps_));
    std::istringstream in(input);
    std::ostringstream out, err;
    mdm->SetIn(&in);
    mdm->SetOut(&out);
    mdm->SetErr(&err);
    auto st = mdm->ExecuteContext(ctx, args);
    return {st ? 0 : 1, out.str(), st ? err.str() : err.str() + st.error().message()};
  }
  testing::Outcome Hook(const std::string& agent, const std::string& event) {
    return Run({"hook", "--agent", agent}, R"({"hook_event_name":")" + event + R"(","session_id":"s"})");
  }
  std::size_t Enrolments() const { return srv_->Requests("/v1/auth/mdm/enroll").size(); }

  testing::TempDir tmp_;
  std::string root_;
  std::string exe_;
  std::unique_ptr<standin::StandIn> srv_;
  mdmManagedDeps deps_;
  // One entry per call of the command runner, oldest first.
  std::vector<std::vector<std::string>> logged_;
};

TEST_F(Device, EnrolWritesTheManagerHome) {
  Preferences(profile(srv_->BaseURL(), R"(["claude","claude"])"));
  auto got = Run({"enroll"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"agents\":[\"claude\"],\"status\":\"enrolled\"}\n");

  auto requests = srv_->Requests("/v1/auth/mdm/enroll");
  ASSERT_EQ(requests.size(), 1u);
  // The enrolment key travels as the bearer token. The body is compared as a whole, so a field
  // beyond agents, email and installation_id would fail the test.
  EXPECT_EQ(requests[0].BearerToken(), kKey);
  auto body = base::Parse(requests[0].Body).value();
  // The id stored on disk has to be the one the server was sent, as later runs identify the
  // installation by this file.
  const base::JSON installation = readJSON(Home() + "/installation.json");
  EXPECT_EQ(body, base::Parse(fmt::format(R"({{"agents":["claude"],"email":"dev@example.com","installation_id":"{}"}})",
                                          installation["id"].get<std::string>()))
                      .value());
  EXPECT_TRUE(isMDMUUID(installation["id"].get<std::string>()));
  EXPECT_EQ(installation["api"], srv_->BaseURL());

  const base::JSON config = readJSON(Home() + "/credentials/config.json");
  // The credential is filed under a key made from the service URL and the profile name "default",
  // and must be the only one in the file.
  const base::JSON& auth = config["auths"][ferrowick::AuthKey(srv_->BaseURL(), "default")];
  EXPECT_EQ(auth["token"], kToken);
  EXPECT_EQ(auth["client_id"], kClient);
  EXPECT_EQ(config["auths"].size(), 1u);
  const base::JSON state = readJSON(Home() + "/state.json");
  EXPECT_EQ(state["managed"], base::Parse(fmt::format(R"({{"client_id":"{}","api":"{}","email":"dev@example.com",)"
                                                      R"("agents":["claude"]}})",
                                                      kClient, srv_->BaseURL()))
                                  .value());
  EXPECT_EQ(state["credentialDirs"][srv_->BaseURL()], Home() + "/credentials");
  EXPECT_EQ(state["grants"][0]["scope"], "global");
  EXPECT_EQ(state["version"], 1);
  // The home and its state are private to the user, in contrast to the system hook file, which
  // everyone may read.
  struct stat st {};
  ASSERT_EQ(::stat(Home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Home() + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is logged on success.
  EXPECT_TRUE(logged_.empty());
}

// A credential that lasts beyond ten more minutes is kept; a change of
// the agents, or one about to end, asks again.
TEST_F(Device, RenewsOnlyWhenNeeded) {
  struct Case {
    std::string name;
    std::chrono::seconds lifetime;
    std::string agentsAfter;
    std::size_t requests;
  };
  // The limit is ten minutes, or 600 seconds. At 660 the second run keeps the credential, which
  // leaves one request; at 540 it asks again, which makes two. In the third case 3600 seconds
  // would be plenty, but the stored agents no longer match the preferences.
  for (const Case& c : std::vector<Case>{{"11 minutes kept", 660s, R"(["claude"])", 1},
                                         {"9 minutes renewed", 540s, R"(["claude"])", 2},
                                         {"agents changed", 3600s, R"(["claude","codex"])", 2}}) {
    // Without a fresh home the previous case's credential could satisfy the first run, and without
    // clearing the requests the counts would add up across cases.
    fs::remove_all(Home());
    srv_->ClearRequests();
    Preferences(profile(srv_->BaseURL(), R"(["claude"])"));
    standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Token = kToken, .ClientID = kClient, .Lifetime = c.lifetime});
    ASSERT_EQ(Run({"enroll"}).status, 0) << c.name;
    Preferences(profile(srv_->BaseURL(), c.agentsAfter));
    // The script answers a codex-policy inspection from this file; only the last case puts codex
    // in the preferences.
    testing::WriteFile(root_ + "/bin/inspected.json", R"({"policies":[{"state":"configured"}]})");
    auto again = Run({"enroll"});
    EXPECT_EQ(again.status, 0) << c.name << again.err;
    EXPECT_EQ(Enrolments(), c.requests) << c.name;
  }
}

// Every failure leaves the process as one of two fixed sentences, logged;
// the key and the token appear nowhere.
TEST_F(Device, FailuresBecomeTwoFixedMessages) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::string denied = "Managed Velmor enrollment denied.", unavailable = "Managed Velmor setup unavailable.";
  // Only the service's refusal of the key yields the denied message. A malformed reply, a
  // credential of the wrong form and local causes such as the user id or the preferences all
  // become unavailable.
  const std::vector<Case> cases = {
      {"service denies", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Answer = standin::MDMEnrollment::Outcome::kDeny}); }, denied},
      {"another key", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey + "x", .Token = kToken}); }, denied},
      {"redirect", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Answer = standin::MDMEnrollment::Outcome::kRedirect, .Token = kToken}); }, unavailable},
      {"malformed", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Answer = standin::MDMEnrollment::Outcome::kMalformed, .Token = kToken}); }, unavailable},
      {"expired", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Answer = standin::MDMEnrollment::Outcome::kExpired, .Token = kToken}); }, unavailable},
      {"token of another form", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Token = "x" + kToken}); }, unavailable},
      {"client id not a UUID", [&] { standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Token = kToken, .ClientID = "c"}); }, unavailable},
      {"run as root", [&] { deps_.euid = [] { return uid_t{0}; }; }, unavailable},
      {"preferences missing", [&] { fs::remove(deps_.layer.PreferencesPath()); }, unavailable},
      {"preferences incomplete", [&] { Preferences(profile(srv_->BaseURL(), "[]")); }, unavailable},
      {"assigned to another address",
       [&] {
         testing::WriteFile(Home() + "/installation.json",
                            fmt::format(R"({{"id":"{}","api":"{}","email":"other@example.com"}})", kClient,
                                        srv_->BaseURL()));
       },
       unavailable},
  };
  for (const Case& c : cases) {
    // Everything a case may have changed is put back before arrange runs. The order matters: the
    // last case writes into the home, so clearing it afterwards would undo the arrangement.
    fs::remove_all(Home());
    logged_.clear();
    deps_.euid = [] { return uid_t{1000}; };
    Preferences(profile(srv_->BaseURL(), R"(["claude"])"));
    standin::SetMDMEnrollment(*srv_, {.Key = kKey, .Token = kToken, .ClientID = kClient});
    c.arrange();
    auto enrol = Run({"enroll"});
    EXPECT_EQ(enrol.status, 1) << c.name;
    EXPECT_EQ(enrol.out, "") << c.name;
    EXPECT_EQ(enrol.err, c.message) << c.name;
    // The same failure seen through the hook: it exits with 0 and prints an empty object, so the
    // agent carries on. A failed run leaves nothing that would let this second attempt succeed.
    auto hook = Hook("claude", "UserPromptSubmit");
    EXPECT_EQ(hook.status, 0) << c.name;
    EXPECT_EQ(hook.out, "{}\n") << c.name;
    // One log entry from enroll and one from the hook, as swallowing the error doesn't suppress
    // the message.
    ASSERT_EQ(logged_.size(), 2u) << c.name;
    EXPECT_EQ(logged_[0], (std::vector<std::string>{"/usr/bin/logger", "-t", "velmor-mdm", c.message})) << c.name;
    EXPECT_FALSE(fs::exists(Home() + "/state.json")) << c.name;
    for (const std::string& text : {enrol.err, hook.err}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << c.name;
      EXPECT_EQ(text.find(kToken), std::string::npos) << c.name;
    }
  }
  // The record is never removed between cases, so this one check covers them all.
  EXPECT_EQ(Calls(), "") << "no failure reaches watch agent";
}

// Another hook's enrolment holds the lock: this one waits, but only as
// long as its command lives.
TEST_F(Device, WaitsForTheEnrolmentLockWhileTheCommandLives) {
  // The lock lives in the manager home, which no enrolment has created yet.
  fs::create_directories(Home());
  auto held = publock::Acquire(base::Context::Background(), Home(), "enrollment");
  ASSERT_TRUE(held);
  // The lock isn't released while the hook runs, so the deadline of 300 ms is what ends the wait.
  // The hook turns that into its usual empty answer.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto got = Run({"hook", "--agent", "claude"}, R"({"hook_event_name":"UserPromptSubmit"})", ctx);
  cancel();
  EXPECT_EQ(got.out, "{}\n");
  // No request was sent, because the service is asked only by the holder of the lock.
  EXPECT_EQ(Enrolments(), 0u);
  ASSERT_TRUE(held->Close());
  EXPECT_EQ(Run({"enroll"}).status, 0) << "the lock is free again";
}

TEST_F(Device, HookEnrolsOnAPromptAndForwardsToWatch) {
  // Codex isn't in the preferences, so the hook answers before it touches the disk. For claude, a
  // Stop before any enrolment neither enrols nor calls the executable.
  auto other = Hook("codex", "UserPromptSubmit");
  EXPECT_EQ(other.out, "{}\n") << "an agent the preferences leave out";
  EXPECT_FALSE(fs::exists(Home()));
  auto early = Hook("claude", "Stop");
  EXPECT_EQ(early.out, "{}\n") << "nothing before enrolment";
  EXPECT_EQ(Enrolments(), 0u);
  EXPECT_EQ(Calls(), "");

  const std::string input = R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"p"})";
  auto got = Run({"hook", "--agent", "claude"}, input);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(Enrolments(), 1u);
  EXPECT_EQ(readFile(root_ + "/bin/stdin"), input);
  // Equality also shows that the two earlier hooks made no calls. The script joins its arguments
  // with blanks, so the space in "Velmor MDM" appears here without quotes though the path is one
  // argument.
  EXPECT_EQ(Calls(), fmt::format("--api-url {} watch agent --agent claude --manager-home {}\n", srv_->BaseURL(), Home()));
  const std::string env = readFile(root_ + "/bin/env");
  EXPECT_EQ(env.find("VELMOR_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("VELMOR_API_URL"), std::string::npos);

  EXPECT_EQ(Hook("claude", "Stop").out, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  EXPECT_EQ(Enrolments(), 1u) << "only a submitted prompt renews";

  // A child that exits with 0 but prints no JSON counts as a failure: the agent gets an empty
  // object and the log the general message.
  testing::WriteFile(root_ + "/bin/answer", "not json");
  EXPECT_EQ(Hook("claude", "Stop").out, "{}\n");
  EXPECT_EQ(logged_.back().back(), "Managed Velmor setup unavailable.");
  EXPECT_EQ(Run({"hook", "--agent", "claude"}, "[]").out, "{}\n") << "input must be an object";
}

// The Codex policy step: configured passes, a pending one is allowed by
// its digest, anything else keeps the prompt from being forwarded.
TEST_F(Device, CodexPolicyDecidesWhetherTheHookForwards) {
  const std::string digest(64, 'd');
  // The digest is taken from the word after --proposal in install_command. It has 64 characters;
  // the "short digest" case offers only "abc" and expects no allow.
  const std::string pending = R"({"policies":[{"state":"missing","install_command":["x","--proposal",")" + digest + R"("]}]})";
  struct Case {
    std::string name, inspected, applied;
    bool forwarded;
    std::string decisions;  // the allow call, when one is made
  };
  // Forwarding needs exactly one policy, and it must be configured either at once or after the
  // allow. In "still pending after the allow" the decision is sent once, the answer is still
  // missing, and the prompt stays unforwarded.
  const std::vector<Case> cases = {
      {"configured", R"({"policies":[{"state":"configured"}]})", "", true, ""},
      {"pending then allowed", pending, R"({"policies":[{"state":"configured"}]})", true, digest},
      {"declined", R"({"policies":[{"state":"declined"}]})", "", false, ""},
      {"none", R"({"policies":[]})", "", false, ""},
      {"two", R"({"policies":[{"state":"configured"},{"state":"configured"}]})", "", false, ""},
      {"short digest", R"({"policies":[{"state":"missing","install_command":["--proposal","abc"]}]})", "", false, ""},
      {"still pending after the allow", pending, pending, false, digest},
      {"not JSON", "nope", "", false, ""},
  };
  Preferences(profile(srv_->BaseURL(), R"(["codex"])"));
  for (const Case& c : cases) {
    // Only the record of calls is cleared. The manager home stays, so later cases start from the
    // state that earlier ones left.
    fs::remove(root_ + "/bin/calls");
    testing::WriteFile(root_ + "/bin/inspected.json", c.inspected);
    testing::WriteFile(root_ + "/bin/applied.json", c.applied);
    auto got = Hook("codex", "UserPromptSubmit");
    EXPECT_EQ(got.status, 0) << c.name;
    EXPECT_EQ(got.out == "{}\n", !c.forwarded) << c.name << ": " << got.out;
    const std::string calls = Calls();
    // Inspection comes first, and the allow follows when a digest is expected. The check is for a
    // prefix because forwarded cases add the watch agent call after these lines.
    std::string want = fmt::format("--api-url {} watch codex-policy --manager-home {}\n", srv_->BaseURL(), Home());
    if (!c.decisions.empty())
      want += fmt::format("--api-url {} watch codex-policy --manager-home {} --proposal {} --decision allow\n",
                          srv_->BaseURL(), Home(), c.decisions);
    EXPECT_TRUE(calls.starts_with(want)) << c.name << ": " << calls;
    EXPECT_EQ(calls.find("watch agent") != std::string::npos, c.forwarded) << c.name;
  }
  // Policy calls start in the manager home, whatever directory the hook itself was started from.
  EXPECT_EQ(readFile(root_ + "/bin/cwd"), Home() + "\n");
}

// `mdm enroll` or `mdm hook` with the machine's own checks and user, the
// system root given: args are the subcommand's words, then the root.
int AsUserBody(const std::vector<std::string>& args) {
  // Keeps the machine's user id, path check and clock. The executable has to be replaced, since
  // the running program is the test binary, which isn't the one that should serve `watch agent`.
  mdmManagedDeps deps = defaultMDMManagedDeps();
  deps.layer.system_root = args.back();
  deps.executable = []() -> base::Result<std::string> { return std::string(testing::VelmorBinary()); };
  auto env = base::Environment::Process();
  auto mdm = std::make_unique<cli::Command>("mdm", "");
  mdm->AddCommand(newMDMHookCommand(env, deps));
  mdm->AddCommand(newMDMEnrollCommand(env, deps));
  std::ostringstream out;
  mdm->SetIn(&std::cin);
  mdm->SetOut(&out);
  auto st = mdm->ExecuteContext(base::Context::Background(), std::vector<std::string>(args.begin(), args.end() - 1));
  std::cout << out.str() << std::flush;
  // Written without a newline, so the parent can compare the error output with the exact message.
  if (!st) std::cerr << st.error().message();
  return st ? 0 : 1;
}
// Registration happens during static initialisation, before main runs. The name must equal the one
// given to ChildBodyOptions below.
const bool kAsUserBody = testing::RegisterChildBody("mdm-as-user", &AsUserBody);

// Real ownership: the user the hooks run as enrols and is fed to `watch
// agent`; root, and preferences anyone but root could have written, are
// refused.
TEST(MDMAsUser, EnrolsOnlyAUserFromRootOwnedPreferences) {
  VELMOR_NEED_ROOT();
  testing::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  // The unprivileged child has to pass through this directory to reach both the preferences and
  // its home, so the mode can't be left to the default of a temporary directory.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const std::string sys = root + "/sys", dir = sys + "/etc/velmor-mdm", user = root + "/user";
  fs::create_directories(dir);
  // The modes are set explicitly because a umask that leaves group write access would make the
  // good case fail: that is one of the conditions refused below.
  for (const std::string& d : {sys, sys + "/etc", dir}) ::chmod(d.c_str(), 0755);
  fs::create_directories(user);
  // User 65534 must own its home to create the configuration directory there.
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  auto srv = standin::StandIn::Start();
  ASSERT_TRUE(srv);
  standin::SetMDMEnrollment(**srv, {.Key = kKey, .Token = kToken, .ClientID = kClient});
  const std::string prefs = dir + "/com.brastwick.velmor.mdm.json";
  testing::WriteFile(prefs, profile((*srv)->BaseURL(), R"(["claude"])"), 0644);

  // Runs the child body as user 65534 or as the root user of the test. The system root goes last,
  // where AsUserBody expects it, and setpriv changes the ids before the test binary starts.
  // Without XDG_CONFIG_HOME the manager home follows from HOME. The lambda returns a value, so it
  // uses EXPECT: ASSERT works only in functions returning void.
  const auto run = [&](std::vector<std::string> args, bool asUser, const std::string& input = "") {
    args.push_back(sys);
    base::ChildOptions opts = testing::ChildBodyOptions("mdm-as-user", args);
    base::Command cmd;
    if (asUser) cmd.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    cmd.argv.insert(cmd.argv.end(), opts.argv.begin(), opts.argv.end());
    cmd.env = base::EnvSet(base::EnvWithoutPrefix(opts.env, "XDG_CONFIG_HOME="), "HOME", user);
    cmd.stdin_data = input;
    // Non-zero exits are expected below and have to come back as an outcome, not as an error of
    // the run.
    cmd.allow_exit_codes = true;
    cmd.timeout = std::chrono::seconds(60);
    auto got = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(got) << got.error().message();
    return got ? testing::Outcome{got->exit_code, got->stdout_data, got->stderr_data} : testing::Outcome{-1, "", ""};
  };

  auto enrolled = run({"enroll"}, true);
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "{\"agents\":[\"claude\"],\"status\":\"enrolled\"}\n");
  struct stat st {};
  const std::string home = user + "/.config/Velmor MDM";
  ASSERT_EQ(::stat((home + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  auto hook = run({"hook", "--agent", "claude"}, true, R"({"hook_event_name":"Stop","session_id":"s","cwd":"/"})");
  EXPECT_EQ(hook.status, 0) << hook.err;
  EXPECT_EQ(hook.out, "{}\n");

  // Each function sets up its condition when called with true and restores the good state with
  // false. The root case changes no file, because there the user is the reason for refusal.
  const std::vector<std::pair<std::string, std::function<void(bool)>>> refused = {
      {"root", [](bool) {}},
      {"preferences owned by a user", [&](bool on) { ASSERT_EQ(::chown(prefs.c_str(), on ? 65534 : 0, 0), 0); }},
      {"directory writable by its group", [&](bool on) { ASSERT_EQ(::chmod(dir.c_str(), on ? 0775 : 0755), 0); }},
  };
  for (const auto& [name, unsafe] : refused) {
    unsafe(true);
    auto got = run({"enroll"}, name != "root");
    // Restored before the expectations, so that each case has a single reason to be refused.
    unsafe(false);
    EXPECT_EQ(got.status, 1) << name;
    EXPECT_EQ(got.out, "") << name;
    EXPECT_EQ(got.err, "Managed Velmor setup unavailable.") << name;
  }
  // The one request is from the successful enrolment. The Stop hook didn't renew, and each refusal
  // came before the service was contacted.
  EXPECT_EQ((*srv)->Requests("/v1/auth/mdm/enroll").size(), 1u);
}

}  // namespace
}  // namespace managed_test
}  // namespace velmor::cmd
