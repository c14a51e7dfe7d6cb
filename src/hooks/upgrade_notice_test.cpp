#include "hooks/upgrade_notice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "support/tempdir.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::hooks {
namespace upgrade_notice_test {

using testing::TempDir;
using testing::WriteFile;

const std::string kBinary = "#!/bin/sh\necho velmor\n";
const std::string kPin = "2026.12.1.1";

// A scratch home whose global command is installed; managed (recorded as
// version) unless version is empty.
void installGlobal(const TempDir& home, const std::string& version, const std::string& binary = kBinary) {
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(home / ".local/share/velmor");
  WriteFile(home / ".local/bin/velmor", binary, 0755);
  std::string rec = home / ".local/share/velmor/installation.json";
  if (version.empty()) {
    std::filesystem::remove(rec);
    return;
  }
  WriteFile(rec, fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}","version":"{}","sha256":"{}"}})",
                             home / ".local/bin/velmor", version, base::Sha256Hex(binary)));
}

struct Fixture {
  TempDir home, checkout, state;
  std::string pin_file = checkout / ".agents/skills/velmor-review/references/install.md";
  selfupdate::Updater updater{.home = home.path()};
  base::Time now = base::Time::Unix(1800000000);

  Fixture() {
    std::filesystem::create_directories(std::filesystem::path(pin_file).parent_path());
    WriteFile(pin_file, "# Install\n\n## Select CLI release " + kPin + "\n");
  }
  std::string notice(std::string_view session, base::Time at) {
    return localUpgradeNotice(state.path(), checkout.path(), session, updater, at);
  }
  std::string key(std::string_view session) { return watch::Key({session, pin_file, kPin}); }
};

TEST(UpgradeNotice, OncePerSessionForAManagedOlderInstallation) {
  Fixture f;
  installGlobal(f.home, "2026.11.20.1");
  std::string first = f.notice("s1", f.now);
  EXPECT_EQ(first, upgradeNoticeText("2026.11.20.1", kPin, f.pin_file));
  EXPECT_NE(first.find("2026.11.20.1, but this repository's installed velmor-review skill requires " + kPin), std::string::npos);
  EXPECT_NE(first.find("\"" + f.pin_file + "\""), std::string::npos);
  EXPECT_EQ(f.notice("s1", f.now), "");
  // The hook finds the installation under the home directory of its
  // environment.
  auto env = base::Environment::FromEntries({"HOME=" + f.home.path()});
  EXPECT_EQ(hookUpgradeNotice(f.state.path(), f.checkout.path(), "s2", env, f.now), first);

  // Busy with another hook of the session: no notice, nothing decided.
  auto held = watch::Locked(f.state.path(), "upgrade-" + base::Sha256Hex(f.key("s3")), [&]() -> base::Status {
    EXPECT_EQ(f.notice("s3", f.now), "");
    return base::Ok();
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(f.notice("s3", f.now), first);
}

TEST(UpgradeNotice, NothingToOffer) {
  struct Case {
    std::string name, recorded;
    bool pinned = true;
  };
  for (const Case& c : std::vector<Case>{{"unmanaged", ""}, {"current", kPin}, {"newer", "2027.1.1.1"},
                                         {"no pin", "2026.11.20.1", false}}) {
    Fixture f;
    installGlobal(f.home, c.recorded);
    if (!c.pinned) std::filesystem::remove(f.pin_file);
    EXPECT_EQ(f.notice("s", f.now), "") << c.name;
  }
  // Modified after installation: no longer managed.
  Fixture f;
  installGlobal(f.home, "2026.11.20.1");
  WriteFile(f.home / ".local/bin/velmor", "edited", 0755);
  EXPECT_EQ(f.notice("s", f.now), "");
}

TEST(UpgradeNotice, ChecksAgainOnlyWhenTheInstallationChangedOrTheCheckIsOld) {
  Fixture f;
  installGlobal(f.home, kPin);
  EXPECT_EQ(f.notice("s", f.now), "");  // current: recorded as checked

  // An update of the global command within 5 minutes changes the stamp:
  // checked again at once.
  installGlobal(f.home, "2026.11.20.1", kBinary + "# older\n");
  EXPECT_NE(f.notice("s", f.now.Add(std::chrono::minutes(1))), "");

  // A check of this very installation 1 minute ago stands: not checked
  // again. After 5 minutes, or dated in the future, it does not.
  Fixture g;
  installGlobal(g.home, "2026.11.20.1");
  std::string check = watch::RecordPath(g.state.path(), "upgrade-checks", g.key("s"));
  std::string stamp = g.updater.InstallationStamp().value();
  auto record = [&](base::Time at) {
    ASSERT_TRUE(watch::WriteBytes(check, fmt::format(R"({{"Stamp":"{}","At":"{}"}})", stamp, base::FormatRFC3339Nano(at))));
  };
  record(g.now.Add(-std::chrono::minutes(1)));
  EXPECT_EQ(g.notice("s", g.now), "");
  record(g.now.Add(std::chrono::minutes(1)));
  EXPECT_NE(g.notice("s", g.now), "");
  Fixture h;
  installGlobal(h.home, "2026.11.20.1");
  check = watch::RecordPath(h.state.path(), "upgrade-checks", h.key("s"));
  stamp = h.updater.InstallationStamp().value();
  record(h.now.Add(-std::chrono::minutes(5)));
  EXPECT_NE(h.notice("s", h.now), "");
}

}  // namespace upgrade_notice_test
}  // namespace velmor::hooks
