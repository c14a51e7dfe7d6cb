#include "cmd/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/build_config.h"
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
  const Case cases[] = {
      {"own key", ferrowick::AuthKey("https://other.example/api", "work"), "https://other.example/api", "work", true},
      {"legacy key, default service and profile", host, def, "default", true},
      {"legacy key, other profile", host, def, "work", false},
      {"legacy key, other service", host, "https://other.example/api", "default", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ferrowick::ConfigStore store;
    store.Path = dir / "config.json";
    ASSERT_TRUE(store.SetAuth(base::Context::Background(), c.storedKey, {.Token = "tok"}));
    application::ConfigStoreAuth auth(store);
    auto r = scopedAuth(auth, c.api, c.profile, host);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->found, c.found);
    EXPECT_EQ(r->auth.Token, c.found ? "tok" : "");
  }
}

TEST(ProcessTTY, RefusesInputThatIsNotATerminal) {
  TempDir dir;
  velmor::testing::WriteFile(dir / "in", "secret\n");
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
  auto canceled = tty.ReadSecret(ctx, in, -1, quiet);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");
  EXPECT_EQ(quiet.str(), "");
}

TEST(RootCommand, PreRunSettlesTheConnectionBeforeTheCommandRuns) {
  TempDir dir;
  ::setenv("VELMOR_CONFIG_DIR", dir.path().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("VELMOR_CONFIG_DIR"); }
  } unsetAfter;
  ::unsetenv("VELMOR_PROFILE");
  ::unsetenv("VELMOR_API_URL");

  // A prepared App is taken as it is; the command sees the settled cells.
  application::App prepared;
  TempDir store;
  ferrowick::ConfigStore cs;
  cs.Path = store / "config.json";
  prepared.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(cs);
  prepared.Deps.RegistryHost = "registry.example.test";
  auto root = newRootCommand(&prepared);
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  auto st = root->Execute({"whoami", "--profile", "Team-A", "--api-url", "https://svc.example/api/"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out.str(),
            "Profile: team-a\nService: https://svc.example/api\nYou're using Velmor without an account.\n"
            "Scrutin is available; log in to use Deep review.\n");

  auto bad = newRootCommand(&prepared);
  bad->SetOut(&out);
  auto r = bad->Execute({"whoami", "--profile", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "profile must contain only letters, digits, underscores, or hyphens");

  // --help runs no pre-run, so a broken settings file does not matter.
  velmor::testing::WriteFile(dir / "settings.yaml", "profile: [\n");
  auto help = newRootCommand(&prepared);
  std::ostringstream helpOut;
  help->SetOut(&helpOut);
  EXPECT_TRUE(help->Execute({"whoami", "--help"}));
  auto broken = newRootCommand(&prepared);
  broken->SetOut(&out);
  auto br = broken->Execute({"whoami"});
  ASSERT_FALSE(br);
  EXPECT_EQ(br.error().message().rfind("read settings: yaml: line ", 0), 0u) << br.error().message();
}

}  // namespace
}  // namespace velmor::cmd
