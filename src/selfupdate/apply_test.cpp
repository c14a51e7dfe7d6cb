#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "publock/publock.h"
#include "selfupdate/fixture_test.h"
#include "selfupdate/installation.h"
#include "standin/downloads.h"
#include "support/tempdir.h"

namespace velmor::selfupdate {
namespace apply_test {

using fixture_test::Executable;
using fixture_test::For;
using fixture_test::InstallGlobal;
using fixture_test::kNew;
using fixture_test::kOld;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The names beside the global command and in the versions directory.
std::vector<std::string> Names(const std::string& dir) {
  // A missing directory and an empty one both give an empty list, so a caller that must tell them
  // apart has to check the parent too.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order; sorting lets callers compare against a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a symlink would report its own mode rather than its target's. The mask drops the
// file type bits and keeps the permission, setuid, setgid and sticky bits. If the call fails, the
// test is marked failed and the zeroed struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One server and one release serve the whole table, while each case gets a fresh home. A refused
// case must fail with the exact message and without a single request, which shows the decision is
// made from local state before any download.
TEST(Apply, GlobalCommandByState) {
  auto srv = fixture_test::StartStandIn();
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> setup;
    // Passed to Apply as the approval to replace something the updater does not manage. The
    // directory case sets it and is still refused: approval does not extend to a path that is
    // neither a file nor a link.
    bool adopt;
    std::string error;  // "" when it installs
    bool backup;
  };
  std::vector<Case> cases = {
      {"missing", [](auto&) {}, false, "", false},
      {"update", [](auto& h) { InstallGlobal(h, kOld, Executable(kOld)); }, false, "", true},
      {"newer", [](auto& h) { InstallGlobal(h, "2026.12.1.1", Executable(kOld)); }, false,
       "refusing to downgrade a newer managed CLI", false},
      {"directory", [](auto& h) { fs::create_directories(h + "/.local/bin/velmor"); }, true,
       "installation path is not a file or symlink", false},
      {"unmanaged",
       [](auto& h) {
         fs::create_directories(h + "/.local/bin");
         WriteFile(h + "/.local/bin/velmor", "mine", 0700);
       },
       false, "installation is not managed; obtain approval and use --adopt", false},
      {"unmanaged adopted",
       [](auto& h) {
         fs::create_directories(h + "/.local/bin");
         WriteFile(h + "/.local/bin/velmor", "mine", 0700);
       },
       true, "", true},
      {"modified adopted",
       [](auto& h) {
         InstallGlobal(h, kOld, Executable(kOld));
         // Changes the bytes after the managed install, so the file no longer matches what was
         // installed. With adopt set, Apply replaces it and the edited bytes become the backup.
         WriteFile(h + "/.local/bin/velmor", "edited", 0755);
       },
       true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.setup(home.path());
    // Read before Apply runs, since the backup is later compared with these bytes. The
    // regular-file test keeps the directory case from being read as a file.
    std::string before = fs::exists(home / ".local/bin/velmor") && fs::is_regular_file(home / ".local/bin/velmor")
                             ? ReadFile(home / ".local/bin/velmor")
                             : "";
    // Drops what setup or an earlier case requested, so the empty-requests check below covers this
    // Apply alone.
    srv->ClearRequests();
    Status st;
    auto done = For(home.path(), *srv, rel).Apply(Ctx(), kNew, c.adopt, st);
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_TRUE(srv->Requests().empty());
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(st.state, "ready");
    EXPECT_TRUE(st.managed);
    EXPECT_EQ(st.version, kNew);
    EXPECT_EQ(ReadFile(home / ".local/bin/velmor"), Executable(kNew));
    EXPECT_EQ(Mode(home / ".local/bin/velmor") & 0111, 0111);
    EXPECT_EQ(Mode(home / ".local/share/velmor/installation.json"), 0600);
    auto rec = base::Parse(ReadFile(home / ".local/share/velmor/installation.json"));
    ASSERT_TRUE(rec);
    // Parsing and writing the record again removes its layout, so this compares fields, order and
    // values whatever the whitespace. It also shows that no extra field, such as a pending note,
    // remains after a finished install. The indented layout is checked separately on the raw text.
    EXPECT_EQ(base::Write(*rec), fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}",)"
                                             R"("version":"{}","sha256":"{}"}})",
                                             home / ".local/bin/velmor", kNew, base::Sha256Hex(Executable(kNew))));
    EXPECT_TRUE(ReadFile(home / ".local/share/velmor/installation.json").starts_with("{\n  \"schema_version\": 1,"));
    if (c.backup) {
      ASSERT_TRUE(st.backup.starts_with(home / ".local/bin/velmor.backup-")) << st.backup;
      EXPECT_EQ(st.backup.size(), (home / ".local/bin/velmor.backup-").size() + 26);
      EXPECT_EQ(ReadFile(st.backup), before);
    } else {
      EXPECT_EQ(st.backup, "");
    }
    // Nothing temporary is left; the backup is.
    std::vector<std::string> want = {"velmor"};
    // Turns the full backup path into its bare file name: for a path ending in velmor.backup-X,
    // the cut at the last .backup- gives .backup-X, and the prefix makes velmor.backup-X. The sort
    // that follows then puts velmor first, because a prefix sorts before the longer name.
    if (c.backup) want.insert(want.begin(), "velmor" + st.backup.substr(st.backup.rfind(".backup-")));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(home / ".local/bin"), want);
    EXPECT_EQ(Names(home / ".local/share/velmor"), (std::vector<std::string>{".publication-locks", "installation.json"}));

