// doctor and support bundle through the built executable against the
// stand-in service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor {
namespace doctor_e2e {

using testing::Outcome;

// The path "Report saved to %s" names.
std::string savedPath(const Outcome& o) {
  // Cuts out the text between the prefix and the end of its line. With no newline, `end` is npos
  // and the computed length is huge, which substr clamps to the end of the output, so an
  // unterminated last line still works.
  const std::string prefix = "Report saved to ";
  auto at = o.out.find(prefix);
  // An empty result means that no report line was printed; callers test for it before they trust
  // the path.
  if (at == std::string::npos) return {};
  auto end = o.out.find('\n', at);
  return o.out.substr(at + prefix.size(), end - at - prefix.size());
}

// Python's own JSON reader accepts the saved file.
void expectPythonReads(const std::string& path) {
  base::Command cmd;
  // The path travels as its own argument, which Python sees as sys.argv[1], so no character in it
  // needs quoting.
  cmd.argv = {"python3", "-c", "import json,sys; d=json.load(open(sys.argv[1])); assert d['schema'] == 1", path};
  cmd.env = base::CurrentEnvironment();
  auto ran = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
}

// Each test gets its own service, home directory and one-commit checkout, so upload counts start
// at zero. Tests start the program with Run, find the report through savedPath and ask the
// service, not the program's output, how many uploads arrived.
class DoctorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to be up before its URL can be handed to the commands. A failed ASSERT here
    // keeps the test body from running.
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    env_.WithAPIURL(srv_->BaseURL());
    // Reports saved without --output go under the temporary directory;
    // the test's own keeps them from outliving it.
    std::filesystem::create_directories(env_ / "tmp");
    env_.Set("TMPDIR", env_ / "tmp");
    std::filesystem::create_directories(repo_);
    testing::gitrepo::gitIn(repo_, {"init", "-q"});
    // The empty commit gives the checkout a HEAD without any tracked file, so whatever git status
    // later lists was put there by the test itself.
    testing::gitrepo::gitIn(repo_, {"commit", "-q", "--allow-empty", "-m", "first"});
  }
  // Runs from inside the checkout, which is what makes it the repository the report describes. The
  // second argument adds variables for this one run.
  Outcome Run(std::vector<std::string> args,
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    return env_.Run(args, {.dir = repo_, .env = std::move(env)});
  }
  size_t Uploads() const { return srv_->Requests("/v1/doctor/reports").size(); }

  // Has to stay declared before repo_, whose initializer builds its path from it.
  testing::CommandEnv env_;
  std::string repo_ = env_ / "src/checkout";
  std::unique_ptr<standin::StandIn> srv_;
};

