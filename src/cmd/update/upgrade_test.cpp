// `upgrade` and `status` in this process, with the executable lookup and
// the manager runner replaced, and direct binaries upgraded from the
// stand-in's signed catalog and release archives.
#include "cmd/update/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "cmd/update/replace_cli.h"
#include "http/http.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "cmd/update/update_fixture.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

namespace fs = std::filesystem;
using update_fixture::Put;

// Returns the permission bits together with the set-id and sticky bits. lstat describes a link
// itself, not its target.
int ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// Gives each test a server of its own, a scratch environment and fresh records of what the command
// did, so that tests can assert on the calls that were not made as well as on those that were.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin::StandIn::Start();
    // A fatal failure here makes the test body be skipped, so the tests can use srv_ without
    // checking it for null.
    ASSERT_TRUE(started) << started.error().message();
    srv_ = std::move(*started);
  }

  // Dependencies for an executable at exe that claims to be the given version. The closures
  // capture the fixture, so they must not outlive the test.
  upgradeDeps Deps(const std::string& exe, const std::string& version) {
    upgradeDeps d;
    d.executable = [exe]() -> base::Result<std::string> { return exe; };
    d.run = [this](const base::Context&, cli::Command&, const std::vector<std::string>& argv) -> base::Status {
      // Records the argv and reports success without starting a process.
      ran_.push_back(argv);
      return base::Ok();
    };
    d.fetchCatalog = [this](const base::Context& ctx) {
      // Counted before the fetch is tried, so a fetch that fails is counted too.
      ++catalog_fetches_;
      http::Client client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)});
      return managed::FetchCatalog(ctx, client, {standin::DownloadsURL(*srv_), standin::CatalogKey(*srv_)});
    };
    d.download.base_url = standin::DownloadsURL(*srv_);
    // The platform is fixed, so the archive asked for does not depend on the machine running the
    // tests.
    d.download.os = "linux";
    d.download.arch = "amd64";
    d.version = version;
    return d;
  }

  // Runs one command line against a newly built root. The flags live in the command, so a
  // `--check` from one run cannot carry over into the next. Any name other than `status` builds
  // the upgrade command.
  testing::Outcome Run(const std::string& command, upgradeDeps deps, std::vector<std::string> args = {}) {
    auto root = std::make_unique<cli::Command>("velmor");
    root->AddCommand(command == "status" ? newStatusCommandWith(env_.Env(), std::move(deps))
                                         : newUpgradeCommandWith(env_.Env(), std::move(deps)));
    args.insert(args.begin(), command);
    return testing::ExecuteRoot(*root, args, env_);
  }

  // Requests for release manifests and archives.
  size_t ReleaseRequests() const {
    // The catalog request is not under this prefix, so a count of zero still allows the catalog to
    // have been fetched.
    size_t n = 0;
    for (const auto& r : srv_->Requests()) n += r.Path.starts_with("/cli/releases/") ? 1 : 0;
    return n;
  }

  testing::CommandEnv env_;
  std::unique_ptr<standin::StandIn> srv_;
  // One entry for each manager call, holding the full argv.
  std::vector<std::vector<std::string>> ran_;
  int catalog_fetches_ = 0;
};

