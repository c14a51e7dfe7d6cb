#include "support/release_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/process.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::testing {

namespace {
// The largest executable an installation reads.
constexpr std::uintmax_t kMaxInstalledExecutable = 64 << 20;
}  // namespace

const char* StubReleaseBinary() { return VELMOR_STUB_RELEASE; }

std::string ReleasePath(const std::string& home, const std::string& version) {
  return home + "/.local/share/velmor/versions/" + version + "/velmor";
}

std::string InstallRelease(const std::string& home, const std::string& version, const std::string& program,
                           const std::string& script) {
  namespace fs = std::filesystem;
  const std::string exe = ReleasePath(home, version);
  const std::string dir = fs::path(exe).parent_path();
  fs::create_directories(dir);
  // A build with debug information is larger than any installation
  // accepts; what ships is without it.
  if (fs::file_size(program) > kMaxInstalledExecutable) {
    fs::remove(exe);
    auto stripped = base::Run(base::Context::Background(),
                              base::Command{.argv = {"strip", "--strip-debug", "-o", exe, program},
                                            .env = {"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(stripped) << stripped.error().message();
  } else {
    fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
  }
  ::chmod(exe.c_str(), 0755);
  if (!script.empty()) WriteFile(dir + "/stub.sh", script, 0644);
  const std::string digest = base::Sha256Hex(ReadFile(exe));
  WriteFile(dir + "/installation.json",
            fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}","version":"{}","sha256":"{}"}})",
                        exe, version, digest));
  return exe;
}

const std::string& ShippedProgram() {
  static const std::string path = InstallRelease(ProcessTempDir().path(), "0.0.0.0", VelmorBinary());
  return path;
}

bool ShippedProgramVerifies() { return std::filesystem::file_size(ShippedProgram()) <= kMaxInstalledExecutable; }

}  // namespace velmor::testing
