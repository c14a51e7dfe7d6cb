// Test projects for packing: a directory of files, links and FIFOs made
// on disk, a private temporary directory for layer files, and the
// inventory of a layer taken from what a real tar program extracted.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack/config.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::pack::fixture {

namespace fs = std::filesystem;

inline constexpr const char* kNodeYAML =
    "name: team/reviewer\nversion: 1.2.0\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/index.js]\n";

struct Project {
  velmor::testing::TempDir tmp;
  std::string dir = tmp / "proj";
  std::string scratch = tmp / "scratch";  // TMPDIR: where layer files go
  velmor::testing::ScopedEnv env;

  Project() {
    fs::create_directories(dir);
    fs::create_directories(scratch);
    env.Set("TMPDIR", scratch.c_str());
  }
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
  void Write(const std::string& rel, const std::string& content, int mode = 0644) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    velmor::testing::WriteFile(Path(rel), content, mode);
    ::chmod(Path(rel).c_str(), mode);
  }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    fs::create_symlink(target, Path(rel));
  }
  // A node package with its build output.
  void NodePackage(const std::string& yaml = kNodeYAML) const {
    Write("ziruvovod.yaml", yaml);
    Write("package.json", R"({"name":"reviewer","version":"1.2.0"})");
    Write("dist/index.js", "#!/usr/bin/env node\nconsole.log('review');\n", 0755);
  }
  std::vector<std::string> ScratchFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch)) out.push_back(e.path().filename().string());
    return out;
  }
};

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// The inventory of an extracted tree: sha256sum for the digests, stat
// for sizes and execute bits.
inline std::vector<File> InventoryOf(const std::string& root) {
  std::vector<File> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || it->is_directory()) continue;
    EXPECT_TRUE(it->is_regular_file()) << it->path();
    struct stat st;
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string rel = fs::relative(it->path(), root).string();
    std::string sum = Shell("sha256sum < '" + it->path().string() + "'");
    out.push_back(File{.Path = rel, .Size = st.st_size, .SHA256 = sum.substr(0, 64), .Mode = (st.st_mode & 0111) ? 493 : 420});
  }
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return out;
}

inline std::vector<std::string> PathsOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Path);
  return out;
}

}  // namespace velmor::pack::fixture
