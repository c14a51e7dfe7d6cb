/*
 * Runs the root command's parts against temporary directories: the credential fallback, the
 * refusal of a secret from anything but a terminal, and the setup that happens before a command.
 * Trees from the root's factories are executed in a CommandEnv, and their status, output and error
 * text are compared. Passing a prepared app replaces the usual dependencies, while the settings
 * file and flags are still settled. The last test uses a plain root without those hooks to show
 * where the settled value comes from.
 */
#include "cmd/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/build_config.h"
#include "cmd/settled.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

using velmor::testing::TempDir;

TEST(ScopedAuth, FallsBackToTheRegistryHostOnlyForTheDefaultServiceAndProfile) {
  const std::string def = build::kDefaultAPIURL;
  const std::string host = "registry.example.test";
  struct Case {
    const char* name;
    std::string storedKey;
    std::string api;
    std::string profile;
    bool found;
  };
  // A credential filed under the bare host is found only if both service and profile are the
  // defaults; each of the last two rows changes one of them.
  const Case cases[] = {
      {"own key", ferrowick::AuthKey("https://other.example/api", "work"), "https://other.example/api", "work", true},
      {"legacy key, default service and profile", host, def, "default", true},
      {"legacy key, other profile", host, def, "work", false},
      {"legacy key, other service", host, "https://other.example/api", "default", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store holding a single entry, so a hit can only come from storedKey.
    TempDir dir;
    ferrowick::ConfigStore store;
    store.Path = dir / "config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), c.storedKey, {.Token = "tok"}));
    application::ConfigStoreAuth auth(store);
    auto r = scopedAuth(auth, c.api, c.profile, host);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    // No match is a successful lookup with an empty auth, not an error.
    EXPECT_EQ(r->auth.Token, c.found ? "tok" : "");
  }
}

TEST(ProcessTTY, RefusesInputThatIsNotATerminal) {
  TempDir dir;
  velmor::testing::WriteFile(dir / "in", "secret\n");
  // A regular file is a valid descriptor that isatty rejects, so the refusal comes even though a
  // line is there to read.
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::istringstream in;
  std::ostringstream out;
  processTTY tty;
  auto r = tty.ReadSecret(base::Context::Background(), in, fd, out);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "interactive password input requires a terminal; use --password-stdin");
  EXPECT_EQ(out.str(), "Password: \n");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  std::ostringstream quiet;
  // The descriptor -1 is no terminal either, so the empty output shows that the context is checked
  // before the prompt is written.
  auto canceled = tty.ReadSecret(ctx, in, -1, quiet);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");
  EXPECT_EQ(quiet.str(), "");
}

TEST(RootCommand, PreRunSettlesTheConnectionBeforeTheCommandRuns) {
  testing::CommandEnv env;

  // A prepared App is taken as it is; the command sees what was settled.
  application::App prepared;
  TempDir store;
  ferrowick::ConfigStore cs;
  // Nothing has been written here, so whoami finds no login and reports use without an account.
  cs.Path = store / "config.json";
  prepared.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(cs);
  prepared.Deps.RegistryHost = "registry.example.test";
  auto root = newRootCommand(env.Env(), &prepared);
  // Settling turns "Team-A" into "team-a" and drops the slash at the end of the URL.
  auto ok = testing::ExecuteRoot(*root, {"whoami", "--profile", "Team-A", "--api-url", "https://svc.example/api/"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "Profile: team-a\nService: https://svc.example/api\nYou're using Velmor without an account.\n"
            "Scrutin is available; log in to use Deep review.\n");

  auto bad = newRootCommand(env.Env(), &prepared);
  // A profile given as empty is refused rather than taken as the default.
  auto badProfile = testing::ExecuteRoot(*bad, {"whoami", "--profile", ""}, env);
  EXPECT_EQ(badProfile.status, 1);
  EXPECT_EQ(badProfile.err, "profile must contain only letters, digits, underscores, or hyphens\n");

  // --help runs no pre-run, and version brings its own that does nothing,
  // so a broken settings file does not matter to them.
  velmor::testing::WriteFile(env.ConfigDir() + "/settings.yaml", "profile: [\n");
  for (const cli::Args& args : {cli::Args{"whoami", "--help"}, cli::Args{"version"}}) {
    SCOPED_TRACE(args.front());
    auto tree = newRootCommand(env.Env(), &prepared);
    auto got = testing::ExecuteRoot(*tree, args, env);
    EXPECT_EQ(got.status, 0) << got.err;
  }
  // whoami does go through the pre-run, so the unclosed bracket stops it with the "read settings"
  // prefix.
  auto broken = newRootCommand(env.Env(), &prepared);
  auto br = testing::ExecuteRoot(*broken, {"whoami"}, env);
  EXPECT_EQ(br.status, 1);
  EXPECT_TRUE(br.err.starts_with("read settings: yaml: line ")) << br.err;
}

// The root's value flags in front of the command still give the tree of
// that one command, which runs as the whole tree runs it.
TEST(RootCommand, TheRootsFlagsInFrontStillNameOneCommand) {
  testing::CommandEnv env;
  const cli::Args flagsFirst = {"--api-url", "https://svc.example/api/", "--profile=Team-A", "whoami"};
  auto one = NewRootCommandFor(env.Env(), flagsFirst);
  auto commands = one->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands.front()->Name(), "whoami");
  auto whole = NewRootCommand(env.Env());
  // Counted as the baseline for the fallback cases at the end of the test.
  const std::size_t all = whole->Commands().size();
  auto fromOne = testing::ExecuteRoot(*one, flagsFirst, env);
  auto fromWhole = testing::ExecuteRoot(*whole, flagsFirst, env);
  EXPECT_EQ(fromOne.status, 0) << fromOne.err;
  EXPECT_EQ(fromOne.out, fromWhole.out);
  EXPECT_EQ(fromOne.err, fromWhole.err);

  // No command after them (a value missing, --help): the whole tree.
  for (const cli::Args& args : {cli::Args{"--api-url"}, cli::Args{"--profile", "p", "--help"}, cli::Args{}}) {
    EXPECT_EQ(NewRootCommandFor(env.Env(), args)->Commands().size(), all);
  }
}

TEST(RootCommand, ACommandWithoutTheRootsPreRunGetsNoSettledValue) {
  // A plain cli::Command has no RootCommand hooks, so nothing puts a Settled value into the
  // context.
  cli::Command root("velmor");
  auto& plain = root.AddCommand("plain");
  std::string seen;
  plain.run = [&seen](cli::Command& c, const cli::Args&) -> base::Status {
    auto settled = settledFor(c);
    seen = settled ? "settled " + (*settled)->profile : settled.error().message();
    return base::Ok();
  };
  ASSERT_TRUE(root.Execute({"plain"}));
  EXPECT_EQ(seen, "velmor plain: the root's settings were not prepared for this command");

  // Putting the value into the context by hand is enough for settledFor to find it.
  plain.SetContext(withSettled(base::Context::Background(), Settled{.profile = "work"}));
  ASSERT_TRUE(root.Execute({"plain"}));
  EXPECT_EQ(seen, "settled work");
}

}  // namespace
}  // namespace velmor::cmd
