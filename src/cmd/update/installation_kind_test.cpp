// Telling installations apart, over real files, links and installer
// state in a scratch home.
#include "cmd/update/installation_kind.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "cmd/update/update_fixture.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

namespace fs = std::filesystem;
using update_fixture::Link;
using update_fixture::Put;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Doubled braces are literal braces to fmt. The values go in without JSON escaping, so they must
// hold no quotes or backslashes.
std::string NodeState(const std::string& native, const std::string& sha, const std::string& installer,
                      const std::string& cliVersion, const std::string& runtime = "") {
  return fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"{}","cliVersion":"{}","runtime":"{}"}})",
                     native, sha, installer, cliVersion, runtime);
}

// Each test gets its own environment and the same executable path, but must write the file itself,
// since the fixture only names it.
class IdentifyTest : public ::testing::Test {
 protected:
  base::Result<cliInstallation> Identify(const std::string& invoked) {
    return identifyCLIInstallation(env_.Env(), invoked);
  }

  // Must stay declared before exe_, whose initializer uses it; members are initialized in
  // declaration order.
  testing::CommandEnv env_;
  const std::string exe_ = env_ / "bin/velmor";
  const std::string bytes_ = "#!/bin/sh\necho release\n";
};

// No Node state is written here, so the outcome rests on paths alone. The files share the same
// bytes, which shows that content plays no part.
TEST_F(IdentifyTest, PlainBinariesLinksAndReleasesByTheirPaths) {
  Put(exe_, bytes_);
  Link(exe_, env_ / "shortcuts/velmor");
  Put(env_ / "bin/velmor-2026", bytes_);
  const std::string release = env_ / ".local/share/velmor/versions/2026.11.20.1/velmor";
  Put(release, bytes_);
  Link(release, env_ / "shortcuts/pinned");
  const std::string keg = env_ / "brew/Cellar/velmor/2026.11.20.1/bin/velmor";
  Put(keg, bytes_);
  // The target is relative to the link's own directory, so from brew/bin it leads to brew/Cellar.
  Link("../Cellar/velmor/2026.11.20.1/bin/velmor", env_ / "brew/bin/velmor");

  struct Case {
    std::string invoked;
    std::string_view manager;
    std::string executable;
  };
  // The second row is direct because cleaning "bin/../bin/velmor" gives the resolved path, while
  // the shortcut cleans to a different path and is unrecognized. The pinned shortcut is also a
  // link, but its target's release directory makes it legacy.
  const std::vector<Case> cases = {
      {exe_, kManagerDirect, exe_},
      {env_ / "bin/../bin/velmor", kManagerDirect, exe_},
      {env_ / "shortcuts/velmor", kManagerUnrecognized, exe_},
      {env_ / "bin/velmor-2026", kManagerUnrecognized, env_ / "bin/velmor-2026"},
      {release, kManagerLegacy, release},
      {env_ / "shortcuts/pinned", kManagerLegacy, release},
      {env_ / "brew/bin/velmor", kManagerHomebrew, keg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.invoked);
    auto got = Identify(c.invoked);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->manager, c.manager);
    EXPECT_EQ(got->executable, c.executable);
    const std::vector<std::string> brew = {"brew", "upgrade", "velmor"};
    // Homebrew is the only manager in this table that sets a command, so the others must leave it
    // empty.
    EXPECT_EQ(got->command, c.manager == kManagerHomebrew ? brew : std::vector<std::string>());
  }
  // A path that does not exist cannot be resolved, which is an error and not an unrecognized
  // installation.
  EXPECT_FALSE(Identify(env_ / "bin/missing"));
}

// Each row writes one state file for the same executable and expects a command, a refusal or an
// error. A row with an error text checks nothing else, as there is no installation to inspect.
TEST_F(IdentifyTest, NodeInstallerStateDecidesTheUpgradeCommand) {
  Put(exe_, bytes_);
  const std::string sha = base::Sha256Hex(bytes_);
  const std::string home = env_ / "manager";
  const std::string dev = home + "-dev";
  struct Case {
    std::string name;
    std::string stateDir;
    std::string state;
    std::vector<std::string> command;
    std::string refusal;
    std::string error;
  };
  // The build part in "1.4.0+build.7" is not a pre-release, so that row stays on the stable
  // package, while "1.4" is no strict version and yields a refusal. The oversized row is 1048576
  // spaces and two braces, 2 bytes over the limit; without the limit it would parse as an empty
  // object.
  const std::vector<Case> cases = {
      {"beta channel", home, NodeState(exe_, sha, "go", "1.4.0-beta.2"),
       {"npx", "@brastwick/velmor@beta", "upgrade", "--home", home}, "", ""},
      {"stable channel", home, NodeState(exe_, sha, "go", "1.4.0+build.7"),
       {"npx", "@brastwick/velmor", "upgrade", "--home", home}, "", ""},
      {"no channel", home, NodeState(exe_, sha, "go", "1.4"), {},
       "cannot determine the npm release channel; run update with your original npm package tag", ""},
      {"development home", dev, NodeState(exe_, sha, "go", "1.4.0"), {},
       "this is a development build; rebuild it yourself", ""},
      {"node manager", home, NodeState(exe_, sha, "npm", "1.4.0", "/opt/mgr/bin/velmor.js"),
       {"node", "/opt/mgr/bin/velmor.js", "upgrade", "--home", home}, "", ""},
      {"relative manager", home, NodeState(exe_, sha, "npm", "1.4.0", "bin/velmor.js"), {}, "",
       "Node manager executable is unavailable; run npx @brastwick/velmor update"},
      {"edited binary", home, NodeState(exe_, std::string(64, 'a'), "go", "1.4.0"), {}, "",
       "Node-managed CLI differs from its recorded checksum"},
      {"upper-case digest", home, NodeState(exe_, Upper(sha), "go", "1.4.0"), {},
       "", "Node-managed CLI differs from its recorded checksum"},
      {"not an object", home, "[1]", {}, "", "invalid Node manager state"},
      {"wrong shape", home, R"({"native":"here"})", {}, "", "invalid Node manager state"},
      {"oversized", home, "{" + std::string(1 << 20, ' ') + "}", {}, "", "invalid Node manager state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both homes are cleared because the main one is searched first: a state left there by an
    // earlier row would match the executable and hide the development row.
    fs::remove_all(home);
    fs::remove_all(dev);
    env_.Set("VELMOR_HOME", home);
    Put(c.stateDir + "/state.json", c.state, 0600);
    auto got = Identify(exe_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->manager, kManagerNode);
    EXPECT_EQ(got->manager_home, c.stateDir);
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->refusal, c.refusal);
  }
}

