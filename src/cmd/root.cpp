/*
 * Builds the command tree and does the setup a command needs before it starts. newRootCommand
 * binds the profile and API URL flags to the settings and installs the hooks; at execution PreRun
 * reads the settings, settles the connection, attaches notice output and puts a Settled value with
 * the app into the command's context, and PostRun flushes the notices. A prepared app takes the
 * place of the dependencies PreRun would build. The remaining code supplies those dependencies:
 * credential lookup, service clients, secret input from a terminal and the browser opener.
 */
#include "cmd/root.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <span>

#include <fmt/format.h>

#include "application/browser_auth.h"
#include "application/clock.h"
#include "base/build_config.h"
#include "base/crypto_setup.h"
#include "base/poller.h"
#include "base/process.h"
#include "cmd/commands.h"
#include "cmd/help.h"
#include "cmd/publishing_wiring.h"
#include "cmd/settled.h"
#include "ferrowick/client.h"
#include "ferrowick/notices.h"
#include "ferrowick/service.h"
#include "mdm/runtime_path.h"
#include "paths/paths.h"

namespace velmor::cmd {

namespace {

bool RunningFromMDMRuntime() {
  // With a null buffer realpath allocates the result, which is freed once the check has read it; a
  // path that cannot be resolved counts as not managed.
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return false;
  bool managed = mdm::IsRuntimePath(resolved);
  std::free(resolved);
  return managed;
}

// The command's ancestor directly under the root, or the root itself.
const cli::Command& TopLevel(const cli::Command& cmd) {
  // For velmor > a > b, starting at b: its parent a has a parent, so the loop moves to a, whose
  // grandparent is null, and stops there.
  const cli::Command* c = &cmd;
  while (c->Parent() != nullptr && c->Parent()->Parent() != nullptr) c = c->Parent();
  return *c;
}

// The publishing wiring for the command: a pre-flight (`pack --check`)
// neither creates the local repository nor recovers its journals, so it
// leaves nothing behind on a machine without one.
base::Status configurePublishing(cli::Command& cmd, application::Dependencies& deps, const base::Environment& env) {
  bool check = false;
  if (cmd.Name() == "pack") {
    if (auto flag = cmd.Flags().GetBool("check")) check = *flag;
  }
  return wirePublishing(cmd.Context(), deps, env, !check);
}

// The root command owns the settings reader bound to its flags; its
// pre-run hands what it settles to the command through the context.
class RootCommand : public cli::Command {
 public:
  explicit RootCommand(base::Environment env)
      : cli::Command("velmor", "Connect to the Velmor SaaS"), env(std::move(env)) {}

  // Declared before settings, whose initialiser reads this member and not the constructor's
  // moved-from parameter.
  const base::Environment env;
  Settings settings = Settings::Layered("", env);
  std::optional<application::App> prepared;