    // Ready now: a second Apply asks the endpoint nothing.
    srv->ClearRequests();
    Status again;
    ASSERT_TRUE(For(home.path(), *srv, rel).Apply(Ctx(), kNew, false, again));
    EXPECT_EQ(again.state, "ready");
    EXPECT_TRUE(srv->Requests().empty());
  }
}

TEST(Apply, AdoptedLinkIsBackedUpAsALink) {
  auto srv = fixture_test::StartStandIn();
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  TempDir home;
  fs::create_directories(home / ".local/bin");
  WriteFile(home / "elsewhere", "theirs", 0755);
  fs::create_symlink(home / "elsewhere", home / ".local/bin/velmor");
  Status st;
  // Without approval the link is refused and left in place, and st still reports what was found.
  // The same home is then used for the approved run.
  auto refused = For(home.path(), *srv, rel).Apply(Ctx(), kNew, false, st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(st.state, "symlink");
  ASSERT_TRUE(For(home.path(), *srv, rel).Apply(Ctx(), kNew, true, st));
  EXPECT_EQ(st.state, "ready");
  EXPECT_FALSE(fs::is_symlink(home / ".local/bin/velmor"));
  ASSERT_TRUE(fs::is_symlink(st.backup));
  // The backup has to keep the link itself, with its target path unchanged. Had Apply followed the
  // link, the backup would be a plain copy or the file elsewhere would have been overwritten; the
  // next check rules out the latter.
  EXPECT_EQ(fs::read_symlink(st.backup), home / "elsewhere");
  EXPECT_EQ(ReadFile(home / "elsewhere"), "theirs");
}

TEST(Apply, SideBySideRelease) {
  auto srv = fixture_test::StartStandIn();
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  TempDir home;
  // Another release's global command stays as it is.
  InstallGlobal(home.path(), kOld, Executable(kOld));
  Status st;
  // The last argument to For selects the side-by-side layout: the release gets its own directory
  // under versions, holding both the executable and its record, and the global command is not
  // touched.
  ASSERT_TRUE(For(home.path(), *srv, rel, true).Apply(Ctx(), kNew, false, st));
  std::string dir = home / (".local/share/velmor/versions/" + kNew);
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.path, dir + "/velmor");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"installation.json", "velmor"}));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Names(home / ".local/share/velmor/versions"), std::vector<std::string>{kNew});
  EXPECT_EQ(ReadFile(home / ".local/bin/velmor"), Executable(kOld));

  // Once there, never overwritten: edited, it is kept for inspection and
  // nothing is downloaded.
  WriteFile(dir + "/velmor", "edited", 0755);
  srv->ClearRequests();
  // Adopt is set on purpose. For the global command it permits replacing an edited file, but a
  // versioned release that fails verification is refused even with it.
  auto again = For(home.path(), *srv, rel, true).Apply(Ctx(), kNew, true, st);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "versioned release already exists and failed verification; retain it for inspection");
  EXPECT_EQ(st.state, "modified");
  EXPECT_TRUE(srv->Requests().empty());

  // The directory an interrupted writer of an older release made, with its
  // temporary file: cleared under the lock, then the release moves in.
  TempDir older;
  fs::create_directories(older / (".local/share/velmor/versions/" + kNew));
  WriteFile(older / (".local/share/velmor/versions/" + kNew + "/velmor.next-AAAAAAAAAAAAAAAAAAAAAAAAAA"), "x", 0755);
  ASSERT_TRUE(For(older.path(), *srv, rel, true).Apply(Ctx(), kNew, false, st));
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(Names(older / (".local/share/velmor/versions/" + kNew)),
            (std::vector<std::string>{"installation.json", "velmor"}));

  // A link where the release's directory belongs, even to an empty one.
  TempDir other;
  fs::create_directories(other / ".local/share/velmor/versions/empty");
  // The target is relative, so it resolves from the link's own directory to versions/empty, a real
  // and empty directory. Apply must still refuse, which means it looks at the entry itself and not
  // at what it leads to.
  fs::create_directory_symlink("empty", other / (".local/share/velmor/versions/" + kNew));
  auto blocked = For(other.path(), *srv, rel, true).Apply(Ctx(), kNew, false, st);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "invalid release directory .local/share/velmor/versions/" + kNew);
}

