#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "selfupdate/fixture_test.h"
#include "selfupdate/installation.h"
#include "standin/downloads.h"
#include "support/tempdir.h"

namespace velmor::selfupdate {
namespace download_test {

using fixture_test::Executable;
using fixture_test::For;
using fixture_test::kNew;
using fixture_test::Sh;
using testing::TempDir;
using testing::WriteFile;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Archives as three real writers make them, each with the executable
// beside a licence file: every one yields exactly the executable.
TEST(Download, ArchivesOfRealWriters) {
  auto srv = fixture_test::StartStandIn();
  TempDir tmp;
  // The script is 35 bytes, so the padded executable has 300035: 586 full tar blocks of 512 bytes
  // and 3 bytes in the last. Reading block padding as data, or stopping after a partial read,
  // would break the comparison below.
  const std::string exe = Executable(kNew) + std::string(300000, 'x');
  std::filesystem::create_directories(tmp / "tree");
  WriteFile(tmp / "tree/velmor", exe, 0755);
  WriteFile(tmp / "tree/LICENSE", "licence\n", 0644);
  struct Case {
    std::string name;
    std::string archive;
    std::vector<std::string> argv;
  };
  // Both accepted entry names occur, velmor and ./velmor. The licence comes before the executable
  // or after it, so the reader has to skip a foreign entry and also carry on past the match.
  std::vector<Case> cases = {
      {"GNU tar", tmp / "gnu.tgz", {"tar", "--format=gnu", "-czf", tmp / "gnu.tgz", "-C", tmp / "tree", "LICENSE", "./velmor"}},
      {"GNU tar pax", tmp / "pax.tgz", {"tar", "--format=pax", "-czf", tmp / "pax.tgz", "-C", tmp / "tree", "velmor", "LICENSE"}},
      {"bsdtar", tmp / "bsd.tgz", {"bsdtar", "-czf", tmp / "bsd.tgz", "-C", tmp / "tree", "LICENSE", "velmor"}},
      {"Python tarfile", tmp / "py.tgz",
       {"python3", "-c",
        "import sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
        "    t.add(sys.argv[2] + '/LICENSE', 'LICENSE')\n"
        "    t.add(sys.argv[2] + '/velmor', 'velmor')\n",
        tmp / "py.tgz", tmp / "tree"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sh searches only /usr/bin and /bin, so tar, bsdtar and python3 must be installed there or
    // the test fails.
    Sh(c.argv);
    auto rel = standin::PublishReleaseArchive(*srv, kNew, testing::ReadFile(c.archive));
    TempDir home;
    auto got = For(home.path(), *srv, rel).DownloadVerified(Ctx(), kNew);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, exe);
  }
  // Every request named the updater and asked for the archive as a
  // download; a base URL with a trailing slash asks the same paths.
  TempDir home;
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  // Drops the requests of the four archive rounds, so that the count below covers a single
  // download.
  srv->ClearRequests();
  Updater slash = For(home.path(), *srv, rel);
  slash.base_url += "/";
  ASSERT_TRUE(slash.DownloadVerified(Ctx(), kNew));
  auto reqs = srv->Requests();
  // Two requests, manifest first, because the archive's checksum is read from it. The assertion is
  // fatal since the lines below index the list.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/cli/releases/" + kNew + "/release-manifest.json");
  EXPECT_EQ(reqs[1].Path, "/cli/releases/" + kNew + "/velmor_" + kNew + "_linux_amd64.tar.gz");
  EXPECT_EQ(reqs[1].RawQuery, "download=1");
  for (const auto& r : reqs) EXPECT_EQ(r.Header("User-Agent"), "Velmor-CLI-Updater");
}

TEST(Download, RefusesWhatItCannotVerify) {
  auto srv = fixture_test::StartStandIn();
  struct Case {
    std::string name;
    standin::ReleaseFaults faults;
    std::string want;
  };
  // The cases follow the order of the checks in fetch. The oversized manifest has 1048577 bytes,
  // just what send lets through, and is refused on its size afterwards. The truncated archive
  // reaches the gzip reader only because its checksum matches the manifest; otherwise the mismatch
  // would be reported first.
  std::vector<Case> cases = {
      {"redirect", {.manifest_redirect = true}, "release download returned HTTP 302"},
      {"manifest 1 MiB + 1", {.manifest_oversized = true}, "release download exceeds size limit"},
      {"bare hex", {.bare_hex_checksum = true}, "release manifest has no valid archive checksum"},
      {"not the catalog's", {.catalog_digest_wrong = true}, "release manifest does not match signed catalog"},
      {"truncated", {.archive_truncated = true}, "gzip: unexpected end of compressed data"},
      {"129 MiB", {.archive_129mib = true}, "release archive exceeds size limit"},
      {"mode 0644", {.executable_mode_0644 = true}, "invalid release executable"},
      {"link named velmor", {.executable_symlink = true}, "invalid release executable"},
      {"both names", {.executable_both_names = true}, "invalid release executable"},
      {"only bin/velmor", {.executable_only_in_bin = true}, "release archive has no executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew), c.faults);
    TempDir home;
    Updater u = For(home.path(), *srv, rel);
    // The stand-in's catalog names the wrong digest: so does the updater.
    if (c.faults.catalog_digest_wrong) u.manifest_sha256 = base::Sha256Hex("not " + rel.manifest);
    srv->ClearRequests();
    auto got = u.DownloadVerified(Ctx(), kNew);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // A redirect is the answer, never followed.
    EXPECT_TRUE(srv->Requests("/cli/moved/release-manifest.json").empty());
  }

  // Without the catalog's digest, lower-case hex, nothing is asked at all.
  auto rel = standin::PublishRelease(*srv, kNew, Executable(kNew));
  srv->ClearRequests();
  TempDir home;
  // Three digests that fail the format check: empty, 63 digits, and 64 upper-case ones.
  for (std::string digest : {std::string(), base::Sha256Hex("x").substr(1), std::string(64, 'A')}) {
    Updater u = For(home.path(), *srv, rel);
    u.manifest_sha256 = digest;
    auto got = u.DownloadVerified(Ctx(), kNew);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "signed manifest digest is required");
  }
  Updater other = For(home.path(), *srv, rel);
  other.os = "windows";
  EXPECT_EQ(other.DownloadVerified(Ctx(), kNew).error().message(),
            "managed updates support macOS and Linux on amd64 and arm64");
  // The version is compared with itself in fetch purely to check its form, before any URL is
  // built.
  EXPECT_EQ(For(home.path(), *srv, rel).DownloadVerified(Ctx(), "2026.11.20.1-beta.4").error().message(),
            "expected a stable release version YYYY.M.D.N");
  // Covers all five refusals above, and has to come before the next call, which does reach the
  // server.
  EXPECT_TRUE(srv->Requests().empty());
  // A release the endpoint does not have.
  EXPECT_EQ(For(home.path(), *srv, rel).DownloadVerified(Ctx(), "2026.11.20.9").error().message(),
            "release download returned HTTP 404");
}

}  // namespace download_test
}  // namespace velmor::selfupdate