// Checks the exact argv each manager receives for the flag combinations, and that a failing
// manager's error reaches the user.
TEST_F(UpgradeTest, ManagersUpgradeThroughTheirOwnCommand) {
  // The real file lies in a Cellar directory and is started through the link in brew/bin, so the
  // Homebrew cases also cover resolving the link.
  const std::string keg = env_ / "brew/Cellar/velmor/2026.11.20.1/bin/velmor";
  Put(keg, "keg");
  fs::create_directories(env_ / "brew/bin");
  fs::create_symlink(keg, env_ / "brew/bin/velmor");
  const std::string native = env_ / "native/velmor";
  Put(native, "native");
  const std::string home = env_ / "manager";
  env_.Set("VELMOR_HOME", home);
  // The record names the binary by path and by the digest of its content. The digest has to be
  // that of "native" as written above, since a differing file is an error instead of a Node
  // installation.
  Put(home + "/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"go","cliVersion":"1.4.0-beta.2"}})", native,
                  base::Sha256Hex("native")),
      0600);

  struct Case {
    std::string exe;
    std::vector<std::string> flags;
    std::vector<std::string> ran;
  };
  // The second case shows that `--json` alone leaves the brew command unchanged. The last gives
  // its flags in the reverse order and still expects `--check` before `--json`, because runManager
  // appends them in a fixed order.
  const std::vector<Case> cases = {
      {env_ / "brew/bin/velmor", {}, {"brew", "upgrade", "velmor"}},
      {env_ / "brew/bin/velmor", {"--json"}, {"brew", "upgrade", "velmor"}},
      {env_ / "brew/bin/velmor", {"--check"}, {"brew", "outdated", "velmor"}},
      {env_ / "brew/bin/velmor", {"--check", "--json"}, {"brew", "outdated", "velmor", "--json=v2"}},
      {native, {}, {"npx", "@brastwick/velmor@beta", "upgrade", "--home", home}},
      {native, {"--json", "--check"}, {"npx", "@brastwick/velmor@beta", "upgrade", "--home", home, "--check", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " " + ::testing::PrintToString(c.flags));
    ran_.clear();
    // A development version is used on purpose: the stable-version rule belongs to direct binaries
    // and must not stop a manager's upgrade.
    auto got = Run("upgrade", Deps(c.exe, "2026.12.16.1-dev"), c.flags);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(ran_, std::vector<std::vector<std::string>>{c.ran});
  }
  EXPECT_EQ(catalog_fetches_, 0);

  // A failing manager fails the command.
  auto deps = Deps(native, "2026.11.20.1");
  // Replaces the recording runner, so this run leaves ran_ as the loop left it.
  deps.run = [](const base::Context&, cli::Command&, const std::vector<std::string>&) -> base::Status {
    return base::Fail("exit status 3");
  };
  EXPECT_EQ(Run("upgrade", std::move(deps)).err, "exit status 3\n");
}

TEST_F(UpgradeTest, InstallationsNoUpgradeMayTouchAreRefused) {
  const std::string plain = env_ / "bin/velmor";
  Put(plain, "plain");
  // A link that leads to no Cellar directory has no known owner, which is the unrecognized case
  // below.
  fs::create_symlink(plain, env_ / "bin/shortcut");
  const std::string release = env_ / ".local/share/velmor/versions/2026.11.20.1/velmor";
  Put(release, "release");
  Put(env_ / "dev/velmor", "dev");
  // The environment names `mgr` while the record is put into `mgr-dev` beside it, so the lookup
  // has to find the development home from the ordinary one.
  env_.Set("VELMOR_HOME", env_ / "mgr");
  Put(env_ / "mgr-dev/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"go","cliVersion":"1.4.0"}})",
                  env_ / "dev/velmor", base::Sha256Hex("dev")),
      0600);

  struct Case {
    std::string exe;
    std::string version;
    std::string error;
  };
  // The two development refusals come from different places. For dev/velmor the version is stable
  // and the text is the installation's own refusal; for the plain binary the running version
  // itself is rejected by upgradeDirect.
  const std::vector<Case> cases = {
      {env_ / "bin/shortcut", "2026.11.20.1",
       "cannot determine this versioned or symlinked CLI installation owner; upgrade it with its original installer"},
      {release, "2026.11.20.1", "this runtime is pinned by the legacy skill; update that installation instead"},
      {env_ / "dev/velmor", "2026.11.20.1", "this is a development build; rebuild it yourself"},
      {plain, "2026.12.16.1-dev", "this is a development build; rebuild it yourself or install a released CLI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto got = Run("upgrade", Deps(c.exe, c.version));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.error + "\n");
  }
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(catalog_fetches_, 0);
  // Wider than the catalog counter: no request of any kind may reach the server before a refusal.
  EXPECT_TRUE(srv_->Requests().empty());
  EXPECT_EQ(testing::ReadFile(plain), "plain");
}

