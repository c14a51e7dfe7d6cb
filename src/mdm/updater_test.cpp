// The updater in-process against the stand-in's downloads endpoint, with a
// runtime directory and system root of its own that root owns, packages
// made by GNU tar and gzip and signed by `openssl pkeyutl`.
#include "mdm/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/process.h"
#include "mdm/package.h"
#include "publock/publock.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/root.h"
#include "support/tempdir.h"

namespace velmor::mdm {
namespace updater_test {
namespace {

constexpr std::string_view kInstalled = "2026.11.20.1";

// Gives the script's standard output. A failure marks the test as failed but does not stop it: the
// caller goes on with an empty string. With -e the first failing command ends the script, though
// in a pipeline only the last command's status counts.
std::string shell(const std::string& script) {
  base::Command cmd{.argv = {"/bin/sh", "-ec", script}, .env = {"PATH=/usr/bin:/bin", "LC_ALL=C"}};
  auto res = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(res) << script << ": " << (res ? "" : res.error().message());
  return res ? res->stdout_data : std::string();
}

// Quotes a path for the shell without escaping, so s must not contain a single quote itself.
std::string shq(const std::string& s) { return "'" + s + "'"; }

// A minimal runtime: a shell script that ignores its arguments and prints one JSON line. fmt turns
// the doubled braces into single ones, so 2026.11.22 prints {"version":"2026.11.22"}. The version
// lands in the format string of the shell's printf and must hold no percent sign or quote.
std::string runtimeScript(std::string_view version) {
  return fmt::format("#!/bin/sh\nprintf '{{\"version\":\"{}\"}}\\n'\n", version);
}

// How the package's members are laid out.
enum class Layout { kRuntime, kLink, kParent, kSecondMember, kEmpty };

// A deployed device: runtime directory with the bootstrap runtime and the
// installer identity, preferences under its own system root, and the
// stand-in serving its channels.
struct Device {
  // Declared first because the key paths below are built from it; being destroyed last, it also
  // outlives the server.
  testing::TempDir tmp;
  SystemLayer layer;
  std::string key = tmp / "key.pem";
  // Signs packages that must be refused: its public half is never written to installer-identity.
  std::string other_key = tmp / "other.pem";
  std::unique_ptr<standin::StandIn> srv;
  ChannelSource channel_override;

  explicit Device(std::string_view update_channel = "beta") {
    layer.runtime_dir = tmp / "Library/VelmorMDM";
    layer.system_root = tmp / "root";
    // mkdir -m applies to the named directories only; parents made by -p follow the umask, 0775
    // for example under umask 0002. The chmod gives those parents 0755 too, since the path checks
    // refuse group-writable paths, as the tests below show for a file and a directory.
    shell(fmt::format("mkdir -p -m 0755 {0} {1}/etc/velmor-mdm && chmod 0755 {2} {2}/Library {1} {1}/etc",
                      shq(layer.runtime_dir), shq(layer.system_root), shq(tmp.path())));
    SetChannel(update_channel);
    testing::WriteFile(layer.RuntimePath("bootstrap-velmor"), runtimeScript(kInstalled), 0755);
    shell(fmt::format("openssl genpkey -algorithm ed25519 -out {} && openssl genpkey -algorithm ed25519 -out {}",
                      shq(key), shq(other_key)));
    // The DER form of an Ed25519 public key is a 12-byte header followed by the 32 raw key bytes,
    // so tail cuts out just the key. base64 -w0 adds no line break, as the identity file holds the
    // key on one line.
    std::string pub = shell(fmt::format("openssl pkey -in {} -pubout -outform DER | tail -c 32 | base64 -w0", shq(key)));
    testing::WriteFile(layer.RuntimePath("installer-identity"), "ed25519:" + pub + "\n", 0644);
    srv = standin::StandIn::Start().value();
  }

  // An empty channel writes preferences without an UpdateChannel, which DeviceChannel reads as
  // beta.
  void SetChannel(std::string_view update_channel) {
    std::string doc = update_channel.empty() ? "{\"ApiURL\":\"https://x\"}"
                                             : fmt::format("{{\"UpdateChannel\":\"{}\"}}", update_channel);
    testing::WriteFile(layer.PreferencesPath(), doc, 0644);
  }