// Ownership follows the recorded path. Neither state names this executable at first, so both are
// passed over without an error.
TEST_F(IdentifyTest, NodeStateOfAnotherExecutableLeavesTheBinaryDirect) {
  Put(exe_, bytes_);
  // This file must exist with its own path, so that the first state resolves to a real but
  // different executable.
  Put(env_ / "other/velmor", "other");
  // The default manager home under the data directory, and a named twin.
  Put(env_ / ".local/share/velmor-node/state.json",
      NodeState(env_ / "other/velmor", base::Sha256Hex("other"), "go", "1.4.0"), 0600);
  env_.Set("VELMOR_DEV_HOME", env_ / "devhome");
  // The digest is that of the tested executable, but the path leads nowhere, so a matching digest
  // alone must not claim it.
  Put(env_ / "devhome/state.json", NodeState(env_ / "nowhere/velmor", base::Sha256Hex(bytes_), "go", "1.4.0"), 0600);
  auto got = Identify(exe_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->manager, kManagerDirect);

  // The named twin that installed it is a development home whatever its name.
  Put(env_ / "devhome/state.json", NodeState(exe_, base::Sha256Hex(bytes_), "go", "1.4.0"), 0600);
  // The default home is still searched first and skipped; the second candidate now matches. Its
  // name does not end in "-dev", so the refusal comes from its being the VELMOR_DEV_HOME
  // directory.
  got = Identify(exe_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->manager_home, env_ / "devhome");
  EXPECT_EQ(got->refusal, "this is a development build; rebuild it yourself");
}

// The first check needs no directory x, because cleaning the path is purely textual. The second
// matches on the resolved path, the third through the candidate's link, and the last fails because
// a missing candidate cannot be resolved.
TEST(InstallationPathTest, SameInstallationByEitherPathOrTheCandidatesLink) {
  testing::TempDir dir;
  testing::WriteFile(dir / "real", "x");
  std::filesystem::create_symlink(dir / "real", dir / "candidate");
  EXPECT_TRUE(sameInstallationPath(dir / "x/../candidate", dir / "real", dir / "candidate"));
  EXPECT_TRUE(sameInstallationPath(dir / "elsewhere", dir / "real", dir / "real"));
  EXPECT_TRUE(sameInstallationPath(dir / "elsewhere", dir / "real", dir / "candidate"));
  EXPECT_FALSE(sameInstallationPath(dir / "elsewhere", dir / "real", dir / "missing"));
}

TEST(SemverTest, StrictFormsAndTheirPreReleasePart) {
  struct Case {
    std::string_view v;
    bool ok;
    bool pre;
  };
  // "01.4.0" and "1.4.0-01" fail on a leading zero in a number, "1.4.0-" on an empty pre-release
  // part, and "v1.4.0" because the whole text must match. "0.0.1+meta" has a build part only, so
  // it is no pre-release.
  for (const Case& c : std::vector<Case>{{"1.4.0", true, false},
                                         {"1.4.0-beta.2", true, true},
                                         {"0.0.1+meta", true, false},
                                         {"1.4", false, false},
                                         {"01.4.0", false, false},
                                         {"1.4.0-", false, false},
                                         {"v1.4.0", false, false},
                                         {"1.4.0-01", false, false}}) {
    SCOPED_TRACE(c.v);
    bool pre = false;
    EXPECT_EQ(isStrictSemver(c.v, &pre), c.ok);
    // The flag is compared only for accepted versions, since a rejected one does not set it.
    if (c.ok) {
      EXPECT_EQ(pre, c.pre);
    }
  }
}

}  // namespace
}  // namespace velmor::cmd
