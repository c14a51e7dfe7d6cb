/*
 * Exercises version matching, pin files, the running release and the protocol probe against real
 * files and child processes in temporary directories. The running release is tested twice:
 * currentFor on plain strings, and Current inside a copy of this test binary, started through a
 * registered child body that prints the answer. The probe tests install shell scripts as stub
 * releases, so each script decides what is printed, how long it takes and the exit status. The
 * body's registration has to be in place before a child looks it up by name.
 */
#include "runtimeversion/runtimeversion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "support/child_body.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"

namespace velmor::runtimeversion {
namespace runtimeversion_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Prints Current() as the process was started.
int CurrentBody(const std::vector<std::string>&) {
  // The arguments in cmdline are separated by NUL bytes, so the text before the first one is
  // argv[0], the word that Current depends on.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  setInvokedAs(all.substr(0, all.find('\0')));
  // The brackets tell an empty answer, "[]", from a child that printed nothing.
  std::fputs(("[" + Current(base::Environment::Process()) + "]").c_str(), stdout);
  return 0;
}
// The variable exists for its initializer, which registers the body during static initialization.
// The name must equal the one given to ChildBodyOptions below.
const bool kCurrentBody = testing::RegisterChildBody("runtimeversion-current", &CurrentBody);

TEST(RuntimeVersion, StableVersions) {
  for (std::string ok : {"2026.11.20.1", "2000.1.1.1", "2099.99.99.123"}) EXPECT_TRUE(IsStableVersion(ok)) << ok;
  for (std::string bad : {"2026.01.20.1", "2026.11.20.0", "2026.11.20.1-beta.4", "1999.1.1.1", "2026.100.1.1",
                          "2026.11.20", "v2026.11.20.1", ""}) {
    EXPECT_FALSE(IsStableVersion(bad)) << bad;
  }
}

TEST(RuntimeVersion, PinFiles) {
  // A nullopt file is not created at all, which differs from a file without a pin line: the first
  // is skipped by Pin, the second is an error.
  struct Case {
    std::string name;
    std::optional<std::string> codex, claude;
    std::string version;  // expected, or the error
    bool fails = false;
  };
  // The pin stands between other lines, so the pattern has to find it in the middle of the text.
  const std::string line = "# Install\n## Select CLI release 2026.11.20.1\nmore\n";
  std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, ""},
      {"claude only", std::nullopt, line, "2026.11.20.1"},
      {"codex only", line, std::nullopt, "2026.11.20.1"},
      {"both agree", line, line, "2026.11.20.1"},
      {"crlf", "## Select CLI release 2026.11.20.1\r\n", std::nullopt, "2026.11.20.1"},
      {"last line", "x\n## Select CLI release 2026.2.3.4", std::nullopt, "2026.2.3.4"},
      {"conflict", line, "## Select CLI release 2026.11.20.2\n", "conflicting Codex and Claude CLI pins in ", true},
      {"two lines", line + line, std::nullopt, "expected one CLI release pin in ", true},
      {"no line", "## Select CLI release\n", std::nullopt, "expected one CLI release pin in ", true},
      {"leading zero", "## Select CLI release 2026.01.20.1\n", std::nullopt, "expected one CLI release pin in ", true},
      {"beta", "## Select CLI release 2026.11.20.1-beta.4\n", std::nullopt, "expected one CLI release pin in ", true},
      {"trailing space", "## Select CLI release 2026.11.20.1 \n", std::nullopt, "expected one CLI release pin in ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.codex) testing::WriteFile(root / std::string(kCodexPinFile), *c.codex);
    if (c.claude) testing::WriteFile(root / std::string(kClaudePinFile), *c.claude);
    auto pin = Pin(root.path());
    if (c.fails) {
      ASSERT_FALSE(pin);
      // Only the start is compared, because the message ends in a path below the temporary root.
      EXPECT_TRUE(pin.error().message().starts_with(c.version)) << pin.error().message();
      continue;
    }
    ASSERT_TRUE(pin) << pin.error().message();
    EXPECT_EQ(pin->version, c.version);
    // Pin reads the Claude file second and overwrites the path, so that file is expected whenever
    // it exists, even when both agree.
    std::string want = c.claude ? root / std::string(kClaudePinFile) : c.codex ? root / std::string(kCodexPinFile) : "";
    EXPECT_EQ(pin->path, want);
  }
}