TEST_F(DoctorE2E, NoUploadSavesAPrivateReportAndPrintsTheHookSummary) {
  // The repeated key keeps its last value, and "empty=" is a valid tag with an empty value. A
  // split at the comma in "v,w" would leave "w" without "=", which the tag rule refuses, so status
  // 0 also shows that values stay whole.
  Outcome o = Run({"doctor", "--no-upload", "--name", "Ann", "--email", "ann@example.com", "--tag", "k=v,w",
                   "--tag", "k=last", "--tag", "empty="});
  ASSERT_EQ(o.status, 0) << o.err;
  std::string path = savedPath(o);
  ASSERT_FALSE(path.empty()) << o.out;
  EXPECT_TRUE(path.starts_with(env_ / "tmp/velmor-support-")) << path;
  EXPECT_TRUE(path.ends_with("/velmor-diagnostics.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits. Only the owner may read the report, and only the owner may
  // enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Searched as one string, so the four lines must follow each other directly. The home directory
  // is shown as a literal $HOME instead of its real path.
  EXPECT_NE(o.out.find("codex hooks: missing; activation: unverified ($HOME/.codex/hooks.json)\n"
                       "Install hooks: velmor hooks install --agent codex\n"
                       "claude hooks: missing; activation: unverified ($HOME/.claude/settings.json)\n"
                       "Install hooks: velmor hooks install --agent claude\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(Uploads(), 0u);
  expectPythonReads(path);
  auto doc = base::Parse(testing::ReadFile(path));
  ASSERT_TRUE(doc);
  using Labels = std::map<std::string, std::string>;
  // Comparing whole maps also catches an extra label, which looking up single keys would miss.
  EXPECT_EQ((*doc)["contact"].get<Labels>(), (Labels{{"name", "Ann"}, {"email", "ann@example.com"}}));
  EXPECT_EQ((*doc)["tags"].get<Labels>(), (Labels{{"empty", ""}, {"k", "last"}}));
}

TEST_F(DoctorE2E, LabelsAreCheckedBeforeAnythingIsCollected) {
  std::vector<std::string> eleven = {"doctor", "--no-upload"};
  // The keys k0 to k10 all differ, so merging repeated keys could not bring the count back down to
  // the permitted 10.
  for (int i = 0; i < 11; ++i) eleven.insert(eleven.end(), {"--tag", "k" + std::to_string(i) + "=v"});
  const std::string tagRule = "tags must use key=value with keys up to 64 bytes and values up to 256 bytes";
  // The tag rows sit just past the stated limits: 11 tags, a key of 65 bytes, a value of 257. Most
  // rows leave out --no-upload, so the zero uploads checked at the end mean something, and the
  // empty output shows that no report path was announced.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {eleven, "at most 10 tags are allowed"},
           {{"doctor", "--tag", "novalue"}, tagRule},
           {{"doctor", "--tag", "=v"}, tagRule},
           {{"doctor", "--tag", std::string(65, 'k') + "=v"}, tagRule},
           {{"doctor", "--tag", "k=" + std::string(257, 'v')}, tagRule},
           {{"doctor", "--name", std::string(201, 'n')}, "name or email is too long"},
           {{"support", "bundle", "--email", std::string(321, 'e')}, "name or email is too long"},
       }) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, message + "\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(Uploads(), 0u);
}

// The running count tells the defaults apart: doctor makes it 1, a plain bundle leaves it at 1,
// and the two bundles with --upload bring it to 3. The last of them also passes --no-upload, so
// for a bundle --upload wins.
TEST_F(DoctorE2E, UploadsUnlessToldNotToAndSupportBundleOnlyWithUpload) {
  Outcome uploaded = Run({"doctor"});
  ASSERT_EQ(uploaded.status, 0) << uploaded.err;
  EXPECT_NE(uploaded.out.find("Uploaded private support report rpt_"), std::string::npos) << uploaded.out;
  // Fatal because the first request is indexed below.
  ASSERT_EQ(Uploads(), 1u);
  std::string saved = testing::ReadFile(savedPath(uploaded));
  // The service gets the saved document byte for byte.
  EXPECT_EQ(srv_->Requests("/v1/doctor/reports")[0].Body, saved);

  Outcome bundle = Run({"support", "bundle"});
  ASSERT_EQ(bundle.status, 0) << bundle.err;
  EXPECT_EQ(Uploads(), 1u);
  EXPECT_EQ(bundle.out.find("Uploaded"), std::string::npos);
  for (const auto& args : std::vector<std::vector<std::string>>{{"support", "bundle", "--upload"},
                                                                {"support", "bundle", "--upload", "--no-upload"}}) {
    Outcome o = Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("Uploaded private support report"), std::string::npos);
  }
  EXPECT_EQ(Uploads(), 3u);
}

// The flag overrides the working URL the fixture put in the environment. The first run never needs
// the address and succeeds; the second still saves its report before failing, and the zero count
// shows it did not fall back to the fixture's service.
TEST_F(DoctorE2E, ABrokenConfigurationSavesAndFailsOnlyTheUpload) {
  Outcome saved = Run({"--api-url", "ftp://bad host", "doctor", "--no-upload"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  Outcome o = Run({"--api-url", "ftp://bad host", "doctor"});
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(savedPath(o).empty()) << o.out;
  // Only the beginning is compared, leaving the wording of the reason free.
  EXPECT_TRUE(o.err.starts_with("report saved locally; upload configuration is invalid: ")) << o.err;
  EXPECT_EQ(Uploads(), 0u);
}

TEST_F(DoctorE2E, AnExistingOutputIsNeverOverwritten) {
  const std::string out = env_ / "existing.json";
  testing::WriteFile(out, "mine");
  Outcome o = Run({"doctor", "--no-upload", "--output", out});
  EXPECT_EQ(o.status, 1);
  // The exit status alone would not show this: the file could have been truncated before the
  // refusal.
  EXPECT_EQ(testing::ReadFile(out), "mine");
  const std::string fresh = env_ / "fresh.json";
  Outcome ok = Run({"doctor", "--no-upload", "--output", fresh});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(savedPath(ok), fresh);
  expectPythonReads(fresh);
}

// The checkout's own programs never run: not a git or velmor found through
// a relative PATH entry, not its file-system monitor.
TEST_F(DoctorE2E, ProgramsOfTheCheckoutNeverRun) {
  const std::string marker = env_ / "ran";
  // Each script appends its own path to the marker, so a failure message lists exactly which
  // programs ran.
  const std::string script = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n";
  for (const char* name : {"git", "velmor", "uname", "monitor.sh"}) {
    testing::WriteFile(repo_ + "/" + name, script, 0755);
  }
  testing::gitrepo::gitIn(repo_, {"config", "core.fsmonitor", repo_ + "/monitor.sh"});
  testing::gitrepo::Repo other;
  // The leading "." in PATH means the checkout, since that is the working directory; the real PATH
  // follows, so the system's git can still be found. The report goes outside the checkout to keep
  // it out of the untracked count.
  Outcome o = Run({"doctor", "--no-upload", "--output", env_ / "r.json"},
                  {{"PATH", ".:" + base::Environment::FromEntries(base::CurrentEnvironment()).Get("PATH")},
                   {"GIT_DIR", other.root() + "/.git"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(std::filesystem::exists(marker)) << testing::ReadFile(marker);
  auto doc = base::Parse(testing::ReadFile(env_ / "r.json"));
  ASSERT_TRUE(doc);
  // GIT_DIR named the other repository, so this value shows that the variable did not redirect the
  // report.
  EXPECT_EQ((*doc)["repository"]["git_directory"], "$REPO/.git");
  EXPECT_EQ((*doc)["repository"]["status_counts"]["??"], 4);
}

}  // namespace doctor_e2e
}  // namespace velmor