// Shows that status reports installations which upgrade would refuse, and succeeds in doing so.
TEST_F(UpgradeTest, StatusTellsEveryKindAndKeepsTheRefusalToItself) {
  const std::string plain = env_ / "bin/velmor";
  Put(plain, "plain");
  // The development version that makes upgrade fail for this same direct binary is simply printed
  // here.
  auto got = Run("status", Deps(plain, "2026.12.16.1-dev"));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, fmt::format("Velmor 2026.12.16.1-dev\nInstallation: direct\nExecutable: {}\n", plain));

  Put(env_ / "mgr-dev/state.json",
      fmt::format(R"({{"native":{{"path":"{}","sha256":"{}"}},"installer":"go","cliVersion":"1.4.0"}})", plain,
                  base::Sha256Hex("plain")),
      0600);
  env_.Set("VELMOR_HOME", env_ / "mgr");
  // The same file is now reported as Node-managed, because a record with its path and digest
  // exists.
  got = Run("status", Deps(plain, "2026.11.20.1"), {"--json"});
  EXPECT_EQ(got.status, 0) << got.err;
  // The installation has a home but no upgrade command, so `upgrade_command` is absent, and the
  // refusal is not mentioned.
  EXPECT_EQ(got.out, fmt::format(R"({{"installation":{{"manager":"node","executable":"{}","manager_home":"{}"}},)"
                                 R"("version":"2026.11.20.1"}})"
                                 "\n",
                                 plain, env_ / "mgr-dev"));

  // A binary that differs from what its installer recorded is an error
  // for status too.
  Put(plain, "edited");
  got = Run("status", Deps(plain, "2026.11.20.1"));
  EXPECT_EQ(got.err, "Node-managed CLI differs from its recorded checksum\n");
}

TEST_F(UpgradeTest, DirectBinaryFollowsTheSignedCatalog) {
  const std::string exe = env_ / "opt/velmor";
  // The unusual mode 0751 makes the later check meaningful: a replacement written with a default
  // such as 0755 would be noticed.
  Put(exe, "old build", 0751);
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  // The withdrawn release has the highest version, so choosing by version alone would pick
  // 2026.11.20.3 instead of 2026.11.20.2.
  standin::PublishRelease(*srv_, "2026.11.20.3", "withdrawn three", {.withdrawn = true});

  auto got = Run("upgrade", Deps(exe, "2026.11.20.1"), {"--check", "--json"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            R"({"current_version":"2026.11.20.1","latest_version":"2026.11.20.2","manager":"direct",)"
            R"("state":"update_available"})"
            "\n");
  // A check needs nothing beyond the catalog: neither manifest nor archive is requested.
  EXPECT_EQ(ReleaseRequests(), 0u);
  EXPECT_EQ(testing::ReadFile(exe), "old build");

  got = Run("upgrade", Deps(exe, "2026.11.20.1"));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Velmor updated: 2026.11.20.1 \u2192 2026.11.20.2\n");
  EXPECT_EQ(testing::ReadFile(exe), "release two");
  EXPECT_EQ(ModeOf(exe), 0751);
  std::vector<std::string> names;
  // Listing the whole directory catches a leftover under whatever name a temporary file might
  // have.
  for (const auto& e : fs::directory_iterator(env_ / "opt")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velmor"}) << "no temporary file left";

  // Forget the download of the previous run, so that the count below covers the last run alone.
  srv_->ClearRequests();
  // Running and latest version are equal, so even without `--check` nothing is downloaded and the
  // state is `current`.
  got = Run("upgrade", Deps(exe, "2026.11.20.2"), {"--json"});
  EXPECT_EQ(got.out,
            R"({"current_version":"2026.11.20.2","latest_version":"2026.11.20.2","manager":"direct",)"
            R"("state":"current"})"
            "\n");
  EXPECT_EQ(ReleaseRequests(), 0u);
}

TEST_F(UpgradeTest, ADownloadThatFailsItsChecksLeavesTheBinary) {
  const std::string exe = env_ / "opt/velmor";
  Put(exe, "old build");
  // The catalog is validly signed but carries a digest that does not fit the manifest, so the
  // failure comes after the release was chosen and before the binary is touched.
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two", {.catalog_digest_wrong = true});
  auto got = Run("upgrade", Deps(exe, "2026.11.20.1"));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "release manifest does not match signed catalog\n");
  EXPECT_EQ(testing::ReadFile(exe), "old build");

  // A catalog signed by another key is no catalog at all.
  standin::SetCatalogFault(*srv_, standin::CatalogFault::kBadSignature);
  // Even a mere check fails, since no version from an unverified catalog may be reported.
  got = Run("upgrade", Deps(exe, "2026.11.20.1"), {"--check"});
  EXPECT_EQ(got.err, "release catalog signature mismatch\n");
}

// The global command a self-update installed keeps a record that matches
// it, so that self-update still owns it afterwards; one without a valid
// record is replaced and stays unmanaged.
TEST_F(UpgradeTest, ManagedGlobalCommandGetsTheMatchingRecord) {
  // This is the path isManagedGlobalCommand compares with, so the record beside it decides which
  // way the binary is replaced.
  const std::string global = env_ / ".local/bin/velmor";
  standin::PublishRelease(*srv_, "2026.11.20.2", "release two");
  // Used apart from the command, to read back how self-update judges the installation afterwards.
  selfupdate::Updater updater{.home = env_.Home()};

  Put(global, "release one");
  // Path, version and digest all describe the file just written, which makes the first upgrade
  // take the managed way through Apply.
  Put(env_ / ".local/share/velmor/installation.json",
      fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}","version":"2026.11.20.1","sha256":"{}"}})",
                  global, base::Sha256Hex("release one")),
      0600);
  auto got = Run("upgrade", Deps(global, "2026.11.20.1"));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(testing::ReadFile(global), "release two");
  auto st = updater.Check("2026.11.20.2");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, selfupdate::kReady);
  // The version comes from the record, so this shows that it was rewritten along with the binary.
  EXPECT_EQ(st->version, "2026.11.20.2");

  // Without the record the same path counts as unmanaged, and the second upgrade goes through
  // replaceCLI.
  fs::remove(env_ / ".local/share/velmor/installation.json");
  Put(global, "someone's build");
  got = Run("upgrade", Deps(global, "2026.11.20.1"));
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(testing::ReadFile(global), "release two");
  st = updater.Check("2026.11.20.2");
  ASSERT_TRUE(st) << st.error().message();
  // The binary was replaced but no record was created for it, so self-update does not take over a
  // file it did not install.
  EXPECT_EQ(st->state, selfupdate::kUnmanaged);
}