// One path is replaced in turn by different kinds of file; each step removes the previous one
// first, so the order of the steps matters.
TEST(RuntimeVersion, PinFileKinds) {
  TempDir root;
  std::string claude = root / std::string(kClaudePinFile);
  // The head is 35 bytes, so 65501 filler bytes reach the limit of 65536 and 65502 exceed it. The
  // pin line is valid both times, which leaves size as the only cause of refusal.
  std::string head = "## Select CLI release 2026.11.20.1\n";
  // Exactly 64 KiB is read; one byte more is refused.
  testing::WriteFile(claude, head + std::string(kMaxPinFile - head.size(), 'x'));
  EXPECT_EQ(Pin(root.path()).value_or(RuntimePin{}).version, "2026.11.20.1");
  testing::WriteFile(claude, head + std::string(kMaxPinFile + 1 - head.size(), 'x'));
  EXPECT_EQ(Pin(root.path()).error().message(), "invalid skill release reference " + claude);

  // A link to a regular file is followed.
  fs::remove(claude);
  testing::WriteFile(root / "elsewhere.md", head);
  fs::create_symlink(root / "elsewhere.md", claude);
  EXPECT_EQ(Pin(root.path()).value_or(RuntimePin{}).version, "2026.11.20.1");

  // A directory, and a FIFO that nobody writes: refused, never waited on.
  fs::remove(claude);
  fs::create_directories(claude);
  // A directory can be opened for reading, so it is the check for a regular file that refuses it.
  EXPECT_EQ(Pin(root.path()).error().message(), "invalid skill release reference " + claude);
  fs::remove(claude);
  ASSERT_EQ(::mkfifo(claude.c_str(), 0600), 0);
  EXPECT_EQ(Pin(root.path()).error().message(), "invalid skill release reference " + claude);

  // A status error other than absence is returned.
  fs::remove(claude);
  fs::remove_all(root / ".claude/skills/velmor-review/references");
  // With a file where the directory should be, the open fails with ENOTDIR and not ENOENT, so the
  // pin does not count as absent.
  testing::WriteFile(root / ".claude/skills/velmor-review/references", "a file, not a directory");
  EXPECT_FALSE(Pin(root.path()));
}

TEST(RuntimeVersion, CurrentOfPaths) {
  EXPECT_EQ(currentFor("/h/.local/share/velmor/versions/2026.11.20.1/velmor", "/h"), "2026.11.20.1");
  // The "./" and the slash after the home are cleaned away before the comparison.
  EXPECT_EQ(currentFor("/h/.local/share/velmor/versions/2026.11.20.1/./velmor", "/h/"), "2026.11.20.1");
  EXPECT_EQ(currentFor("/h/.local/share/velmor/versions/2026.11.20.1/velmor-x", "/h"), "");
  // This path is in the right place and fails only on the leading zero in 03.
  EXPECT_EQ(currentFor("/h/.local/share/velmor/versions/2026.1.2.03/velmor", "/h"), "");
  EXPECT_EQ(currentFor("/other/.local/share/velmor/versions/2026.11.20.1/velmor", "/h"), "");
  EXPECT_EQ(currentFor("/h/.local/bin/velmor", "/h"), "");
  EXPECT_EQ(currentFor("", "/h"), "");
}

