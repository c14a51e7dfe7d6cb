// `status`, `upgrade` and `self-update --check` of the built executable,
// placed the way each installation manager places it: a Homebrew keg with
// a `brew` that records what it was asked, the Node installer's home with
// its manager as a real `node` script, its development twin, side-by-side
// releases and plain copies.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "support/command_env.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"
#include "watch/watch_paths.h"

namespace {

namespace fs = std::filesystem;
using velmor::testing::CommandEnv;
using velmor::testing::Outcome;
using velmor::testing::RunOptions;

// The built program at path (with its parents): a hard link where the
// file system allows one, since no test here writes to it, else a copy.
void CopyVelmor(const std::string& path) {
  // Neither a hard link nor a copy creates missing directories, so the parents must exist first.
  fs::create_directories(fs::path(path).parent_path());
  std::error_code linked;
  // The error_code overload reports a refused link, for instance across file systems, instead of
  // throwing. The copy below has no such argument, so if it fails too it throws and the test
  // fails.
  fs::create_hard_link(velmor::testing::VelmorBinary(), path, linked);
  if (linked) fs::copy_file(velmor::testing::VelmorBinary(), path, fs::copy_options::overwrite_existing);
}

// Missing parents are created and the file gets mode 0755, so a body that is run directly needs
// its own #! line. The tests also use this for files that are only read, such as install.md.
void Script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  velmor::testing::WriteFile(path, body, 0755);
}

// Reads at most 1 GiB (1 << 30 bytes). A failed read marks the test as failed but lets it go on
// with an empty string, so a later comparison of hashes may add a second, less telling failure.
std::string FileSHA256(const std::string& path) {
  auto data = velmor::base::ReadRegularFile(path, std::size_t{1} << 30);
  EXPECT_TRUE(data) << data.error().message();
  return data ? velmor::base::Sha256Hex(*data) : "";
}

