#include "support/release_fixture.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "support/tempdir.h"

namespace velmor::testing {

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
  fs::copy_file(program, exe, fs::copy_options::overwrite_existing);
  ::chmod(exe.c_str(), 0755);
  if (!script.empty()) WriteFile(dir + "/stub.sh", script, 0644);
  const std::string digest = base::Sha256Hex(ReadFile(exe));
  WriteFile(dir + "/installation.json",
            fmt::format(R"({{"schema_version":1,"manager":"velmor-review","path":"{}","version":"{}","sha256":"{}"}})",
                        exe, version, digest));
  return exe;
}

}  // namespace velmor::testing