  base::Status PreRun(cli::Command& cmd);
  base::Status PostRun(cli::Command& cmd);
};

// The steps depend on each other: the directory gives the settings path, the file is read before
// the connection is settled from it, and the settled API URL goes into the notice collector. A
// failure returns before withSettled, so the command is not handed a half-built app.
base::Status RootCommand::PreRun(cli::Command& cmd) {
  // From here on a command may call libcrypto directly.
  base::CryptoReady();
  const bool configDirMoved = !env.Get("VELMOR_CONFIG_DIR").empty();
  VELMOR_ASSIGN(std::string configDir, paths::ConfigRoot(env));

  settings.SetPath(paths::Join({configDir, kSettingsFile}));
  if (auto st = settings.ReadFile(); !st) return base::Wrapped(st.error(), "read settings");

  VELMOR_ASSIGN(Connection conn, settleConnection(settings, env));
  const std::string& apiURL = conn.apiURL;

  // The callback keeps this pointer, so the stream has to outlive the context until PostRun has
  // flushed the notices.
  std::ostream* errStream = &cmd.ErrOrStderr();
  base::Context ctx = ferrowick::WithNoticeCollector(cmd.Context(), configDir, apiURL, [errStream](std::string_view s) {
    errStream->write(s.data(), static_cast<std::streamsize>(s.size()));
    errStream->flush();
  });
  if (RunningFromMDMRuntime()) ferrowick::WithManagedInstallNoticeOutput(ctx);
  // Judged by the top-level command, so the subcommands of a hidden command get no human notice
  // output either.
  if (!TopLevel(cmd).hidden) ferrowick::WithHumanNoticeOutput(ctx);
  // Set now so that a command that keeps a later error of the pre-run
  // still prints its notices.
  cmd.SetContext(ctx);

  Settled settled{.profile = conn.profile,
                  .apiURL = conn.apiURL,
                  .apiURLGiven = conn.apiURLGiven,
                  .app = {}, .settings = settings, .env = env};
  // A prepared app ends the setup here: neither the credential store nor the publishing wiring
  // below is built.
  if (prepared) {
    settled.app = *prepared;
    cmd.SetContext(withSettled(ctx, std::move(settled)));
    return base::Ok();
  }

  ferrowick::ConfigStore store;
  // A moved directory holds the credentials too, in config.json beside the settings; only without
  // it does the default store apply.
  if (configDirMoved) {
    store.Path = paths::Join({configDir, "config.json"});
    store.RegistryHost = ferrowick::ResolveRegistryHost(env);
  } else {
    VELMOR_ASSIGN(store, ferrowick::DefaultConfigStore(env));
  }

  auto& deps = settled.app.Deps;
  deps.Auth = std::make_shared<application::ConfigStoreAuth>(store);
  deps.Services = std::make_shared<serviceFactory>();
  deps.RegistryHost = store.RegistryHost;
  deps.Clock = application::dependencies::SystemClock();
  deps.TTY = std::make_shared<processTTY>();
  deps.BrowserAuth = application::dependencies::SystemBrowserAuth(
      [env = env](const base::Context& c, std::string_view url) { return openBrowser(c, env, url); });
  if (needsPublishing(cmd, commandTable())) {
    VELMOR_TRY(configurePublishing(cmd, deps, env));
  }
  cmd.SetContext(withSettled(ctx, std::move(settled)));
  return base::Ok();
}

base::Status RootCommand::PostRun(cli::Command& cmd) {
  ferrowick::FlushNotices(cmd.Context());
  return base::Ok();
}

}  // namespace

std::unique_ptr<cli::Command> newRootCommand(const base::Environment& env, const application::App* prepared,
                                             std::string_view only) {
  auto root = std::make_unique<RootCommand>(env);
  RootCommand* r = root.get();
  if (prepared != nullptr) r->prepared = *prepared;

  auto profileFlag = std::make_shared<std::string>();
  auto apiURLFlag = std::make_shared<std::string>();
  r->PersistentFlags().StringVar(profileFlag.get(), "profile", "", "",
                                 "credential profile (default: selected profile or default)");
  r->PersistentFlags().StringVar(apiURLFlag.get(), "api-url", "", "",
                                 fmt::format("SaaS API endpoint (default: {})", build::kDefaultAPIURL));
  r->settings.BindFlag("profile", r->PersistentFlags().Lookup("profile"));
  r->settings.BindFlag("api-url", r->PersistentFlags().Lookup("api-url"));
  // The flag variables must live as long as the tree.
  r->persistent_pre_run = [r, profileFlag, apiURLFlag](cli::Command& cmd, const cli::Args&) { return r->PreRun(cmd); };

  r->persistent_post_run = [r](cli::Command& cmd, const cli::Args&) { return r->PostRun(cmd); };
  std::span<const CommandRow> rows = commandTable();
  if (!only.empty()) {
    auto row = std::find_if(rows.begin(), rows.end(), [only](const CommandRow& c) { return c.name == only; });
    // An unknown name leaves the table whole; a match at index 3 narrows it to subspan(3, 1).
    if (row != rows.end()) rows = rows.subspan(static_cast<size_t>(row - rows.begin()), 1);
  }
  registerCommands(*r, rows, env);

  r->version = fmt::format("{} (commit {}, built {})", build::kVersion, build::kCommit, build::kBuildTime);
  r->SetHelpFunc(writeMarkdownHelp);
  configureCommandHelp(*r, commandTable());
  return root;
}

std::unique_ptr<cli::Command> NewRootCommand(const base::Environment& env) { return newRootCommand(env, nullptr); }

std::unique_ptr<cli::Command> NewRootCommandFor(const base::Environment& env, const cli::Args& args) {
  // The root's own value flags in front of the command (an agent's hook
  // line may carry --api-url) still name one command: building the whole
  // tree for them would cost every such hook its pages.
  std::size_t at = 0;
  // For {"--api-url", "u", "--profile=p", "whoami"} the index goes 0, 2, 3 and the fourth word
  // names the command. A trailing --api-url with no value moves it to 2 in a list of one, which is
  // why the test afterwards is >= and not ==.
  while (at < args.size()) {
    const std::string& a = args[at];
    if (a == "--api-url" || a == "--profile") {
      at += 2;
    } else if (a.starts_with("--api-url=") || a.starts_with("--profile=")) {
      at += 1;
    } else {
      break;
    }
  }
  // Another flag first (--help) or no command: the whole tree.
  if (at >= args.size() || args[at].empty() || args[at][0] == '-') return NewRootCommand(env);
  return newRootCommand(env, nullptr, args[at]);
}

std::function<base::Result<ferrowick::AuthLookup>(const std::string&, const std::string&)> storedCredentials(
    const application::Dependencies& deps) {
  // Captures the store and host themselves, so the function can be kept after deps is gone.
  return [auth = deps.Auth, host = deps.RegistryHost](const std::string& apiURL,
                                                      const std::string& profile) -> base::Result<ferrowick::AuthLookup> {
    if (!auth) return base::Fail("credential store unavailable");
    return scopedAuth(*auth, apiURL, profile, host);
  };
}

base::Result<ferrowick::AuthLookup> scopedAuth(application::AuthStore& store, const std::string& apiURL,
                                               const std::string& profile, const std::string& registryHost) {
  std::string key = ferrowick::AuthKey(apiURL, profile);
  // An error here is returned at once; the registry host is tried only when the lookup succeeded
  // and found nothing.
  VELMOR_ASSIGN(ferrowick::AuthLookup found, store.ExactAuthE(key));
  if (found.found) return found;
  if (key == ferrowick::AuthKey(build::kDefaultAPIURL, "default")) return store.ExactAuthE(registryHost);
  return ferrowick::AuthLookup{};
}

std::shared_ptr<ferrowick::Service> serviceFactory::New(const std::string& apiURL) {
  return ferrowick::NewService(apiURL);
}

namespace {

// Reads one line from a terminal with echo off, restoring the terminal
// whatever happens; an interrupt ends the read. The prompt is shown only
// once echo is off, so nothing typed after it can appear on the screen.
base::Result<std::string> ReadLineNoEcho(const base::Context& ctx, int fd, const std::function<void()>& prompt) {
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) return base::Fail(base::Error::Errno("tcgetattr", errno));
  struct termios quiet = saved;
  // Only echo is turned off, so line editing and the interrupt key work as the terminal had them.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also throws away unread input typed before this point, when it was still echoed.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return base::Fail(base::Error::Errno("tcsetattr", errno));
  // Created only once the change has succeeded; its destructor then runs on every return,
  // including a cancelled wait or a failed read.
  struct Restore {
    int fd;
    struct termios t;
    ~Restore() { ::tcsetattr(fd, TCSAFLUSH, &t); }
  } restore{fd, saved};
  prompt();