  // Builds a gzipped tar whose runtime reports runtime_version and returns its bytes. The
  // directory name carries version and layout, so different packages of one device do not mix
  // their files. extra and members go into the command unquoted because they must split into
  // several words.
  std::string Package(std::string_view runtime_version, Layout layout = Layout::kRuntime) {
    std::string dir = tmp / fmt::format("pkg-{}-{}", runtime_version, static_cast<int>(layout));
    std::string out = dir + ".tar.gz";
    std::filesystem::create_directories(dir);
    testing::WriteFile(dir + "/velmor", runtimeScript(runtime_version), 0755);
    std::string members = "velmor";
    std::string extra;
    switch (layout) {
      case Layout::kRuntime: break;
      case Layout::kLink:
        // tar stores a symbolic link as a link, and only velmor is named as a member, so the
        // archive holds a link with no runtime behind it.
        shell(fmt::format("cd {} && mv velmor real && ln -s real velmor", shq(dir)));
        break;
      // The transform renames the member to ../velmor, and -P stops GNU tar from stripping the
      // leading ../ again.
      case Layout::kParent: extra = "-P --transform='s,^velmor$,../velmor,'"; break;
      case Layout::kSecondMember:
        testing::WriteFile(dir + "/README", "second\n", 0644);
        members = "velmor README";
        break;
      case Layout::kEmpty: testing::WriteFile(dir + "/velmor", "", 0755); break;
    }
    shell(fmt::format("tar -C {} {} -cf - {} | gzip -n > {}", shq(dir), extra, members, shq(out)));
    return testing::ReadFile(out);
  }

  // Signs a message made of version and the package's SHA-256, not the package itself. version is
  // independent of what the runtime reports, which lets a test sign for one that does not fit.
  // -rawin hands Ed25519 the whole message, which it hashes itself, instead of a digest.
  std::string Sign(std::string_view version, const std::string& package, const std::string& with_key) {
    std::string msg = tmp / "message";
    testing::WriteFile(msg, PackageSignedMessage(version, base::Sha256Hex(package)));
    return shell(fmt::format("openssl pkeyutl -sign -rawin -inkey {} -in {} | base64 -w0", shq(with_key), shq(msg)));
  }

  // Publishes a correctly signed package of version on channel.
  standin::PublishedMDMPackage Publish(std::string channel, std::string version,
                                       const standin::MDMPackageFaults& faults = {}) {
    std::string pkg = Package(version);
    auto p = standin::PublishMDMPackage(*srv, version, pkg, Sign(version, pkg, key), faults);
    standin::SetMDMChannel(*srv, std::move(channel), version);
    return p;
  }

  Updater MakeUpdater() {
    Updater u;
    u.layer = layer;
    u.base_url = standin::DownloadsURL(*srv);
    u.client = std::make_shared<const http::Client>(NewUpdaterClient());
    u.check_path = CheckSystemPath;
    u.run = RunSystemCommand;
    u.channel = channel_override ? channel_override : [l = layer](const base::Context& c) {
      return DeviceChannel(c, CheckSystemPath, l);
    };
    return u;
  }

  // Makes a new updater for each call, so a second update in a test can learn about the first only
  // from what is on disk.
  base::Result<std::string> Update(std::string_view requested = "") {
    return MakeUpdater().Update(base::Context::Background(), requested);
  }

  std::string Installed() {
    std::string p = layer.RuntimePath("velmor");
    return std::filesystem::exists(p) ? testing::ReadFile(p) : std::string("<absent>");
  }