// A loopback listener that any HTTPS request of the program reaches, as
// its proxy: whether a connection came shows whether a request was made.
class ProxyTrap {
 public:
  // The port is left at zero, so the kernel picks a free one and tests running side by side don't
  // collide. The checks are EXPECT because a constructor can't use the fatal ASSERT forms.
  ProxyTrap() {
    // Non-blocking is what lets Reached() return at once when nobody has connected; a blocking
    // socket would hang there. Close-on-exec keeps the listener out of the programs the tests
    // start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Until this call addr still holds port 0; it fills in the port the kernel chose, which the
    // URL needs.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ~ProxyTrap() { ::close(fd_); }
  const std::string& URL() const { return url_; }
  // Ask after the program has ended: the kernel queues connections in the backlog, so one made
  // during the run is still waiting here. Each true answer takes one connection off the queue.
  bool Reached() const {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Adds the proxy variables to a copy of the caller's options, keeping its program and
  // environment. Both spellings are set because HTTP clients differ in which one they read.
  RunOptions Options(RunOptions opts = {}) const {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
      opts.env.emplace_back(name, url_);
    }
    return opts;
  }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST(UpdateCommandsTest, StatusTellsEveryInstallationKind) {
  CommandEnv env;
  const std::string direct = env / "opt/velmor";
  CopyVelmor(direct);
  // The same file as direct, reached through a link: the expected executable is the link's target,
  // but the manager becomes "unrecognized".
  fs::create_symlink(direct, env / "opt/shortcut");
  // A plain copy like direct, except for the version in its file name, which alone turns the
  // answer to "unrecognized".
  const std::string named = env / "opt/velmor-2026";
  CopyVelmor(named);
  const std::string release = env / ".local/share/velmor/versions/2026.11.20.1/velmor";
  CopyVelmor(release);
  const std::string keg = env / "brew/Cellar/velmor/2026.11.20.1/bin/velmor";
  CopyVelmor(keg);
  fs::create_directories(env / "brew/bin");
  // The target is relative to brew/bin, so it leads to brew/Cellar. Status must report the
  // resolved keg path, not this link.
  fs::create_symlink("../Cellar/velmor/2026.11.20.1/bin/velmor", env / "brew/bin/velmor");
  const std::string managerHome = env / ".local/share/velmor-node";
  const std::string native = env / "node/velmor";
  CopyVelmor(native);
  // The recorded path and hash must match the copy made just above, so the state is written only
  // after it. Doubled braces are fmt's escape for literal ones.
  velmor::testing::WriteFile(
      managerHome + "/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"go","cliVersion":"1.4.0"}})", native,
                  FileSHA256(native)));

  // extra is spliced in right before the closing brace of the installation object, so it starts
  // with a comma when it holds members and stays empty otherwise.
  struct Case {
    std::string program;
    std::string manager;
    std::string executable;
    std::string extra;  // the members after executable
  };
  const std::vector<Case> cases = {
      {direct, "direct", direct, ""},
      {env / "opt/shortcut", "unrecognized", direct, ""},
      {named, "unrecognized", named, ""},
      {release, "legacy", release, ""},
      {env / "brew/bin/velmor", "homebrew", keg, R"(,"upgrade_command":["brew","upgrade","velmor"])"},
      {native, "node", native,
       fmt::format(R"(,"manager_home":"{}","upgrade_command":["npx","@brastwick/velmor","upgrade","--home","{}"])",
                   managerHome, managerHome)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome got = env.Run({"status", "--json"}, {.program = c.program});
    EXPECT_EQ(got.status, 0) << got.err;
    // The whole output is compared, so the order of members and the final newline count as well.
    // The newline is a separate literal because a raw string would keep the backslash.
    EXPECT_EQ(got.out, fmt::format(R"({{"installation":{{"manager":"{}","executable":"{}"{}}},"version":"{}"}})"
                                   "\n",
                                   c.manager, c.executable, c.extra, velmor::build::kVersion));
    EXPECT_EQ(got.err, "");
  }

  Outcome text = env.Run({"status"}, {.program = direct});
  EXPECT_EQ(text.out,
            fmt::format("Velmor {}\nInstallation: direct\nExecutable: {}\n", velmor::build::kVersion, direct));
}

TEST(UpdateCommandsTest, HomebrewUpgradesThroughBrew) {
  CommandEnv env;
  const std::string keg = env / "brew/Cellar/velmor/2026.11.20.1/bin/velmor";
  CopyVelmor(keg);
  fs::create_directories(env / "brew/bin");
  fs::create_symlink(keg, env / "brew/bin/velmor");
  Script(env / "stubs/brew", "#!/bin/sh\necho \"brew $*\"\n[ \"$1\" = outdated ] && exit 0\nexit 0\n");
  // The stub directory comes first in PATH, so a search for brew finds the stub before any real
  // one.
  const RunOptions opts{.program = env / "brew/bin/velmor",
                        .env = {{"PATH", env / "stubs" + ":/usr/bin:/bin"}}};

  Outcome check = env.Run({"upgrade", "--check", "--json"}, opts);
  EXPECT_EQ(check.status, 0) << check.err;
  // The stub echoes its arguments, so this shows the exact brew call and that nothing was added to
  // it. The caller's --json turns into brew's --json=v2.
  EXPECT_EQ(check.out, "brew outdated velmor --json=v2\n");
  Outcome upgrade = env.Run({"upgrade", "--json"}, opts);
  EXPECT_EQ(upgrade.status, 0) << upgrade.err;
  // Here --json is accepted but not handed on to brew.
  EXPECT_EQ(upgrade.out, "brew upgrade velmor\n");

  // brew's failure is the command's.
  Script(env / "stubs/brew", "#!/bin/sh\necho broken >&2\nexit 4\n");
  Outcome failed = env.Run({"upgrade"}, opts);
  // brew exits with 4, yet the command reports its own status 1; only brew's message is passed
  // through.
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("broken\n"), std::string::npos) << failed.err;
}

TEST(UpdateCommandsTest, NodeManagerUpgradesThroughItsOwnScript) {
  const char* node = "/usr/bin/node";
  // The manager script below is run by a real node, so without one the whole test is skipped, the
  // development twin included.
  if (::access(node, X_OK) != 0) GTEST_SKIP() << "node is not installed";
  CommandEnv env;
  const std::string managerHome = env / "manager";
  const std::string native = env / "native/velmor";
  CopyVelmor(native);
  const std::string runtime = env / "manager/lib/velmor.js";
  // slice(2) drops the node binary and the script path, leaving the arguments the manager was
  // given, which the script prints on one line after "node-manager".
  Script(runtime, "console.log(['node-manager', ...process.argv.slice(2)].join(' '));\n");
  velmor::testing::WriteFile(
      managerHome + "/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"runtime":"{}","installer":"npm","cliVersion":"1.4.0"}})",
                  native, FileSHA256(native), runtime));
  const RunOptions opts{.program = native, .env = {{"VELMOR_HOME", managerHome}}};

