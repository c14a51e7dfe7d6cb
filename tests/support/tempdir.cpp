#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmor-test-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (!made) std::abort();
  // Canonical so that tests comparing paths do not trip over /tmp links.
  path_ = std::filesystem::canonical(made).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

TempDir* process_dir = nullptr;
pid_t process_owner = 0;

void removeProcessDir() {
  if (process_dir != nullptr && ::getpid() == process_owner) delete process_dir;
}

}  // namespace

const TempDir& ProcessTempDir() {
  static const TempDir* dir = [] {
    process_dir = new TempDir();
    process_owner = ::getpid();
    std::atexit(removeProcessDir);
    return process_dir;
  }();
  return *dir;
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "write " << path;
  out << content;
  out.close();
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmor::testing
