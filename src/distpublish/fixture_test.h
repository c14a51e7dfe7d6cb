// A project with an optional previous dist, its build-state directory and
// a build's output, beside each other in a temporary directory, and what
// the tests compare: the trees as they are on disk.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "distpublish/journal.h"
#include "support/tempdir.h"

namespace velmor::distpublish::fixture_test {

namespace fs = std::filesystem;
using velmor::testing::WriteFile;

// Every entry below dir, with its kind, mode and contents or target; links
// are described, never followed.
using Tree = std::map<std::string, std::string>;

inline Tree TreeOf(const std::string& dir) {
  Tree out;
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) {
    out["."] = "link " + fs::read_symlink(dir).string();
    return out;
  }
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) ADD_FAILURE() << "lstat " << it->path();
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = fmt::format("dir {:o}", st.st_mode & 07777);
    } else {
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, velmor::testing::ReadFile(it->path()));
    }
  }
  return out;
}

// The previous dist and the build's output share a name so that a mixture
// of the two is seen.
inline void WriteOldDist(const std::string& dir) {
  fs::create_directories(dir + "/lib");
  WriteFile(dir + "/index.js", "old index", 0644);
  WriteFile(dir + "/lib/old.js", "old lib", 0644);
  WriteFile(dir + "/only-old.txt", "gone after", 0644);
}

inline void WriteNewDist(const std::string& dir) {
  fs::create_directories(dir + "/lib/deep");
  WriteFile(dir + "/index.js", "new index", 0644);
  WriteFile(dir + "/lib/new.js", "new lib", 0755);
  WriteFile(dir + "/lib/deep/data.json", "{}", 0600);
}

// How the project's dist stands before a publication.
enum class OldDist { kNone, kDirectory, kLink };

inline std::string OldDistName(OldDist d) {
  switch (d) {
    case OldDist::kNone: return "none";
    case OldDist::kDirectory: return "directory";
    case OldDist::kLink: return "link";
  }
  return "?";
}

struct Layout {
  std::string root, project, state, built;

  explicit Layout(std::string dir)
      : root(std::move(dir)), project(root + "/proj"), state(root + "/state"), built(root + "/built") {}

  // A fresh project, state directory and build output below root.
  void Make(OldDist old) const {
    fs::create_directories(project + "/src");
    WriteFile(project + "/src/main.ts", "source", 0644);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    WriteNewDist(built);
    switch (old) {
      case OldDist::kNone: break;
      case OldDist::kDirectory: WriteOldDist(project + "/dist"); break;
      case OldDist::kLink:
        // A dist that is a link into the project: the link is replaced,
        // what it points at stays.
        WriteOldDist(project + "/out");
        fs::create_directory_symlink("out", project + "/dist");
        break;
    }
  }

  base::ConfinedRoot Project() const { return Open(project); }
  base::ConfinedRoot State() const { return Open(state); }

  static base::ConfinedRoot Open(const std::string& dir) {
    auto r = base::ConfinedRoot::Open(dir);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : base::ConfinedRoot();
  }

  Tree Dist() const { return TreeOf(project + "/dist"); }
  // What a former dist link pointed at.
  Tree Out() const { return TreeOf(project + "/out"); }
  Tree Whole() const { return TreeOf(project); }
  Tree Built() const { return TreeOf(built); }

  // Names the publication left in the project.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(project)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".dist-ziruvovod-")) out.push_back(name);
    }
    return out;
  }
  bool HasJournal() const { return fs::exists(state + "/" + std::string(kJournalName)); }
  // The journal's state on disk, "" without one.
  std::string JournalState() const {
    if (!HasJournal()) return "";
    auto j = readBuildJournal(State());
    EXPECT_TRUE(j) << j.error().message();
    return j && *j ? (*j)->State : "";
  }
  // Everything in the state directory but the journal.
  std::vector<std::string> StateDebris() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().filename() != kJournalName) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

}  // namespace velmor::distpublish::fixture_test