  Outcome got = env.Run({"upgrade", "--check", "--json"}, opts);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, fmt::format("node-manager upgrade --home {} --check --json\n", managerHome));

  // The same installation in the development twin of that home.
  fs::rename(managerHome, managerHome + "-dev");
  // The native copy lies outside the renamed directory, so its path and hash still hold.
  // VELMOR_HOME keeps naming the old directory, which is gone, so the state can only come from the
  // one ending in -dev.
  velmor::testing::WriteFile(
      managerHome + "-dev/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"go","cliVersion":"1.4.0"}})", native,
                  FileSHA256(native)));
  got = env.Run({"upgrade"}, opts);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  // This is shorter than the refusal for a direct development copy, which also offers installing a
  // released CLI, so the exact text tells the two apart.
  EXPECT_EQ(got.err, "this is a development build; rebuild it yourself\n");
}

TEST(UpdateCommandsTest, DirectDevelopmentBuildRefusesBeforeAnyRequest) {
  // The first case below depends on this: its refusal is the one for development builds, told by a
  // hyphen in the version.
  ASSERT_TRUE(std::string_view(velmor::build::kVersion).find('-') != std::string_view::npos)
      << "the tests' build carries a pre-release suffix";
  CommandEnv env;
  const ProxyTrap trap;
  const std::string direct = env / "opt/velmor";
  CopyVelmor(direct);
  struct Case {
    std::string program;
    std::string error;
  };
  const std::string release = env / ".local/share/velmor/versions/2026.11.20.1/velmor";
  CopyVelmor(release);
  fs::create_symlink(direct, env / "opt/shortcut");
  const std::vector<Case> cases = {
      {direct, "this is a development build; rebuild it yourself or install a released CLI"},
      {release, "this runtime is pinned by the legacy skill; update that installation instead"},
      {env / "opt/shortcut",
       "cannot determine this versioned or symlinked CLI installation owner; upgrade it with its original installer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome got = env.Run({"upgrade", "--check"}, trap.Options({.program = c.program}));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.error + "\n");
  }
  // Checked once after the loop, this covers all three runs, since a connection from any of them
  // would still be queued.
  EXPECT_FALSE(trap.Reached());
}

TEST(UpdateCommandsTest, SelfUpdateCheckStaysOfflineAndWritesNothing) {
  CommandEnv env;
  const ProxyTrap trap;
  Outcome got = env.Run({"self-update", "--version", "2026.11.20.1", "--check", "--side-by-side"}, trap.Options());
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            fmt::format(R"({{"state":"missing","path":"{}","managed":false,"required_version":"2026.11.20.1"}})"
                        "\n",
                        env / ".local/share/velmor/versions/2026.11.20.1/velmor"));
  // A check of a missing release must not even create the directories it would install into.
  EXPECT_FALSE(fs::exists(env / ".local/share/velmor"));
  EXPECT_FALSE(fs::exists(env / ".local/bin"));

  // Asking for --adopt in place of --side-by-side fails for the same missing release, with nothing
  // on standard output.
  got = env.Run({"self-update", "--version", "2026.11.20.1", "--check", "--adopt"}, trap.Options());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  got = env.Run({"self-update", "--check"}, trap.Options());
  EXPECT_EQ(got.err, "--version must be the stable version pinned by the skill\n");
  EXPECT_FALSE(trap.Reached());
}