  std::string line;
  for (;;) {
    // Waiting with the context first keeps a cancellation from being stuck behind a blocking read;
    // EINTR and EAGAIN come back to this wait.
    VELMOR_TRY(base::WaitReadable(ctx, fd));
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error::Errno("read", errno));
    }
    // End of input counts as the end of the line, so what was read so far, even nothing, is a
    // successful result.
    if (got == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<std::string> processTTY::ReadSecret(const base::Context& ctx, std::istream&, int inFd,
                                                 std::ostream& output) {
  // Comes before any output, so a cancelled call shows no prompt.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (inFd >= 0 && ::isatty(inFd) == 1) {
    auto line = ReadLineNoEcho(ctx, inFd, [&output] {
      output << "Password: ";
      output.flush();
    });
    // The Enter key was not echoed, so the cursor is moved on here, after a failed read too.
    output << "\n";
    output.flush();
    return line;
  }
  output << "Password: \n";
  output.flush();
  return base::Fail("interactive password input requires a terminal; use --password-stdin");
}

base::Status openBrowser(const base::Context& ctx, const base::Environment& env, std::string_view url) {
  base::Command c;
  c.argv = {"xdg-open", std::string(url)};
  c.env = env.Entries();
  c.discard_stderr = true;
  auto r = base::Run(ctx, c);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace velmor::cmd