  // Nothing staged or downloaded stays behind.
  void ExpectClean() {
    EXPECT_FALSE(std::filesystem::exists(layer.RuntimePath("incoming/velmor")));
    for (const auto& e : std::filesystem::directory_iterator(layer.runtime_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with("download-")) << e.path();
  }
};

class MDMUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { VELMOR_NEED_ROOT(); }
};

TEST_F(MDMUpdaterTest, InstallsASignedPackageAsRootsExecutableAndThenIsCurrent) {
  Device d;
  d.Publish("beta", "2026.11.21.1-beta.2");
  auto got = d.Update();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Installed managed Velmor 2026.11.21.1-beta.2 from the beta channel.");
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link in place of the runtime would fail the
  // S_ISREG check.
  ASSERT_EQ(::lstat(d.layer.RuntimePath("velmor").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(d.Installed(), runtimeScript("2026.11.21.1-beta.2"));
  d.ExpectClean();

  // The installed runtime now reports the version the feed names. Neither precedes the other, so
  // the update ends with a message and no installation.
  got = d.Update();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Managed Velmor is already current at 2026.11.21.1-beta.2.");
}

// The packaged layout: the hook runtime the managed agent settings run is
// the runtime an update swaps in, from before the first update on.
TEST_F(MDMUpdaterTest, ThePackagedHookRuntimeRunsWhatTheUpdaterInstalled) {
  Device d;
  const std::string layout = shq(VELMOR_MDM_LAYOUT_SCRIPT) + " " + shq(d.tmp.path());
  const std::string hook = d.tmp / "usr/local/libexec/velmor-mdm/velmor";
  auto version = [](std::string_view v) { return fmt::format("{{\"version\":\"{}\"}}\n", v); };
  shell(layout);
  EXPECT_EQ(shell(shq(hook)), version(kInstalled));
  // The link is relative: four steps up from usr/local/libexec/velmor-mdm reach the root of the
  // layout, here the temporary directory, so it resolves the same way under any root.
  EXPECT_EQ(std::filesystem::read_symlink(hook), "../../../../Library/VelmorMDM/velmor");
  struct stat st {};
  ASSERT_EQ(::stat((d.tmp / "usr/local/libexec/velmor-mdm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);

  d.Publish("beta", "2026.11.21.1-beta.2");
  auto got = d.Update();
  ASSERT_TRUE(got) << got.error().message();
  // The link names a path and not a file, so the rename over velmor is enough for the hook to run
  // the new version; the link itself is not touched.
  EXPECT_EQ(shell(shq(hook)), version("2026.11.21.1-beta.2"));
  // Laid out again, it keeps the updated runtime.
  shell(layout);
  EXPECT_EQ(shell(shq(hook)), version("2026.11.21.1-beta.2"));
}

// A kill, an OOM or a power cut skips the removal on the way out; the next
// attempt clears what the killed one left once it holds the update lock,
// whatever the attempt then finds, and touches nothing else.
TEST_F(MDMUpdaterTest, AnAttemptRemovesTheDownloadsOfKilledAttempts) {
  Device d;
  const std::string dir = d.layer.runtime_dir;
  const std::string elsewhere = d.tmp / "elsewhere";
  // The two stale directories have a six-character suffix; one holds a file, the other a nested
  // directory, so the removal has to be recursive. The entries to keep each differ in something:
  // download-link12 is a link, download-file1 a plain file, and download-longer-name has a longer
  // suffix.
  shell(fmt::format("cd {0} && mkdir -m 0700 download-Ab12Cd download-Zz99yY download-Zz99yY/sealed && "
                    "head -c 100000 /dev/zero > download-Ab12Cd/velmor.pkg && chmod 0500 download-Zz99yY/sealed && "
                    "mkdir {1} && touch {1}/kept && ln -s {1} download-link12 && touch download-file1 && "
                    "mkdir download-longer-name",
                    shq(dir), shq(elsewhere)));
  const std::vector<std::string> stale = {"download-Ab12Cd", "download-Zz99yY"};
  const std::vector<std::string> kept = {"download-link12", "download-file1", "download-longer-name",
                                         "bootstrap-velmor", "installer-identity"};

  {
    // While another attempt holds the lock its download is in use.
    auto held = publock::TryAcquire(dir, "mdm-update");
    ASSERT_TRUE(held) << held.error().message();
    auto busy = d.Update();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "another managed Velmor update is running");
    for (const std::string& name : stale) EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  }

  // The lock was released with the end of the block. No feed is published, so this attempt finds
  // no package, yet the stale directories must be gone: clearing them does not depend on the
  // outcome.
  auto got = d.Update();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "The beta channel has no managed Velmor package. The current runtime was kept.");
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::symlink_status(dir + "/" + name).type() !=
                                                   std::filesystem::file_type::not_found) << name;
  // The file behind the link is still there, so the clean-up did not follow the link out of the
  // runtime directory.
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/kept"));
  EXPECT_EQ(d.Installed(), "<absent>");
}

TEST_F(MDMUpdaterTest, MessagesThatChangeNothing) {
  struct Case {
    const char* name;
    std::string device_channel;
    std::string requested;
    std::function<void(Device&)> arrange;
    std::string want;
  };
  // Outcomes that succeed with a message and install nothing. In the downgrade case the day and
  // build are equal and the beta suffix decides: 2026.11.20.1-beta.9 sorts before the release
  // 2026.11.20.1.
  const std::vector<Case> cases = {
      {"no feed", "stable", "", [](Device&) {},
       "The stable channel has no managed Velmor package. The current runtime was kept."},
      {"feed without package", "", "", [](Device& d) { standin::SetMDMChannel(*d.srv, "beta", std::nullopt); },
       "The beta channel has no managed Velmor package. The current runtime was kept."},
      {"manual", "manual", "", [](Device& d) { d.Publish("beta", "2026.11.21-beta.1"); },
       "Managed Velmor updates are in manual mode."},
      {"downgrade", "beta", "",
       [](Device& d) { d.Publish("beta", "2026.11.20.1-beta.9"); },
       "Managed Velmor is at 2026.11.20.1. The beta package 2026.11.20.1-beta.9 would downgrade it."},
      {"velmor without execute permission", "stable", "",
       [](Device& d) {
         // Not executable: the bootstrap's version is the one compared.
         testing::WriteFile(d.layer.RuntimePath("velmor"), runtimeScript("2026.11.25"), 0644);
         // Equal to the bootstrap's version. If the 2026.11.25 of the non-executable file were
         // compared instead, the message would speak of a downgrade.
         d.Publish("stable", std::string(kInstalled));
       },
       "Managed Velmor is already current at 2026.11.20.1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(c.device_channel);
    c.arrange(d);
    // Read after arrange, because one case writes a velmor file of its own; the comparison below
    // then works for a present and an absent runtime.
    std::string before = d.Installed();
    auto got = d.Update(c.requested);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(d.Installed(), before);
  }
}

TEST_F(MDMUpdaterTest, ManualModeTakesTheRequestedChannelAndOtherModesRefuseIt) {
  Device manual("manual");
  manual.Publish("stable", "2026.11.22");
  auto got = manual.Update("stable");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "Installed managed Velmor 2026.11.22 from the stable channel.");

  Device stable("stable");
  got = stable.Update("beta");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "--channel is only available when UpdateChannel is manual");
  EXPECT_FALSE(IsRetry(got.error()));

  Device unknown("nightly");
  got = unknown.Update();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "UpdateChannel must be stable, beta, or manual");
}

TEST_F(MDMUpdaterTest, RefusalsLeaveTheRuntimeUntouched) {
  const std::string untrusted = "managed package does not have the expected trusted Velmor Installer signature";
  struct Case {
    const char* name;
    std::function<void(Device&)> arrange;
    std::string want;
    // Whether IsRetry must hold for the error. Below, the 404, 408, 429 and 503 answers are
    // transient, while a redirect, an oversized download, a malformed document and a bad package
    // are final.
    bool transient;
  };
  auto publishWith = [](Device& d, const std::string& version, const std::string& pkg, const std::string& sig) {
    standin::PublishMDMPackage(*d.srv, version, pkg, sig);
    standin::SetMDMChannel(*d.srv, "beta", version);
  };
  // Later than the bootstrap's 2026.11.20.1, so no case is stopped as current or as a downgrade
  // before it reaches the check it is for.
  const std::string v = "2026.11.21-beta.1";
  const std::vector<Case> cases = {
      {"signed by another key",
       [&](Device& d) {
         std::string pkg = d.Package(v);
         publishWith(d, v, pkg, d.Sign(v, pkg, d.other_key));
       },
       untrusted, false},
      {"one byte changed after signing",
       [&](Device& d) {
         std::string pkg = d.Package(v);
         std::string sig = d.Sign(v, pkg, d.key);
         // Flips the lowest bit of the middle byte. The changed bytes are the ones published, and
         // the expected refusal comes from the signature, not from a checksum.
         pkg[pkg.size() / 2] = static_cast<char>(pkg[pkg.size() / 2] ^ 1);
         publishWith(d, v, pkg, sig);
       },
       untrusted, false},
      {"signed for another version",
       [&](Device& d) {
         // The key and the package are right; only the version in the signed message differs,
         // which shows that a signature is tied to one release.
         std::string pkg = d.Package(v);
         publishWith(d, v, pkg, d.Sign("2026.11.21-beta.2", pkg, d.key));
       },
       untrusted, false},
      {"no signature", [&](Device& d) { d.Publish("beta", v, {.signature_missing = true}); }, untrusted, false},
      {"malformed identity",
       [&](Device& d) {
         testing::WriteFile(d.layer.RuntimePath("installer-identity"), "Developer ID Installer: X (ABCDEFGHIJ)\n", 0644);
         d.Publish("beta", v);
       },
       untrusted, false},
      {"no identity",
       [&](Device& d) {
         std::filesystem::remove(d.layer.RuntimePath("installer-identity"));
         d.Publish("beta", v);
       },
       untrusted, false},
      {"identity writable by its group",
       [&](Device& d) {
         ::chmod(d.layer.RuntimePath("installer-identity").c_str(), 0664);
         d.Publish("beta", v);
       },
       "unsafe managed Velmor path: <installer-identity>", false},
      {"runtime member is a link",
       [&](Device& d) {
         // This package and those of the next four cases are signed with the right key, so the
         // refusal has to come from the package's content.
         std::string pkg = d.Package(v, Layout::kLink);
         publishWith(d, v, pkg, d.Sign(v, pkg, d.key));
       },
       "managed package installation failed: package member \"velmor\" is not the runtime", false},
      {"runtime member named ../velmor",
       [&](Device& d) {
         std::string pkg = d.Package(v, Layout::kParent);
         publishWith(d, v, pkg, d.Sign(v, pkg, d.key));
       },
       "managed package installation failed: package member \"../velmor\" is not the runtime", false},
      {"a second member",
       [&](Device& d) {
         std::string pkg = d.Package(v, Layout::kSecondMember);
         publishWith(d, v, pkg, d.Sign(v, pkg, d.key));
       },
       "managed package installation failed: package holds more than the runtime", false},
      {"an empty runtime",
       [&](Device& d) {
         std::string pkg = d.Package(v, Layout::kEmpty);
         publishWith(d, v, pkg, d.Sign(v, pkg, d.key));
       },
       "managed package installation failed: package runtime is empty", false},
      {"staged runtime reports another version",
       [&](Device& d) {
         // The signed version is v, but the packed runtime reports 2026.11.23, which shows only
         // when the staged runtime is run.
         std::string pkg = d.Package("2026.11.23");
         publishWith(d, v, pkg, d.Sign(v, pkg, d.key));
       },
       "installed managed runtime did not report the expected version", false},
      {"manifest of 4097 bytes", [&](Device& d) { d.Publish("beta", v, {.manifest_oversized = true}); },
       "download managed checksum manifest: managed download exceeds size limit", false},
      {"package of 64 MiB and one byte", [&](Device& d) { d.Publish("beta", v, {.package_oversized = true}); },
       "download managed package: managed download exceeds size limit", false},
      {"manifest not found",
       [&](Device& d) {
         d.Publish("beta", v);
         d.srv->ScriptOrigin("GET", "/cli/releases/" + v + "/mdm-release.json", {standin::Reply::Status(404)});
       },
       "download managed checksum manifest: download not found", true},
      {"feed answering 503",
       [&](Device& d) { d.srv->ScriptOrigin("GET", "/cli/beta.json", {standin::Reply::Status(503)}); },
       "read beta channel: download returned HTTP 503", true},
      {"feed answering 429",
       [&](Device& d) { d.srv->ScriptOrigin("GET", "/cli/beta.json", {standin::Reply::Status(429)}); },
       "read beta channel: download returned HTTP 429", true},
      {"package answering 408",
       [&](Device& d) {
         d.Publish("beta", v);
         d.srv->ScriptOrigin("GET", "/cli/releases/" + v + "/Velmor-MDM-" + v + ".pkg", {standin::Reply::Status(408)});
       },
       "download managed package: download returned HTTP 408", true},
      {"feed redirected",
       [&](Device& d) { d.srv->ScriptOrigin("GET", "/cli/beta.json", {standin::Reply::Redirect("/cli/stable.json")}); },
       "read beta channel: download returned HTTP 302", false},
      {"feed schema 2",
       [&](Device& d) { standin::SetMDMChannelDocument(*d.srv, "beta", R"({"schema_version":2})"); },
       "invalid managed Velmor channel feed", false},
      {"beta feed naming a release",
       [&](Device& d) { d.Publish("beta", "2026.11.21.1"); }, "invalid managed package pointer", false},
      {"manifest digest not the feed's",
       [&](Device& d) {
         // Publish set a matching feed, which the next line replaces: 64 times 'a' has the form of
         // a SHA-256 digest but is not the manifest's.
         d.Publish("beta", v);
         standin::SetMDMChannelDocument(*d.srv, "beta", standin::MDMChannelFeed(v, std::string(64, 'a')));
       },
       "invalid managed package checksum manifest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    c.arrange(d);
    auto got = d.Update();
    ASSERT_FALSE(got) << *got;
    std::string want = c.want;
    // The installer identity's path depends on the device's temporary directory, so the table
    // holds a placeholder that is filled in here.
    if (auto at = want.find("<installer-identity>"); at != std::string::npos)
      want.replace(at, std::string_view("<installer-identity>").size(), d.layer.RuntimePath("installer-identity"));
    EXPECT_EQ(got.error().message(), want);
    EXPECT_EQ(IsRetry(got.error()), c.transient);
    EXPECT_EQ(d.Installed(), "<absent>");
    d.ExpectClean();
  }
}

TEST_F(MDMUpdaterTest, StableFeedNamingABetaIsAnInvalidPointer) {
  Device d("stable");
  // This version also precedes the installed 2026.11.20.1, but the error is the pointer's and not
  // the downgrade message: the feed's version is checked against its channel before versions are
  // compared.
  d.Publish("stable", "2026.11.20.1-beta.2");
  auto got = d.Update();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid managed package pointer");
}

TEST_F(MDMUpdaterTest, ChannelChangedDuringTheDownloadIsTransient) {
  Device d;
  d.Publish("beta", "2026.11.21-beta.1");
  // The first read gives beta and later reads give stable, so the update fails only if it reads
  // the channel again after it began. The lambda refers to this counter, which must live until
  // Update returns.
  int reads = 0;
  d.channel_override = [&](const base::Context&) -> base::Result<std::string> {
    return std::string(++reads == 1 ? "beta" : "stable");
  };
  auto got = d.Update();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "UpdateChannel changed while downloading the managed package");
  EXPECT_TRUE(IsRetry(got.error()));
  EXPECT_EQ(d.Installed(), "<absent>");
  d.ExpectClean();
}

TEST_F(MDMUpdaterTest, DeviceChannelWaitsForTheDeploymentAndRefusesUnsafePreferences) {
  Device d;
  auto channel = [&] { return DeviceChannel(base::Context::Background(), CheckSystemPath, d.layer); };
  ASSERT_EQ(channel().value_or("?"), "beta");
  d.SetChannel("");
  EXPECT_EQ(channel().value_or("?"), "beta");

  ::chmod(d.layer.PreferencesPath().c_str(), 0664);
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "unsafe managed Velmor path: " + d.layer.PreferencesPath());
  EXPECT_FALSE(IsRetry(channel().error()));

