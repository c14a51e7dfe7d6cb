// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <string>

namespace velmor::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// One directory for the whole test process, for fixtures made once and
// shared by its tests. It goes at exit, and only with the process that
// made it: a forked child that exits leaves it to its parent.
const TempDir& ProcessTempDir();

// Whole-file helpers for fixtures; they abort the test on failure.
void WriteFile(const std::string& path, const std::string& content, int mode = 0600);
std::string ReadFile(const std::string& path);

}  // namespace velmor::testing