TEST(Apply, OneWriterAtATime) {
  auto srv = fixture_test::StartStandIn();
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  TempDir home;
  fs::create_directories(home / ".local/share/velmor");
  {
    // Held elsewhere: busy at once, nothing written.
    auto held = publock::TryAcquire(home / ".local/share/velmor", "installation");
    ASSERT_TRUE(held);
    Status st;
    // The lock held here has the same directory and name as the one Apply takes, so Apply reports
    // busy instead of waiting. The enclosing block ends the hold before the next Apply, which
    // would otherwise be busy too.
    auto busy = For(home.path(), *srv, rel).Apply(Ctx(), kNew, false, st);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(publock::Busy(busy.error())) << busy.error().message();
    EXPECT_FALSE(fs::exists(home / ".local/bin/velmor"));
  }
  // Stale temporary files of a crashed writer go when the lock is next
  // taken.
  fs::create_directories(home / ".local/bin");
  // Leftovers are planted in the three places a writer stages its work: beside the command, beside
  // the record and in the versions directory. The last is a directory with a subdirectory, so
  // clearing it has to be recursive.
  WriteFile(home / ".local/bin/velmor.next-AAAAAAAAAAAAAAAAAAAAAAAAAA", std::string(1000, 'x'), 0755);
  WriteFile(home / ".local/share/velmor/installation.json.next-BBBBBBBBBBBBBBBBBBBBBBBBBB", "{}");
  fs::create_directories(home / ".local/share/velmor/versions/.next-CCCCCCCCCCCCCCCCCCCCCCCCCC/sub");
  Status st;
  ASSERT_TRUE(For(home.path(), *srv, rel).Apply(Ctx(), kNew, false, st));
  EXPECT_EQ(Names(home / ".local/bin"), std::vector<std::string>{"velmor"});
  EXPECT_EQ(Names(home / ".local/share/velmor"),
            (std::vector<std::string>{".publication-locks", "installation.json", "versions"}));
  // An empty list alone could also mean the directory is gone; the check above has already shown
  // that versions itself is kept.
  EXPECT_TRUE(Names(home / ".local/share/velmor/versions").empty());
}

