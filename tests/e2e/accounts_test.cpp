// The account commands through the built executable against the stand-in:
// every way to log in, profiles, projects, notices and logout; two real
// processes racing for one new profile; the password prompt on a real
// pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "standin/setup.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor {
namespace {

using testing::Outcome;

// A file that cannot be opened gives an empty string, which the tests below use to notice a /proc
// without system call information.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own server, home and configuration directory. Commands run one after another
// share their profiles and credentials through that directory, and store_ reads the same
// credential file from the test's side.
class AccountsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    // The URL is known only once the server has started, and both the commands' environment and
    // the credential keys depend on it.
    base_ = srv_->BaseURL();
    env_.WithAPIURL(base_);
    // The platform's browser opener: a browser that follows the pages it
    // is sent to, redirects included, as a person clicking through would.
    testing::WriteFile(bin_ / "xdg-open", "#!/bin/sh\nexec curl -s -L -o /dev/null \"$1\"\n", 0700);
    const char* path = std::getenv("PATH");
    // Our directory comes first so that its xdg-open is found before the system's; the rest of
    // PATH stays because the script needs curl.
    env_.Set("PATH", bin_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    store_.Path = env_.ConfigDir() + "/config.json";
  }

  Outcome Run(std::vector<std::string> args, std::optional<std::string> in = std::nullopt) {
    return env_.Run(args, {.stdin_data = std::move(in)});
  }

  // A store that cannot be read and a profile without a login look alike here: a failed lookup
  // becomes an empty one.
  ferrowick::AuthLookup Stored(const std::string& profile) {
    auto r = store_.StoredAuthE(ferrowick::AuthKey(base_, profile));
    return r ? *r : ferrowick::AuthLookup{};
  }

  // A velmor process whose standard streams are pipes.
  base::Child Start(std::vector<std::string> args) {
    base::ChildOptions o;
    o.argv = {testing::VelmorBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env_.Environment();
    o.dir = env_.Home();
    o.stdin_mode = base::Stdio::kPipe;
    o.stdout_mode = base::Stdio::kPipe;
    o.stderr_mode = base::Stdio::kPipe;
    auto c = base::Child::Start(base::Context::Background(), o);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : base::Child{};
  }

  testing::CommandEnv env_;
  testing::TempDir bin_;
  std::unique_ptr<standin::StandIn> srv_;
  std::string base_;
  ferrowick::ConfigStore store_;
};

TEST_F(AccountsE2E, APersonLogsInEveryWayAndManagesProfilesAndProjects) {
  // An account with two teams, reached later by its token; the project commands list these teams
  // as projects.
  standin::Account teams;
  teams.ID = "acct_teams";
  teams.Email = "teams@standin.test";
  teams.Teams = {{"team_core", "Core", "core"}, {"team_web", "Web", "web"}};
  teams.Token = "standin-teams-token";
  standin::AddAccount(*srv_, teams);

  auto device = Run({"login"});
  ASSERT_EQ(device.status, 0) << device.err;
  EXPECT_NE(device.out.find("Enter code: "), std::string::npos) << device.out;
  auto who = Run({"whoami"});
  EXPECT_NE(who.out.find("Signed in as Stand-in Developer <developer@standin.test>."), std::string::npos) << who.out;

  // The xdg-open script visits the login page and follows its redirects, which is what lets the
  // waiting command finish.
  auto browser = Run({"login", "--device=false", "--profile", "browser"});
  ASSERT_EQ(browser.status, 0) << browser.err;
  EXPECT_TRUE(browser.out.starts_with("Opening browser for Velmor login...\n\n" + srv_->Origin() + "/login?"))
      << browser.out;
  EXPECT_TRUE(browser.out.ends_with("Waiting for browser authentication...\n\nLogged in to Velmor using profile "
                                    "browser.\n"))
      << browser.out;
  // A count of one shows that the browser login made the exchange and that the device login before
  // it did not.
  EXPECT_EQ(srv_->Requests("/v1/auth/cli/exchange").size(), 1u);

  // The line end belongs to the input, not to the password: the login succeeds although a newline
  // follows it.
  auto password = Run({"login", "--email-address", standin::kDefaultEmail, "--password-stdin", "--profile", "pw"},
                      std::string(standin::kDefaultPassword) + "\n");
  ASSERT_EQ(password.status, 0) << password.err;
  auto token = Run({"login", "--token-stdin", "--profile", "teams"}, "standin-teams-token\n");
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, "\nLogged in to Velmor using profile teams.\n");