TEST(RuntimeVersion, CurrentOfRunningCopyAndLink) {
  TempDir home;
  std::string dir = home / ".local/share/velmor/versions/2026.11.20.1";
  fs::create_directories(dir);
  // The release is a copy of this test binary, since the child must contain the registered body.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), dir + "/velmor");
  fs::create_directories(home / "bin");
  fs::create_symlink(dir + "/velmor", home / "bin/velmor");
  auto run = [&](const std::string& exe) {
    auto opts = testing::ChildBodyOptions("runtimeversion-current", {});
    // The path under test becomes argv[0], which the child reads back as the way it was started.
    opts.argv[0] = exe;
    // The child looks for the versions folder below HOME, so it must be the temporary home.
    opts.env = base::EnvSet(opts.env, "HOME", home.path());
    auto ctx = base::Context::Background();
    auto child = base::Child::Start(ctx, opts);
    if (!child) return std::string("<start failed>");
    auto out = child->ReadAll(ctx, base::Stream::kStdout, 1024);
    (void)child->Wait(ctx);  // the output is the answer
    return out.value_or("<read failed>");
  };
  EXPECT_EQ(run(dir + "/velmor"), "[2026.11.20.1]");
  // The link leads to a release, but its own path lies outside the versions folder and links are
  // not resolved.
  EXPECT_EQ(run(home / "bin/velmor"), "[]");
}

// The probe's answer from a release that prints, exits and waits as told.
TEST(RuntimeVersion, SupportsOnlyAProtocolOneAnswer) {
  struct Case {
    std::string name, script;
    bool ok;
  };
  const std::string big(kMaxRuntimeInfo, ' ');
  // The oversized case prints a 14-byte document and 65536 spaces, 65550 bytes in all. Trailing
  // spaces are valid JSON, so only the size limit can refuse it.
  const std::vector<Case> cases = {
      {"protocol 1 and more", "printf '{\"protocol\":1,\"watch_supervisor\":1}\\n'", true},
      {"protocol as text", "printf '{\"protocol\":\"1\"}'", false},
      {"protocol 2", "printf '{\"protocol\":2}'", false},
      {"nothing", "true", false},
      {"exit 1 after a valid document", "printf '{\"protocol\":1}'; exit 1", false},
      {"a list", "printf '[1]'", false},
      {"over 64 KiB", "printf '{\"protocol\":1}'; head -c 65536 /dev/zero | tr '\\0' ' '", false},
      {"only the probe's argument", "[ \"$*\" = runtime-info ] && printf '{\"protocol\":1}'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string exe = testing::InstallStubRelease(home.path(), "2026.11.20.1", c.script + "\n");
    auto st = Supports(base::Context::Background(), base::Environment::Process(), exe);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
    // The error is read only when there is one; a wrong success has already been reported above.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(), exe + " does not support isolated versioned runtimes; update that repository's "
                                            "skill before migrating its hooks");
    }
  }
}

// The script would give a valid answer after 4 s, so only the 3 s limit can refuse it. The upper
// bound of 3.9 s shows that the probe did not wait for the script to finish.
TEST(RuntimeVersion, SupportsGivesASlowReleaseThreeSeconds) {
  TempDir home;
  const std::string exe =
      testing::InstallStubRelease(home.path(), "2026.11.20.1", "sleep 4; printf '{\"protocol\":1}'\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Supports(base::Context::Background(), base::Environment::Process(), exe));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(3900));
}

// What runs is the file that was opened: a link at the path is refused,
// and a file swapped in after the open is never started.
TEST(RuntimeVersion, SupportsRunsTheOpenedFile) {
  TempDir home;
  const std::string exe = testing::InstallStubRelease(home.path(), "2026.11.20.1", "printf '{\"protocol\":1}'\n");
  const std::string link = home / "linked-velmor";
  fs::create_symlink(exe, link);
  EXPECT_FALSE(Supports(base::Context::Background(), base::Environment::Process(), link));

  auto fd = base::OpenRegularFile(exe);
  ASSERT_TRUE(fd);
  // Removing the file and writing a new one leaves the old contents reachable through fd;
  // rewriting it in place would have changed what fd reads.
  fs::remove(exe);
  testing::WriteFile(exe, "#!/bin/sh\nprintf '{\"protocol\":2}'\n", 0755);
  // The path now holds a script answering protocol 2, so success proves that the descriptor was
  // run. The Supports call after it opens the path anew and gets the 2.
  EXPECT_TRUE(SupportsOpened(base::Context::Background(), base::Environment::Process(), fd->get(), exe));
  EXPECT_FALSE(Supports(base::Context::Background(), base::Environment::Process(), exe));
}

}  // namespace runtimeversion_test
}  // namespace velmor::runtimeversion