TEST(ReplaceCLITest, AnExecutableReplacedMeanwhileIsLeftAsTheOtherMadeIt) {
  testing::TempDir dir;
  const std::string exe = dir / "velmor";
  testing::WriteFile(exe, "old", 0755);
  struct stat old {};
  // The state the upgrade would have seen before its download.
  ASSERT_EQ(::lstat(exe.c_str(), &old), 0);
  testing::WriteFile(dir / "theirs", "theirs", 0755);
  // The rename puts a different file at the same path, as another installer finishing in the
  // meantime would.
  fs::rename(dir / "theirs", exe);

  auto st = replaceCLI(exe, "ours", old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "CLI changed during upgrade");
  EXPECT_EQ(testing::ReadFile(exe), "theirs");
  // The single entry is the other's binary; no temporary file of the refused replacement remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  fs::create_symlink(exe, dir / "link");
  struct stat link {};
  // The stat describes the link itself and is up to date, so the refusal is due to the file type
  // and not to a change.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link), 0);
  st = replaceCLI(dir / "link", "ours", link);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "CLI destination is not a regular file");
}

TEST(LatestReleaseTest, NewestSupportedAndNotWithdrawn) {
  auto release = [](std::string v, int64_t protocol, bool withdrawn, std::string digest = "") {
    return managed::Release{.version = std::move(v), .manifest_sha256 = std::move(digest), .protocol = protocol,
                            .withdrawn = withdrawn};
  };
  managed::Catalog catalog;
  // An empty catalog gives a null pointer, which the caller has to test before use.
  EXPECT_EQ(latestSupportedRelease(catalog), nullptr);
  // Versions compare by number: as text, 2026.11.20.9 would sort after 2026.11.20.10. The scan
  // moves from "a" to "first", stays there at the equal "second", and skips the last two for being
  // withdrawn and for speaking protocol 3, though both are newer.
  catalog.releases = {release("2026.11.20.9", 2, false, "a"), release("2026.11.20.10", 2, false, "first"),
                      release("2026.11.20.10", 2, false, "second"), release("2026.11.21.1", 2, true),
                      release("2026.12.1.1", 3, false)};
  const managed::Release* got = latestSupportedRelease(catalog);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->version, "2026.11.20.10");
  // The two equal versions can be told apart only by digest.
  EXPECT_EQ(got->manifest_sha256, "first");
}

}  // namespace
}  // namespace velmor::cmd