  std::filesystem::remove(d.layer.PreferencesPath());
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "waiting for the device-scoped Velmor MDM profile");
  EXPECT_TRUE(IsRetry(channel().error()));

  // Blanks between the colon and the value are valid JSON, so the document still says beta; at
  // 16408 bytes it is its length that gets it refused.
  testing::WriteFile(d.layer.PreferencesPath(), "{\"UpdateChannel\":" + std::string(16384, ' ') + "\"beta\"}", 0644);
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "invalid device-scoped Velmor MDM profile");

  // The directory stands for the enrolment: unsafe, there is none; absent,
  // the profile is on its way.
  ::chmod(d.layer.PreferencesDir().c_str(), 0775);
  // The overlong file is still in the directory, yet the error is about enrolment: the directory
  // is checked before the file is read.
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "managed Velmor updates require active macOS MDM enrollment");
  EXPECT_FALSE(IsRetry(channel().error()));
  std::filesystem::remove_all(d.layer.PreferencesDir());
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "waiting for the device-scoped Velmor MDM profile");
  EXPECT_TRUE(IsRetry(channel().error()));

  // The preferences directory is still absent, but the missing bootstrap is what gets reported, so
  // that check comes first.
  std::filesystem::remove(d.layer.RuntimePath("bootstrap-velmor"));
  ASSERT_FALSE(channel());
  EXPECT_EQ(channel().error().message(), "waiting for the managed Velmor bootstrap installation to finish");
  EXPECT_TRUE(IsRetry(channel().error()));
}

}  // namespace
}  // namespace updater_test
}  // namespace velmor::mdm
