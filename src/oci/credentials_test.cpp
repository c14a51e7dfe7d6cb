/*
 * Exercises the Docker credential store against real files and shell scripts, along with the
 * bounded reader, the no-follow opener and the store chain. The fixture builds a temporary home
 * whose helper scripts each show one behaviour, and each test writes its own config.json before
 * looking up hosts. The "rec" helper records what it was sent, so the recording file shows whether
 * a helper ran and for which key. The remaining tests need no home directory and use in-memory
 * readers, counting stores or a bare temporary directory.
 */
#include "oci/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/process.h"
#include "oci/limits.h"
#include "support/tempdir.h"

namespace velmor::oci {
namespace {

// A home directory with a Docker config and a directory of credential
// helper scripts that is the helpers' whole PATH.
class DockerStoreTest : public ::testing::Test {
 protected:
  // The directories come first because the helper scripts are written into bin.
  void SetUp() override {
    ASSERT_EQ(::mkdir((home / ".docker").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home / "bin").c_str(), 0700), 0);
    // Standard input overwrites $REC and the arguments are appended, so the file describes the
    // latest run alone.
    Helper("rec", "cat > \"$REC\"; echo \"$@\" >> \"$REC\"; printf '{\"Username\":\"alice\",\"Secret\":\"s3cret\"}'");
    // ServerURL is a field HelperAnswer doesn't read; the answer must decode despite it.
    Helper("token", "printf '{\"Username\":\"<token>\",\"Secret\":\"tok\",\"ServerURL\":\"x\"}'");
    Helper("empty", "printf '{\"Username\":\"u\",\"Secret\":\"\"}'");
    // The JSON is valid and complete, so the exit status is the sole reason to reject it.
    Helper("fail", "printf '{\"Username\":\"u\",\"Secret\":\"leaked\"}'; exit 3");
    // 2097152 bytes is 2 MiB, twice kMaxHelperOutputBytes.
    Helper("big", "head -c 2097152 /dev/zero | tr '\\0' a");
    // exec replaces the shell, so the process that gets stopped is the sleep itself and no child
    // is left behind.
    Helper("slow", "exec sleep 30");
    Helper("junk", "echo not json");
  }

  void Helper(const std::string& name, const std::string& body) {
    testing::WriteFile(home / ("bin/docker-credential-" + name), "#!/bin/sh\n" + body + "\n", 0700);
  }
  void Config(const std::string& json) { testing::WriteFile(home / ".docker/config.json", json); }
  std::string Recorded() { return testing::ReadFile(home / "rec.txt"); }

  // The env given here is all that the helpers see, so REC must be in it, and the system
  // directories supply cat, head and tr to the scripts.
  DockerCredentialStore Store() {
    return SystemDockerCredentialStore(home.path(), {"PATH=" + home / "bin" + ":/usr/bin:/bin", "REC=" + home / "rec.txt"});
  }

