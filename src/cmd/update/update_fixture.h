// Test fixture of the update commands: files and links put into a scratch
// home with their parent directories.
#pragma once

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velmor::cmd::update_fixture {

inline void Put(const std::string& path, const std::string& content, int mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, content, mode);
}

inline void Link(const std::string& target, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  std::filesystem::create_symlink(target, at);
}

}  // namespace velmor::cmd::update_fixture