TEST(Apply, InstallLauncher) {
  auto srv = fixture_test::StartStandIn();
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  TempDir home;
  int probes = 0;
  std::string probed;
  Updater u = For(home.path(), *srv, rel);
  // The callback captures the counter and the buffer by reference, so copies of this updater
  // report into the same variables.
  u.supports = [&](const base::Context&, const Verified& v) -> base::Status {
    ++probes;
    // The descriptor is the verified file, whatever the path shows now.
    std::string head(64, '\0');
    // pread reads from offset 0 without moving the descriptor's own position. The later comparison
    // with the whole executable holds only while that content fits in these 64 bytes. A failed
    // read gives -1, which the next line turns into an empty string instead of a huge length.
    ssize_t n = ::pread(v.executable.get(), head.data(), head.size(), 0);
    probed = head.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    return base::Ok();
  };
  Status st;
  auto early = u.InstallLauncher(Ctx(), kNew, false, st);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "install and verify the versioned release first");
  EXPECT_EQ(st.state, "missing");
  // The missing release is refused before the probe is consulted.
  EXPECT_EQ(probes, 0);

  Updater sbs = u;
  sbs.side_by_side = true;
  ASSERT_TRUE(sbs.Apply(Ctx(), kNew, false, st));
  // Placed after the side-by-side install so that the launcher step has an old global command to
  // replace and back up.
  InstallGlobal(home.path(), kOld, Executable(kOld));
  ASSERT_TRUE(u.InstallLauncher(Ctx(), kNew, false, st)) ;
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(probed, Executable(kNew));
  EXPECT_EQ(st.state, "ready");
  EXPECT_EQ(st.version, kNew);
  EXPECT_FALSE(st.backup.empty());
  EXPECT_EQ(ReadFile(home / ".local/bin/velmor"), Executable(kNew));
  // Compared byte for byte: the launcher path writes the record in compact form, unlike the
  // indented one Apply writes.
  EXPECT_EQ(ReadFile(home / ".local/share/velmor/installation.json"),
            fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}","version":"{}","sha256":"{}"}})",
                        home / ".local/bin/velmor", kNew, base::Sha256Hex(Executable(kNew))));
  // Done already, and a newer global command is left alone.
  ASSERT_TRUE(u.InstallLauncher(Ctx(), kNew, false, st));
  InstallGlobal(home.path(), "2026.12.1.1", Executable(kOld));
  // A newer managed command counts as success here and is reported through the state, whereas
  // Apply fails with a downgrade error in the same situation.
  ASSERT_TRUE(u.InstallLauncher(Ctx(), kNew, false, st));
  EXPECT_EQ(st.state, "newer_installed");
  EXPECT_EQ(ReadFile(home / ".local/bin/velmor"), Executable(kOld));

  // An unmanaged global command needs approval; a failed probe stops it.
  WriteFile(home / ".local/share/velmor/installation.json", "{}");
  // The record was just replaced by an empty object, so the command in place no longer counts as
  // managed although its file still exists.
  auto unmanaged = u.InstallLauncher(Ctx(), kNew, false, st);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().message(), "global command is unmanaged; obtain approval and use --adopt");
  u.supports = [](const base::Context&, const Verified&) -> base::Status { return base::Fail("no protocol 1"); };
  // Adopt gets past the unmanaged refusal so that the probe is reached; its error comes back with
  // the message unchanged.
  auto refused = u.InstallLauncher(Ctx(), kNew, true, st);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no protocol 1");
  // The release edited: not ready any more.
  WriteFile(home / (".local/share/velmor/versions/" + kNew + "/velmor"), "edited", 0755);
  // The failing probe is still set, yet the verification error is the one returned, so the release
  // is checked first. Adopt does not excuse an edited release.
  auto modified = u.InstallLauncher(Ctx(), kNew, true, st);
  ASSERT_FALSE(modified);
  EXPECT_EQ(modified.error().message(), "install and verify the versioned release first");
  EXPECT_EQ(st.state, "modified");
}

TEST(Apply, NewestInstalled) {
  auto srv = fixture_test::StartStandIn();
  TempDir home;
  Updater u{.home = home.path()};
  // With nothing installed, the version passed in is the answer.
  EXPECT_EQ(u.NewestInstalled(kOld).value(), kOld);
  for (const std::string v : {"2026.11.20.3", "2026.11.21.1"}) {
    auto rel = standin::PublishRelease(*srv, v, Executable(v));
    Status st;
    ASSERT_TRUE(For(home.path(), *srv, rel, true).Apply(Ctx(), v, false, st));
  }
  // Three entries must now be passed over: the edited 2026.11.21.1, which no longer verifies, the
  // directory notes, whose name is no version, and 2026.12.1.1, which is a link even though it
  // leads to a good release. That leaves 2026.11.20.3, newer than the version passed in.
  WriteFile(home / ".local/share/velmor/versions/2026.11.21.1/velmor", "edited", 0755);
  fs::create_directories(home / ".local/share/velmor/versions/notes");
  fs::create_symlink(home / ".local/share/velmor/versions/2026.11.20.3",
                     home / ".local/share/velmor/versions/2026.12.1.1");
  EXPECT_EQ(u.NewestInstalled(kOld).value(), "2026.11.20.3");
  // The argument acts as a floor: 2026.11.22.1 is above the installed 2026.11.20.3, so it comes
  // back itself. A malformed floor is an error, as the next check shows.
  EXPECT_EQ(u.NewestInstalled("2026.11.22.1").value(), "2026.11.22.1");
  EXPECT_EQ(u.NewestInstalled("2026.11").error().message(), "expected a stable release version YYYY.M.D.N");
}

}  // namespace apply_test
}  // namespace velmor::selfupdate
