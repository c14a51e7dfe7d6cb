/*
 * Exercises the reading half of the updater against real files in scratch homes. The helpers write
 * a small executable and a record that describes it, and each test then bends one part: the
 * record, the file type, a parent directory or the file behind the path. Expected values are the
 * state words, exact error messages, stamps and JSON text, so rewording any of these breaks a
 * test. Most tests make a fresh home, and a few reuse one and rely on the order of their steps.
 */
#include "selfupdate/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "support/tempdir.h"

namespace velmor::selfupdate {
namespace installation_test {

using testing::TempDir;
using testing::WriteFile;

// The tests only hash, measure and compare these bytes; they never run them.
const std::string kBinary = "#!/bin/sh\necho velmor\n";

// The defaults describe kBinary truthfully, so a test overrides just the part it wants wrong.
// extra goes in verbatim after the digest and must therefore begin with a comma.
std::string record(const std::string& home, std::string_view version, std::string sha = base::Sha256Hex(kBinary),
                   int schema = 1, std::string_view extra = "") {
  return fmt::format(R"({{"schema_version":{},"manager":"velmor-review","path":"{}/.local/bin/velmor",)"
                     R"("version":"{}","sha256":"{}"{}}})",
                     schema, home, version, sha, extra);
}

// A scratch home with the global command and, unless empty, its record.
void install(const TempDir& home, const std::string& rec) {
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(home / ".local/share/velmor");
  // Mode 0755 matters to the stamp test, which expects it in decimal as 493.
  WriteFile(home / ".local/bin/velmor", kBinary, 0755);
  if (!rec.empty()) WriteFile(home / ".local/share/velmor/installation.json", rec);
}

TEST(Installation, CheckStates) {
  struct Case {
    std::string name;
    // Takes the home because a valid record has to contain the executable's full path, known only
    // once the scratch directory exists.
    std::function<std::string(const std::string& home)> rec;  // "" for none
    std::string state;
    bool managed;
  };
  // Most unmanaged rows carry the right digest and fail on another field, whereas "edited" is a
  // valid record whose digest belongs to other bytes, hence modified. The unknown key in the first
  // row must not spoil a ready state.
  std::vector<Case> cases = {
      {"ready", [](auto& h) { return record(h, "2026.11.20.2", base::Sha256Hex(kBinary), 1, R"(,"more":{"x":[1]})"); },
       "ready", true},
      {"older", [](auto& h) { return record(h, "2026.11.20.1"); }, "update_available", true},
      {"newer", [](auto& h) { return record(h, "2026.12.3.1"); }, "newer_installed", true},
      {"no record", [](auto&) { return std::string(); }, "unmanaged", false},
      {"moved home", [](auto&) { return record("/elsewhere", "2026.11.20.2"); }, "unmanaged", false},
      {"upper digest",
       [](auto& h) {
         // The same digest in capitals is refused as a record before any comparison, so the state
         // is unmanaged and not modified.
         std::string sha = base::Sha256Hex(kBinary);
         for (char& c : sha) c = static_cast<char>(std::toupper(c));
         return record(h, "2026.11.20.2", sha);
       },
       "unmanaged", false},
      {"schema 2", [](auto& h) { return record(h, "2026.11.20.2", base::Sha256Hex(kBinary), 2); }, "unmanaged", false},
      {"not an object", [](auto&) { return std::string("[1]"); }, "unmanaged", false},
      {"edited", [](auto& h) { return record(h, "2026.11.20.2", base::Sha256Hex("other")); }, "modified", false},
  };
  for (const Case& c : cases) {
    TempDir home;
    install(home, c.rec(home.path()));
    auto got = Updater{.home = home.path()}.Check("2026.11.20.2");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->state, c.state) << c.name;
    EXPECT_EQ(got->managed, c.managed) << c.name;
    // The version is filled exactly when the file is managed, so a modified file reports none.
    EXPECT_EQ(got->version.empty(), !c.managed) << c.name;
    // Holds for the unmanaged rows too, since the executable is hashed before its record is
    // opened.
    EXPECT_EQ(got->sha256, base::Sha256Hex(kBinary)) << c.name;
    EXPECT_EQ(got->path, home / ".local/bin/velmor");
  }
}

TEST(Installation, CheckOddInstallations) {
  TempDir home;
  // Nothing there: missing, and nothing is created.
  auto missing = Updater{.home = home.path()}.Check("2026.11.20.2");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->state, "missing");
  // Check opens the home with create off, so looking must not leave directories behind.
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));

  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(home / "real");
  WriteFile(home / "real/velmor", kBinary, 0755);
  std::filesystem::create_symlink(home / "real/velmor", home / ".local/bin/velmor");
  auto link = Updater{.home = home.path()}.Check("2026.11.20.2");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->state, "symlink");
  // An empty digest shows that the link's target was not read.
  EXPECT_EQ(link->sha256, "");
  std::filesystem::remove(home / ".local/bin/velmor");
  std::filesystem::create_directory(home / ".local/bin/velmor");
  EXPECT_EQ(Updater{.home = home.path()}.Check("2026.11.20.2")->state, "unsupported");

  // Errors: a required version that is no release, a linked parent, a
  // record over its bound.
  auto beta = Updater{.home = home.path()}.Check("2026.11.20.1-beta.4");
  // A directory still sits at the command's path, so getting an error instead of "unsupported"
  // shows that the version is validated before the file is looked at.
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().message(), "expected a stable release version YYYY.M.D.N");
  TempDir linked;
  std::filesystem::create_directories(linked / ".local");
  // The link leads to a real directory and is refused all the same.
  std::filesystem::create_symlink(home / ".local/bin", linked / ".local/bin");
  auto parent = Updater{.home = linked.path()}.Check("2026.11.20.2");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().message(), "refusing non-directory or symlink parent .local/bin");
  TempDir big;
  // The padding alone, 20000 bytes, exceeds the record bound of 16384.
  install(big, record(big.path(), "2026.11.20.2", base::Sha256Hex(kBinary), 1,
                      ",\"pad\":\"" + std::string(20000, 'x') + "\""));
  auto large = Updater{.home = big.path()}.Check("2026.11.20.2");
  ASSERT_FALSE(large);
  // The size seen by Stat is already too large, so the refusal comes from openBounded before
  // anything is read.
  EXPECT_EQ(large.error().message(), "not a bounded regular file: .local/share/velmor/installation.json");
}