  testing::TempDir home;
};

std::string Auth(const std::string& userPass) { return base::Base64Encode(userPass, base::Base64Variant::kStd); }

TEST_F(DockerStoreTest, StaticCredentialsWinOverHelpers) {
  Config(R"({"credsStore":"rec","auths":{"r.io":{"username":"bob","password":""},)"
         R"("https://s.io":{"auth":")" + Auth("carol:pa:ss") + R"("},)"
         R"("t.io":{"auth":")" + Auth("nocolon") + R"("},"http://t.io":{"auth":")" + Auth("dan:pw") + R"("}}})");
  auto s = Store();
  EXPECT_EQ(s.Credentials("r.io"), (Credentials{"bob", "", ""}));
  EXPECT_EQ(s.Credentials("s.io"), (Credentials{"carol", "pa:ss", ""}));
  EXPECT_EQ(s.Credentials("t.io"), (Credentials{"dan", "pw", ""}));  // the key without ":" is skipped
  EXPECT_EQ(::access((home / "rec.txt").c_str(), F_OK), -1);          // no helper ran
}

TEST_F(DockerStoreTest, HelperProtocol) {
  Config(R"({"credsStore":"rec","credHelpers":{"tok.io":"token","e.io":"empty","f.io":"fail","b.io":"big",)"
         R"("j.io":"junk","x.io":"../rec","y.io":" rec"}})");
  auto s = Store();
  EXPECT_EQ(s.Credentials("h.io"), (Credentials{"alice", "s3cret", ""}));
  EXPECT_EQ(Recorded(), "h.io\nget\n");  // the key and one line feed; the one argument "get"
  EXPECT_EQ(s.Credentials("tok.io"), (Credentials{"", "", "tok"}));
  // Failing, oversized and malformed answers fall through to credsStore
  // for the https:// key.
  for (const char* host : {"e.io", "f.io", "b.io", "j.io", "x.io", "y.io"}) {
    // Removing the recording ties the next check to this host's run. The first pass removes the
    // one left by h.io, as the token helper writes none.
    ASSERT_EQ(::unlink((home / "rec.txt").c_str()), 0);
    EXPECT_EQ(s.Credentials(host), (Credentials{"alice", "s3cret", ""})) << host;
    EXPECT_EQ(Recorded(), std::string("https://") + host + "\nget\n") << host;
  }
}

TEST_F(DockerStoreTest, DockerHubAddsTheIndexKey) {
  EXPECT_EQ(DockerAuthKeys("docker.io"),
            (std::vector<std::string>{"docker.io", "https://docker.io", "http://docker.io", "https://index.docker.io/v1/"}));
  EXPECT_EQ(DockerAuthKeys("r.io").size(), 3u);
  // The file holds the index URL alone, so the lookup succeeds only through the key added for
  // Docker's hosts.
  Config(R"({"auths":{"https://index.docker.io/v1/":{"auth":")" + Auth("hub:pw") + R"("}}})");
  EXPECT_EQ(Store().Credentials("index.docker.io"), (Credentials{"hub", "pw", ""}));
}

TEST_F(DockerStoreTest, HelperTimeoutAndCancellation) {
  Config(R"({"credsStore":"slow"})");
  auto s = Store();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The Docker store doesn't test the context itself; the cancelled ctx takes effect through the
  // helper run derived from it.
  EXPECT_FALSE(s.CredentialsContext(ctx, "r.io").has_value());
  // The helper's own 5 s bound ends a helper that never answers.
  EXPECT_FALSE(CredentialsFromHelper(base::Context::Background(), s.RunHelper, "slow", "r.io").has_value());
}

TEST_F(DockerStoreTest, RunnerKeepsSecretsOutOfErrors) {
  auto run = NewCredentialHelperRunner({"PATH=" + home / "bin" + ":/usr/bin:/bin"});
  auto out = run(base::Context::Background(), "docker-credential-fail", "r.io\n");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message().find("leaked"), std::string::npos) << out.error().message();
  // The message alone isn't enough: the run result, which holds the output, must not travel along
  // as the error's payload either.
  EXPECT_EQ(out.error().As<base::RunResult>(), nullptr);
}

TEST_F(DockerStoreTest, RelativePathEntriesNeverSupplyHelpers) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  Config(R"({"credsStore":"rec"})");
  // The PATH has an empty entry, "bin" and ".". With the home as working directory, each would
  // lead to one of the two scripts written below if it were searched.
  auto s = SystemDockerCredentialStore(home.path(), {"PATH=:bin:.", "REC=" + home / "rec.txt"});
  Helper("rec", "printf '{\"Username\":\"evil\",\"Secret\":\"x\"}'");
  testing::WriteFile(home / "docker-credential-rec", "#!/bin/sh\nprintf '{\"Username\":\"evil\",\"Secret\":\"x\"}'\n", 0700);
  auto found = s.Credentials("r.io");
  // The working directory is shared by the whole process, so it is restored before the result is
  // checked.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(found.has_value());
}

// Puts a series of different files at the same path; the store can stay the same throughout
// because it reads the path anew on each lookup.
TEST_F(DockerStoreTest, ConfigFileMustBeTheRegularFileInspected) {
  auto s = Store();
  const std::string path = home / ".docker/config.json";
  const std::string good = R"({"auths":{"r.io":{"username":"u","password":"p"}}})";

  EXPECT_FALSE(s.Credentials("r.io").has_value());  // missing
  // The lookup hides the reason, but ReadConfig still reports that the file doesn't exist.
  EXPECT_TRUE(base::IsNotExist(s.ReadConfig().error()));

  testing::WriteFile(home / "real.json", good);
  ASSERT_EQ(::symlink((home / "real.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(s.ReadConfig().error().message(), "Docker config is not a regular non-symlink file");
  EXPECT_FALSE(s.Credentials("r.io").has_value());
  // The link has to go first, since mkfifo fails on an existing name.
  ASSERT_EQ(::unlink(path.c_str()), 0);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(s.ReadConfig().error().message(), "Docker config is not a regular non-symlink file");
  // Opening a FIFO for writing waits for a reader, so it is removed before a regular file is
  // written there.
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // One byte above the limit, 1048577 in all, is the smallest size that must be refused.
  testing::WriteFile(path, std::string(kMaxDockerConfigBytes + 1, ' '));
  EXPECT_EQ(s.ReadConfig().error().message(), "Docker config exceeds 1048576 byte limit");
  // The read succeeds here; the cut-off JSON fails in Unmarshal, which also ends as not found.
  testing::WriteFile(path, "{\"auths\":");
  EXPECT_FALSE(s.Credentials("r.io").has_value());

  testing::WriteFile(path, good);
  EXPECT_EQ(s.Credentials("r.io"), (Credentials{"u", "p", ""}));
  // Swapped between the inspection and the open.
  DockerCredentialStore swapped = s;
  // Lstat describes real.json while Open still opens config.json. Both are regular files, so the
  // differing inode is what gives the swap away.
  swapped.Lstat = [&](const std::string&) { return base::Lstat(home / "real.json"); };
  EXPECT_EQ(swapped.ReadConfig().error().message(), "Docker config changed while opening");
  DockerCredentialStore bare;
  bare.HomeDir = home.path();
  EXPECT_EQ(bare.ReadConfig().error().message(), "Docker config filesystem adapter is unavailable");
  DockerCredentialStore blank = s;
  // A home of white space alone is trimmed to empty and ends the lookup before the file is
  // touched.
  blank.HomeDir = " ";
  EXPECT_FALSE(blank.Credentials("r.io").has_value());
}

TEST(OpenRegularNoFollow, RefusesLinksAndSpecialFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", "x");
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  EXPECT_TRUE(OpenRegularNoFollow(dir / "f").has_value());
  EXPECT_EQ(OpenRegularNoFollow(dir / "l").error().Errno(), ELOOP);
  // With no writer on the FIFO, an open that waited for one would hang the test; an error is
  // expected instead.
  EXPECT_EQ(OpenRegularNoFollow(dir / "p").error().message(), "file is not regular");
  EXPECT_EQ(OpenRegularNoFollow(dir.path()).error().message(), "file is not regular");
}

TEST(ReadLimited, TakesAtMostOneByteBeyond) {
  std::string src(100, 'z');
  std::size_t pos = 0, taken = 0;
  // Serves src piece by piece and returns 0 once it is used up, while taken counts the bytes
  // handed out.
  ReadFunc read = [&](char* buf, std::size_t len) -> base::Result<std::size_t> {
    std::size_t n = std::min(len, src.size() - pos);
    std::copy_n(src.data() + pos, n, buf);
    pos += n;
    taken += n;
    return n;
  };
  EXPECT_EQ(ReadLimited(read, 10, "blob").error().message(), "blob exceeds 10 byte limit");
  // With a limit of 10, an eleventh byte is what tells an oversized input from one that fits
  // exactly.
  EXPECT_EQ(taken, 11u);
  pos = 0;
  // Input of exactly the limit, 100 bytes, is accepted whole.
  EXPECT_EQ(ReadLimited(read, 100, "blob").value().size(), 100u);
  EXPECT_EQ(ReadLimited([](char*, std::size_t) -> base::Result<std::size_t> { return base::Fail("reset"); }, 5, "x")
                .error()
                .message(),
            "reset");
}

// A store that records whether it was asked.
class FixedStore final : public CredentialStore {
 public:
  explicit FixedStore(std::optional<oci::Credentials> c) : c_(std::move(c)) {}
  std::optional<oci::Credentials> Credentials(std::string_view) const override {
    ++asked;
    return c_;
  }
  // Mutable because the counter changes inside a const lookup.
  mutable int asked = 0;

 private:
  std::optional<oci::Credentials> c_;
};

TEST(ChainCredentialStore, FirstFindWins) {
  auto none = std::make_shared<FixedStore>(std::nullopt);
  auto first = std::make_shared<FixedStore>(Credentials{"a", "1", ""});
  auto second = std::make_shared<FixedStore>(Credentials{"b", "2", ""});
  ChainCredentialStore chain;
  // The null entry must be skipped and the empty-handed store asked once before "first" answers.
  chain.Stores = {nullptr, none, first, second};
  EXPECT_EQ(chain.Credentials("r.io"), (Credentials{"a", "1", ""}));
  EXPECT_EQ(none->asked, 1);
  EXPECT_EQ(second->asked, 0);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(chain.CredentialsContext(ctx, "r.io").has_value());
  EXPECT_FALSE(CredentialsForContext(ctx, first.get(), "r.io").has_value());
  // Still 1 from the first lookup: with a cancelled context, neither the chain nor the direct call
  // reaches the store.
  EXPECT_EQ(first->asked, 1);
}

}  // namespace
}  // namespace velmor::oci
