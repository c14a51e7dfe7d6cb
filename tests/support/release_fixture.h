// Side-by-side releases installed for tests the way an installation
// leaves them: <home>/.local/share/velmor/versions/<version>/velmor with
// the installation record that describes it.
#pragma once

#include <string>

namespace velmor::testing {

// The stand-in release (tests/stubrelease): it runs the stub.sh beside
// the path it was started as, with its arguments.
const char* StubReleaseBinary();

// The executable path of the release of version under home.
std::string ReleasePath(const std::string& home, const std::string& version);

// Copies program into the release's place (mode 0755) and writes the
// record that makes it ready; script, when not empty, becomes the stub.sh
// beside it. Returns the executable's path.
std::string InstallRelease(const std::string& home, const std::string& version, const std::string& program,
                           const std::string& script = "");

// The built program as releases ship it (without debug information),
// made once per test process.
const std::string& ShippedProgram();

// Whether an installation verifies the built program as a release. A
// sanitizer build stays beyond the size one reads even without its debug
// information, so a test that runs it as an installed release cannot run
// there: VELMOR_SKIP_UNLESS_SHIPPABLE skips it.
bool ShippedProgramVerifies();
#define VELMOR_SKIP_UNLESS_SHIPPABLE()                        \
  if (!::velmor::testing::ShippedProgramVerifies()) GTEST_SKIP() \
      << "the built program is too large to be verified as a release"

// A stand-in release installed with script as its answers.
inline std::string InstallStubRelease(const std::string& home, const std::string& version, const std::string& script) {
  return InstallRelease(home, version, StubReleaseBinary(), script);
}

}  // namespace velmor::testing