// A FIFO never blocks a reader: at the executable's path it is a state, at
// the record's an error.
TEST(Installation, CheckNeverWaitsOnAFifo) {
  TempDir home;
  install(home, "");
  // The executable is an ordinary file at this point, so the check gets as far as the record and
  // fails there.
  ASSERT_EQ(::mkfifo((home / ".local/share/velmor/installation.json").c_str(), 0600), 0);
  auto record = Updater{.home = home.path()}.Check("2026.11.20.2");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "not a bounded regular file: .local/share/velmor/installation.json");
  std::filesystem::remove(home / ".local/bin/velmor");
  ASSERT_EQ(::mkfifo((home / ".local/bin/velmor").c_str(), 0700), 0);
  EXPECT_EQ(Updater{.home = home.path()}.Check("2026.11.20.2")->state, "unsupported");
}

// What is started is what was hashed: the descriptor keeps the verified
// file when the path is replaced afterwards.
TEST(Installation, CheckVerifiedKeepsTheHashedFile) {
  TempDir home;
  install(home, record(home.path(), "2026.11.20.2"));
  Updater u{.home = home.path()};
  auto v = u.CheckVerified("2026.11.20.2");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->status.state, "ready");
  ASSERT_TRUE(v->executable.valid());
  const std::string stamp = v->stamp;
  EXPECT_NE(stamp.find('/'), std::string::npos);
  // Reading the files again must not alter the stamp, or it could not serve as a cache key.
  EXPECT_EQ(u.CheckVerified("2026.11.20.2")->stamp, stamp);
  // Written under a new name and renamed over the old one, so the path gets a new inode while the
  // open descriptor keeps the old file. Writing in place would have changed the held file as well.
  WriteFile(home / ".local/bin/velmor.new", "#!/bin/sh\necho other\n", 0755);
  std::filesystem::rename(home / ".local/bin/velmor.new", home / ".local/bin/velmor");
  // Ten bytes more than needed, so a longer file would show up as a mismatch instead of being cut
  // to fit.
  std::string held(kBinary.size() + 10, '\0');
  ssize_t n = ::pread(v->executable.get(), held.data(), held.size(), 0);
  ASSERT_GE(n, 0);
  held.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(held, kBinary);
  auto after = u.CheckVerified("2026.11.20.2");
  // The record still names the digest of kBinary, which the new file does not have.
  EXPECT_EQ(after->status.state, "modified");
  EXPECT_NE(after->stamp, stamp);
  // Nothing open when there was nothing to read.
  TempDir empty;
  auto none = Updater{.home = empty.path()}.CheckVerified("2026.11.20.2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->executable.valid());
}

