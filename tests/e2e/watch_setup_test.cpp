// Setup through the built executable: the approval asked for on a real
// terminal, and the hook line it installs read back from the agents'
// settings and run the way the agents run it, by dash and by bash, for a
// configuration root and an executable whose paths hold spaces and single
// quotes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/profile_state.h"
#include "e2e/run_to_end.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::watch_setup_e2e {
namespace {

// Drives `watch add` from a scratch home and judges it by what lands on disk: the profile's
// configuration and activation records, and the hook commands in the agents' settings. The fixture
// prepares the directories, the repository and the arguments; run hands over standard input as
// plain data, while onTerminal puts the same kind of argument list behind a prompt. installedLines
// turns a settings file back into shell lines, which the last test gives to real shells. No test
// here starts a service at this address, so the setups that succeed do so without one.
constexpr std::string_view kAPI = "http://127.0.0.1:9/api";
constexpr const char* kNoApproval =
    "setup requires approval: use --browser for a human decision, or run in an interactive terminal; agents must not "
    "supply --yes";

using testing::Outcome;

// Every handler command of a settings file that runs `watch hook`.
void hookCommands(const base::JSON& j, std::vector<std::string>& out) {
  // Walks the document depth first without knowing either agent's layout, so one function serves
  // both settings files. A "command" that is some other string, or no string at all, goes into the
  // recursion like any other value, and scalars end it by matching neither branch. Duplicates are
  // kept, because a test counts the lines.
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (key == "command" && value.is_string() && value.get<std::string>().find("watch hook") != std::string::npos) {
        out.push_back(value.get<std::string>());
      } else {
        hookCommands(value, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) hookCommands(v, out);
  }
}

class WatchSetupE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    configDir_ = home_ / "it's config dir";
    ASSERT_EQ(::mkdir(configDir_.c_str(), 0700), 0);
    binDir_ = home_ / "bin with 'quote";
    ASSERT_EQ(::mkdir(binDir_.c_str(), 0700), 0);
    // The link gives the program a path with a quote in it without copying it. The installed line
    // is later expected to name this link and not the target it resolves to.
    ASSERT_EQ(::symlink(VELMOR_BIN, (binDir_ + "/velmor").c_str()), 0);
    state_ = e2e::ProfileStateDir(configDir_, kAPI);
    repo_.write("a.txt", "one\n");
    repo_.commitAll();
    // Canonical because the program records and prints the resolved path; a temporary directory
    // reached through a link would otherwise fail the comparisons.
    root_ = std::filesystem::canonical(repo_.root()).string();
  }

  std::vector<std::string> env(bool withConfigDir = true) const {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "HOME=" + home_.path(), "TMPDIR=" + home_.path(),
                                  "SHELL=/bin/sh"};
    // Left out by callers that supply a relative root of their own, or that check that the
    // installed line brings its root along.
    if (withConfigDir) e.push_back("VELMOR_CONFIG_DIR=" + configDir_);
    return e;
  }
  std::vector<std::string> velmor(std::vector<std::string> args) const {
    // The address is fixed for each call, so the command works on the same profile that state_ was
    // computed for.
    std::vector<std::string> argv = {binDir_ + "/velmor", "--api-url", std::string(kAPI)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Outcome run(std::vector<std::string> argv, const std::string& input, std::vector<std::string> e,
              const std::string& dir) const {
    base::Command c;
    c.argv = std::move(argv);
    c.env = std::move(e);
    c.dir = dir;
    c.stdin_data = input;
    return e2e::RunToEnd(std::move(c));
  }

  // The command under a pseudo-terminal, answering its prompt with typed.
  Outcome onTerminal(const std::vector<std::string>& argv, const std::string& typed) const {
    // script takes its command as one string for a shell, so each argument is put in single
    // quotes. A quote inside closes the word, adds an escaped quote and opens it again: bin with
    // 'quote becomes 'bin with '\''quote'.
    std::string line;
    for (const auto& a : argv) {
      line += '\'';
      for (char ch : a) line += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      line += "' ";
    }
    base::ChildOptions o;
    // -e makes script return the command's own exit status, which the tests compare; without it a
    // refusal would look like success. The typescript goes to /dev/null.
    o.argv = {"script", "-q", "-e", "-c", line, "/dev/null"};
    o.env = env();
    o.dir = home_.path();
    o.stdin_mode = base::Stdio::kPipe;
    o.stdout_mode = base::Stdio::kPipe;
    auto started = base::Child::Start(base::Context::Background(), o);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return {};
    base::Child c = std::move(*started);
    std::string shown;
    // Typing waits for the prompt, so the answer is given to the question and not to whatever
    // comes before it. A command that ends without asking gives an empty read and leaves the loop.
    while (shown.find("Type yes to continue: ") == std::string::npos) {
      auto more = c.ReadSome(base::Context::Background(), base::Stream::kStdout, 4096);
      EXPECT_TRUE(more);
      if (!more || more->empty()) break;
      shown += *more;
    }
    EXPECT_EQ(::write(c.Fd(base::Stream::kStdin), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Standard input is kept open until the output has ended, so the command sees no end of input
    // while it is still working on the answer.
    auto rest = c.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
    EXPECT_TRUE(rest);
    (void)c.Take(base::Stream::kStdin);
    auto exit = c.Wait(base::Context::Background());
    // A terminal merges both output streams, so all text is in out and err stays empty. A failed
    // wait shows as -1.
    return {exit ? exit->exit_code : -1, shown + rest.value_or(""), ""};
  }

  std::vector<std::string> installedLines(const std::string& file) const {
    std::vector<std::string> lines;
    auto j = base::Parse(testing::ReadFile(file));
    EXPECT_TRUE(j) << file;
    if (j) hookCommands(*j, lines);
    return lines;
  }

  bool exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }

  testing::TempDir home_;
  testing::gitrepo::Repo repo_;
  std::string configDir_, binDir_, state_, root_;
};

TEST_F(WatchSetupE2E, OnlyTheWordYesOnATerminalApproves) {
  // No terminal and no option: refused before any consent text or prompt.
  Outcome refused = run(velmor({"watch", "add", root_}), "yes\n", env(), home_.path());
  // The yes on the pipe does not count as approval, because a pipe is not a terminal.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, std::string(kNoApproval) + "\n");

  // Near misses of the accepted word: another case, a short form, the word with more after it, and
  // a bare Enter. They end in \r because that is what the Enter key sends to a terminal.
  for (const char* typed : {"Yes\r", "y\r", "yes please\r", "\r"}) {
    SCOPED_TRACE(typed);
    Outcome no = onTerminal(velmor({"watch", "add", root_}), typed);
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.out.find("Allow Velmor to review this repo?"), std::string::npos) << no.out;
    EXPECT_NE(no.out.find("setup cancelled; no upload consent saved"), std::string::npos) << no.out;
    EXPECT_FALSE(exists(state_ + "/config.json"));
    EXPECT_FALSE(exists(home_ / ".codex/hooks.json"));
  }

  // Uses the same home as the four refusals, so it also shows that they left nothing behind that
  // blocks an approval.
  Outcome yes = onTerminal(velmor({"watch", "add", root_}), "yes\r");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_NE(yes.out.find("Integration saved. In Codex, open /hooks and trust the Velmor CLI hooks."), std::string::npos)
      << yes.out;
  EXPECT_NE(yes.out.find("Added " + root_ + " and enabled its linked worktrees."), std::string::npos) << yes.out;
  auto cfg = base::Parse(testing::ReadFile(state_ + "/config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["activation_reporting"], true);
  EXPECT_EQ((*cfg)["directories"], base::JSON::array({root_}));
  EXPECT_EQ(installedLines(home_ / ".codex/hooks.json").size(), 4u);  // one per event
  // The approval is queued for the watcher to report, once per agent.
  std::vector<std::filesystem::path> queued;
  for (const auto& e : std::filesystem::directory_iterator(state_ + "/activations")) queued.push_back(e.path());
  ASSERT_EQ(queued.size(), 1u);
  auto rec = base::Parse(testing::ReadFile(queued[0].string()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["Event"]["stage"], "approved");
  EXPECT_EQ((*rec)["Event"]["agent"], "codex");
  EXPECT_EQ((*rec)["Event"]["installationId"], (*cfg)["installation_id"]);
  EXPECT_EQ((*rec)["Event"]["attemptId"], (*cfg)["installation_attempt_id"]);
  EXPECT_EQ((*rec)["Sent"], false);
}

TEST_F(WatchSetupE2E, TheInstalledLineAlwaysAnswersOneJSONObject) {
  // Set up from the home directory with a relative configuration root; the
  // agents run the line from anywhere, without that variable.
  std::vector<std::string> relative = env(false);
  // Resolved against the working directory of the run below, which is home_, so it names
  // configDir_ and state_ remains the right place to look.
  relative.push_back("VELMOR_CONFIG_DIR=it's config dir");
  Outcome added = run(velmor({"watch", "add", "--yes", "--agent", "both", root_}), "", relative, home_.path());
  ASSERT_EQ(added.status, 0) << added.err;

  // Here a quote inside a quoted word is written '"'"', that is close, a quote in double quotes,
  // reopen: it's config dir becomes 'it'"'"'s config dir'. The relative root has to come out
  // absolute, or the line would depend on the directory it is run from.
  const std::string prefix = "env VELMOR_CONFIG_DIR='" + home_.path() + "/it'\"'\"'s config dir' '" + home_.path() +
                             "/bin with '\"'\"'quote/velmor' --profile 'default' --api-url '" + std::string(kAPI) +
                             "' watch hook --state '" + home_.path() + "/it'\"'\"'s config dir/watch/";
  std::vector<std::string> lines;
  for (const auto& [file, agent] : std::vector<std::pair<std::string, std::string>>{
           {home_ / ".codex/hooks.json", "codex"}, {home_ / ".claude/settings.json", "claude"}}) {
    std::vector<std::string> found = installedLines(file);
    ASSERT_FALSE(found.empty()) << file;
    for (const std::string& line : found) {
      // One agent's events share a single line, so the first can stand for all of them in the
      // shell runs.
      EXPECT_EQ(line, found[0]);
      EXPECT_TRUE(line.starts_with(prefix)) << line;
      // This tail keeps the answer valid when the hook fails: its error text is dropped, and
      // printf supplies {} after a nonzero exit.
      EXPECT_TRUE(line.ends_with(" --agent '" + agent + "' 2>/dev/null || printf '{}'")) << line;
    }
    lines.push_back(found[0]);
  }

  base::JSON e = base::JSON::object();
  e["hook_event_name"] = "Notification";
  e["session_id"] = "sess";
  e["cwd"] = root_;
  const std::string event = base::Write(e);
  struct Situation {
    std::string name;
    std::function<void()> arrange;
    std::string input;
    std::string want;  // exact output, or "" for any one JSON object
  };
  // The order matters, since each step works on the files left by the one before. The last removes
  // the pause marker along with the configuration, so that only the missing configuration is
  // tested. The failing input is 1,048,577 spaces, one byte more than 1 MiB and no JSON at all.
  const std::vector<Situation> situations = {
      {"configured", [] {}, event, ""},
      {"failing", [] {}, std::string((1 << 20) + 1, ' '), "{}"},
      {"paused", [&] { testing::WriteFile(state_ + "/paused.json", "\"2026-01-01T00:00:00Z\""); }, event, "{}"},
      {"no configuration",
       [&] {
         ::unlink((state_ + "/paused.json").c_str());
         ::unlink((state_ + "/config.json").c_str());
       },
       event, "{}"},
  };
  for (const Situation& s : situations) {
    s.arrange();
    for (const std::string& line : lines) {
      for (const char* shell : {"dash", "bash"}) {
        // The last 40 characters reach back to the agent's name, so a failure tells which line it
        // was.
        SCOPED_TRACE(s.name + " " + shell + " " + line.substr(line.size() - 40));
        Outcome r = run({shell, "-c", line}, s.input, env(false), "/");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        auto parsed = base::Parse(r.out);
        ASSERT_TRUE(parsed) << r.out;
        EXPECT_TRUE(parsed->is_object()) << r.out;
        if (!s.want.empty()) {
          EXPECT_EQ(r.out, s.want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor::watch_setup_e2e