// The launcher steps of self-update with real releases answering the
// runtime probe: each started from the descriptor that was verified, all
// offline since every release is installed already.
TEST(UpdateCommandsTest, SelfUpdateMakesAProbedReleaseTheLauncher) {
  CommandEnv env;
  const ProxyTrap trap;
  // The profile's supervisor, which self-update starts from the release,
  // is the built program's.
  const std::string answers = fmt::format(
      "case \" $* \" in *\" watch supervise \"*) exec {} \"$@\";; esac\n"
      "[ \"$1\" = runtime-info ] && echo '{{\"protocol\":1,\"extra\":true}}'\n",
      VELMOR_BIN);
  // The spaces around $* let " watch supervise " match as whole words wherever they stand in the
  // arguments, and exec passes the call on unchanged. The probe's reply carries an additional
  // member, which must not spoil the protocol check.
  velmor::testing::InstallStubRelease(env.Home(), "2026.11.20.1", answers);
  const std::string global = env / ".local/bin/velmor";
  // The launcher, a copy of the release, starts the supervisor too.
  velmor::testing::WriteFile(env / ".local/bin/stub.sh", answers, 0644);

  // An approved checkout pinned to a release that is not installed holds
  // the launcher back.
  const std::string repo = env / "repo";
  // The pin is read from this heading in the checkout. Release .9 is installed nowhere, so it
  // blocks the launcher although the requested .1 is present.
  Script(repo + "/.claude/skills/velmor-review/references/install.md", "## Select CLI release 2026.11.20.9\n");
  // The URL and profile given here must equal those in the JSON written below, and the
  // configuration directory must be the one the program runs with, or the approval would not be
  // found.
  auto consent = velmor::watch::consentPaths(velmor::base::Environment().With("VELMOR_CONFIG_DIR", env.ConfigDir()), "https://x",
                                             "default");
  ASSERT_TRUE(consent);
  fs::create_directories(consent->dir);
  velmor::testing::WriteFile(consent->file,
                             fmt::format(R"({{"api_url":"https://x","profile":"default","directories":["{}"]}})", repo),
                             0600);
  Outcome got = env.Run({"self-update", "--install-launcher", "--version", "2026.11.20.1"}, trap.Options());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, fmt::format("install the pinned release 2026.11.20.9 for {} before migrating the shared launcher\n",
                                 repo));
  EXPECT_FALSE(fs::exists(global));

  // Pinning the checkout to the installed release removes the obstacle; the approval stays as it
  // was.
  Script(repo + "/.claude/skills/velmor-review/references/install.md", "## Select CLI release 2026.11.20.1\n");
  got = env.Run({"self-update", "--side-by-side", "--version", "2026.11.20.1"}, trap.Options());
  ASSERT_EQ(got.status, 0) << got.err;
  // Only the beginning and the end of the reply are compared; the members between them are left
  // open.
  EXPECT_TRUE(got.out.starts_with(R"({"state":"ready",)")) << got.out;
  EXPECT_TRUE(got.out.ends_with(R"("launcher_version":"2026.11.20.1"})"
                                "\n"))
      << got.out;
  // Equal hashes show that the launcher has the content of the installed release.
  EXPECT_EQ(FileSHA256(global), FileSHA256(velmor::testing::ReleasePath(env.Home(), "2026.11.20.1")));

  // A release that speaks another runtime protocol never becomes it.
  velmor::testing::InstallStubRelease(env.Home(), "2026.11.20.2", "echo '{\"protocol\":2}'\n");
  // The release is installed, so the refusal comes from its probe answer, protocol 2 instead of 1,
  // and the message names that release's path.
  got = env.Run({"self-update", "--install-launcher", "--version", "2026.11.20.2"}, trap.Options());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, fmt::format("{} does not support isolated versioned runtimes; update that repository's skill "
                                 "before migrating its hooks\n",
                                 velmor::testing::ReleasePath(env.Home(), "2026.11.20.2")));
  EXPECT_FALSE(trap.Reached());
}

}  // namespace