TEST(Installation, StatusJSON) {
  // The empty optional fields must vanish from the output, while managed appears even when false.
  Status s{.state = "modified", .path = "/h/.local/bin/velmor", .required_version = "2026.11.20.2", .sha256 = "ab"};
  EXPECT_EQ(StatusJSON(s),
            R"({"state":"modified","path":"/h/.local/bin/velmor","managed":false,"required_version":"2026.11.20.2",)"
            R"("sha256":"ab"})");
  // With every field set, this pins the order of the keys as well as their values.
  s = {.state = "ready", .path = "/p", .managed = true, .version = "2026.11.20.2", .required_version = "2026.11.20.2",
       .sha256 = "cd", .backup = "/p.backup-X", .launcher_version = "2026.11.20.2"};
  EXPECT_EQ(StatusJSON(s), R"({"state":"ready","path":"/p","managed":true,"version":"2026.11.20.2",)"
                           R"("required_version":"2026.11.20.2","sha256":"cd","backup":"/p.backup-X",)"
                           R"("launcher_version":"2026.11.20.2"})");
}

TEST(Installation, CompareVersions) {
  // 20 is greater than 3 as a number, though it sorts before it as text.
  EXPECT_EQ(compareVersions("2026.11.20.1", "2026.11.3.1").value(), 1);
  EXPECT_EQ(compareVersions("2026.1.2.3", "2026.1.2.3").value(), 0);
  EXPECT_EQ(compareVersions("2026.1.2.3", "2026.1.2.30").value(), -1);
  // Twenty nines do not fit in 64 bits, so this has to be an error and not a wrapped number.
  EXPECT_FALSE(compareVersions("2026.1.2.99999999999999999999", "2026.1.2.3"));
  // The field parser would read 01 as 1, so the refusal has to come from the stable-version check.
  EXPECT_FALSE(compareVersions("2026.01.2.3", "2026.1.2.3"));
}

TEST(Installation, StampChangesWithTheInstallation) {
  TempDir home;
  Updater u{.home = home.path()};
  EXPECT_EQ(u.InstallationStamp().value(), "missing:missing");
  install(home, "");
  std::string bare = u.InstallationStamp().value();
  // 493 is 0755 in decimal: 448 + 40 + 5.
  EXPECT_TRUE(bare.starts_with(std::to_string(kBinary.size()) + ":493:")) << bare;
  EXPECT_TRUE(bare.ends_with(":missing")) << bare;
  std::string rec = record(home.path(), "2026.11.20.2");
  WriteFile(home / ".local/share/velmor/installation.json", rec);
  std::string recorded = u.InstallationStamp().value();
  // Cuts the 7 letters of "missing" but keeps the colon. Writing the record leaves the command's
  // size, mode and modification time alone, so only the last part differs.
  EXPECT_EQ(recorded, bare.substr(0, bare.size() - 7) + base::Sha256Hex(rec));
  // chmod does not touch the size or modification time, so the mode field alone must make the
  // stamp differ.
  ASSERT_EQ(::chmod((home / ".local/bin/velmor").c_str(), 0700), 0);
  EXPECT_NE(u.InstallationStamp().value(), recorded);
  // Unchanged, it stays the same.
  EXPECT_EQ(u.InstallationStamp().value(), u.InstallationStamp().value());
}

}  // namespace installation_test
}  // namespace velmor::selfupdate