  // The approval page is opened while the program polls; visiting it
  // approves the code.
  standin::SetDeviceFlow(*srv_, {.PendingPolls = 1000});
  // After 1000 pending answers polling alone would take far too long, so success shows that the
  // visit to the page approved the code.
  auto uploads = Run({"login", "--review-uploads", "--profile", "uploads"});
  ASSERT_EQ(uploads.status, 0) << uploads.err;
  EXPECT_TRUE(uploads.out.starts_with("Review permissions in your browser.\n" + srv_->Origin() +
                                      "/cli/authorize?code="))
      << uploads.out;
  EXPECT_EQ(srv_->Requests("/cli/authorize").size(), 1u);
  // Back to the default flow, because the plain login that follows uses a device code again.
  standin::SetDeviceFlow(*srv_, {});

  // A second login on a signed-in profile goes to a new one.
  auto again = Run({"login"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The plain login still meets the profile default, so the logins with --profile before it did
  // not change the selection. This one does, as whoami then shows.
  EXPECT_TRUE(again.out.ends_with("\nCreated and selected profile default-2; preserved login in default.\n"
                                  "Logged in to Velmor using profile default-2.\n"))
      << again.out;
  EXPECT_NE(Run({"whoami"}).out.find("Profile: default-2\n"), std::string::npos);

  EXPECT_EQ(Run({"profile", "add", "staging", "--endpoint", base_}).out, "Saved profile staging.\n");
  EXPECT_EQ(Run({"profile", "use", "staging"}).out, "Selected profile staging.\n");
  EXPECT_EQ(Run({"profile", "rename", "staging", "stage"}).out, "Renamed profile staging to stage.\n");
  // The star marks the selected profile. staging was selected before the rename, so the selection
  // must have followed it to the new name.
  auto ls = Run({"profile", "ls"});
  EXPECT_NE(ls.out.find("* stage\t" + base_ + "\n"), std::string::npos) << ls.out;

  auto projects = Run({"--profile", "teams", "project", "ls"});
  // No project is chosen yet, so the marker column is empty and the rows start with two spaces;
  // once web is chosen the star takes up one column more.
  EXPECT_EQ(projects.out, "  SLUG  NAME\n  core  Core\n  web   Web\n");
  EXPECT_EQ(Run({"--profile", "teams", "project", "use", "web"}).out, "Using project web for profile teams.\n");
  EXPECT_EQ(Run({"--profile", "teams", "project", "ls"}).out, "   SLUG  NAME\n   core  Core\n*  web   Web\n");

  // The expiry lies far in the future so that the notice still counts as current whenever the test
  // runs.
  standin::SetNoticesAnswer(*srv_,
                            R"({"notice_schema":1,"notices":[{"id":"n1","revision":1,"component":"cli",)"
                            R"("severity":"info","message":"Stand-in advisory.","expires_at":"2999-01-01T00:00:00Z",)"
                            R"("blocking":false}]})");
  auto notices = Run({"notices"});
  EXPECT_EQ(notices.status, 0) << notices.err;
  EXPECT_NE(notices.out.find("Stand-in advisory."), std::string::npos) << notices.out;
  EXPECT_EQ(notices.err, "");

  // Read before the logout, which removes it from the store; it is needed afterwards to ask the
  // server whether the token still belongs to an account.
  const std::string issued = Stored("pw").auth.Token;
  auto out = Run({"--profile", "pw", "logout"});
  EXPECT_EQ(out.out, "Logged out of Velmor.\n");
  // Logout has two effects, checked one by one: the server no longer knows the token, and the
  // local store no longer has it.
  EXPECT_EQ(standin::TokenAccount(*srv_, issued), "");
  EXPECT_FALSE(Stored("pw").found);

  // Without a terminal the password prompt refuses at once.
  auto noTTY = Run({"login", "--email-address", standin::kDefaultEmail, "--profile", "pw"});
  EXPECT_EQ(noTTY.status, 1);
  // The prompt is printed before the refusal, so both appear on standard error, and the message
  // names the option that works without a terminal.
  EXPECT_EQ(noTTY.err, "Password: \ninteractive password input requires a terminal; use --password-stdin\n");
}

// Whether the process waits for its standard input: in poll or ppoll,
// the only waits of a token login before its token arrives (or in a read
// of descriptor 0).
bool ReadingStdin(pid_t pid) {
  std::string syscall = Slurp("/proc/" + std::to_string(pid) + "/syscall");
  auto fields = base::Fields(syscall);
  // The file holds the call's number followed by its arguments. A process that is not blocked
  // shows the single word "running", which has too few fields and answers false.
  if (fields.size() < 2) return false;
  // The numbers are those of x86-64, where 7 is poll, 271 is ppoll and 0 is read; the argument 0x0
  // is the descriptor.
  return fields[0] == "7" || fields[0] == "271" || (fields[0] == "0" && fields[1] == "0x0");
}

TEST_F(AccountsE2E, TwoLoginsRacingForOneNewProfile) {
  // A login already stored in work is what makes both processes turn to a new profile instead of
  // signing in to work itself.
  ASSERT_TRUE(store_.SetAuth(base::Context::Background(), ferrowick::AuthKey(base_, "work"),
                             {.Token = standin::kDefaultToken}));
  // An unrelated setting, to see at the end that saving the new profile keeps what was in the
  // file.
  testing::WriteFile(env_.ConfigDir() + "/settings.yaml", "theme: dark\n");

  // Both read the credential store, choose work-2 and wait for their token.
  base::Child first = Start({"--profile", "work", "login", "--token-stdin"});
  base::Child second = Start({"--profile", "work", "login", "--token-stdin"});
  if (Slurp("/proc/" + std::to_string(first.Pid()) + "/syscall").empty()) {
    GTEST_SKIP() << "this system does not show a child's system call";
  }
  int polls = 0;
  // Neither token is sent until both processes wait. Otherwise the second could start its choice
  // after work-2 was taken, and there would be no race. The limit is 3000 rounds of 5 ms, about 15
  // s.
  while (!(ReadingStdin(first.Pid()) && ReadingStdin(second.Pid())) && ++polls < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LT(polls, 3000) << "the logins never waited for their tokens";

  // Sends the token, closes the input and collects the output before waiting for the exit. A wait
  // that fails gives status -1, which matches neither expected result.
  auto finish = [](base::Child& c, const std::string& token) {
    ::ssize_t n = ::write(c.Fd(base::Stream::kStdin), token.data(), token.size());
    EXPECT_EQ(n, static_cast<::ssize_t>(token.size()));
    (void)c.Take(base::Stream::kStdin);  // end of input
    Outcome o;
    o.out = c.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20).value_or("");
    o.err = c.ReadAll(base::Context::Background(), base::Stream::kStderr, 1 << 20).value_or("");
    auto exit = c.Wait(base::Context::Background());
    o.status = exit ? exit->exit_code : -1;
    return o;
  };
  // The first login finishes completely before the second gets its token, so the winner is certain
  // although both chose the same profile.
  Outcome won = finish(first, "token-one\n");
  Outcome lost = finish(second, "token-two\n");
  EXPECT_EQ(won.status, 0) << won.err;
  EXPECT_EQ(won.out, "\nCreated and selected profile work-2; preserved login in work.\n"
                     "Logged in to Velmor using profile work-2.\n");
  EXPECT_EQ(lost.status, 1);
  // The loser's choice rested on work-2 being unused. The store compares before it writes, so the
  // second save is refused instead of replacing token-one.
  EXPECT_EQ(lost.err, "save login in profile \"work-2\" (rerun login if the profile changed): credential "
                      "compare-and-swap conflict: " +
                          ferrowick::AuthKey(base_, "work-2") + "\n");
  EXPECT_EQ(Stored("work-2").auth.Token, "token-one");
  EXPECT_EQ(Stored("work").auth.Token, standin::kDefaultToken);
  // Exactly one new entry and one selection: the losing login must not have touched the settings
  // either.
  EXPECT_EQ(testing::ReadFile(env_.ConfigDir() + "/settings.yaml"),
            "theme: dark\nprofiles:\n  work-2:\n    api-url: " + base_ + "\nprofile: work-2\n");
}

TEST_F(AccountsE2E, AnInterruptEndsTheWaitForATokenOnStandardInput) {
  base::Child login = Start({"login", "--token-stdin"});
  if (Slurp("/proc/" + std::to_string(login.Pid()) + "/syscall").empty()) {
    GTEST_SKIP() << "this system does not show a child's system call";
  }
  int polls = 0;
  while (!ReadingStdin(login.Pid()) && ++polls < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_LT(polls, 3000);
  // Sent only once the process waits for its token, so the signal meets that wait and not the
  // start of the program. Its input stays open, so end of input cannot be what ends it.
  ASSERT_TRUE(login.Signal(SIGINT));
  auto err = login.ReadAll(base::Context::Background(), base::Stream::kStderr, 1 << 20);
  auto exit = login.Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_EQ(err.value_or(""), "context canceled\n");
  EXPECT_FALSE(Stored("default").found);
}

// A device login interrupted after its token was issued, while it waits
// to store it: the token it will not keep is still revoked at the service.
TEST_F(AccountsE2E, AnInterruptedLoginRevokesTheTokenItDoesNotKeep) {
  // No pending answers, so the first poll already yields the token and the login moves straight on
  // to storing it.
  standin::SetDeviceFlow(*srv_, {.PendingPolls = 0, .Interval = 1});
  // Another process holds the credential store.
  ::mkdir(env_.ConfigDir().c_str(), 0700);
  const std::string lockPath = env_.ConfigDir() + "/config.json.lock";
  // Close-on-exec matters here: a login that inherited this descriptor would show the lock file
  // among its own at once, and the search below would match too early.
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // Without blocking, so that a lock unexpectedly held elsewhere fails the test instead of hanging
  // it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  base::Child login = Start({"login"});
  // Interrupt once the login has opened the lock file: the token is
  // issued and it waits for the store.
  auto opened = [&] {
    std::error_code ec;
    // Descriptors come and go while they are listed. Errors are collected in ec and rec rather
    // than thrown, and simply mean not opened yet.
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(login.Pid()) + "/fd", ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(e.path(), rec) == lockPath) return true;
    }
    return false;
  };
  int polls = 0;
  while (!opened() && ++polls < 6000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_LT(polls, 6000) << "the login never reached the credential store";
  // One token request is enough to have issued the token, so from here on there is something to
  // revoke.
  ASSERT_EQ(srv_->Requests("/v1/auth/device/token").size(), 1u);
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_TRUE(login.Signal(SIGINT));
  auto err = login.ReadAll(base::Context::Background(), base::Stream::kStderr, 1 << 20);
  // The lock is still held during this wait and released only after it, so the login must give up
  // on the store by itself; an earlier release could let it save the token.
  auto exit = login.Wait(base::Context::Background());
  ::close(held);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 1);
  // Bounds the whole way out, revocation included, counted from just before the signal.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(10));
  EXPECT_NE(err.value_or("").find("context canceled"), std::string::npos) << err.value_or("");
  auto revoked = srv_->Requests("/v1/auth/revoke");
  // The revocation has to reach the server exactly once, and the store must stay without a login
  // for the profile.
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_NE(revoked[0].Body.find("\"token\""), std::string::npos);
  EXPECT_FALSE(Stored("default").found);
}

TEST_F(AccountsE2E, ThePasswordIsNotEchoedOnARealTerminal) {
  // script runs the login on a pseudo-terminal and copies what we write
  // to it as typed input, and everything the terminal shows back to us.
  base::ChildOptions o;
  // With -e script exits with the login's own status, which the last checks rely on; -c runs its
  // text through a shell, hence the quotes around the path, and /dev/null takes the transcript.
  o.argv = {"script", "-q", "-e", "-c",
            std::string("'") + testing::VelmorBinary() + "' login --email-address " + standin::kDefaultEmail,
            "/dev/null"};
  o.env = env_.Environment();
  o.dir = env_.Home();
  o.stdin_mode = base::Stdio::kPipe;
  o.stdout_mode = base::Stdio::kPipe;
  auto started = base::Child::Start(base::Context::Background(), o);
  ASSERT_TRUE(started) << started.error().message();
  base::Child c = std::move(*started);
  std::string shown;
  // The prompt may arrive in pieces, so the output is gathered until it is complete. Typing waits
  // for it because input sent while the terminal still echoes would be shown. An empty read means
  // the output has ended.
  for (int i = 0; i < 1000 && shown.find("Password: ") == std::string::npos; ++i) {
    auto more = c.ReadSome(base::Context::Background(), base::Stream::kStdout, 4096);
    ASSERT_TRUE(more);
    if (more->empty()) break;
    shown += *more;
  }
  ASSERT_NE(shown.find("Password: "), std::string::npos) << shown;
  // A carriage return is what the Enter key sends; the terminal turns it into the newline that
  // ends the line.
  const std::string typed = std::string(standin::kDefaultPassword) + "\r";
  ASSERT_EQ(::write(c.Fd(base::Stream::kStdin), typed.data(), typed.size()), static_cast<::ssize_t>(typed.size()));
  // Reads until the login has ended, with the input still open, so that script does not meet the
  // end of its input while the login is at work.
  auto rest = c.ReadAll(base::Context::Background(), base::Stream::kStdout, 1 << 20);
  ASSERT_TRUE(rest);
  shown += *rest;
  (void)c.Take(base::Stream::kStdin);
  auto exit = c.Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 0) << shown;
  EXPECT_NE(shown.find("Logged in to Velmor using profile default."), std::string::npos) << shown;
  // This counts only together with the successful login above it: the password did arrive, and
  // still it appears nowhere in what the terminal showed.
  EXPECT_EQ(shown.find(standin::kDefaultPassword), std::string::npos) << shown;
  EXPECT_TRUE(Stored("default").found);
}

}  // namespace
}  // namespace velmor
