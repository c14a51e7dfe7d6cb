// Real Git repositories for tests: made in a temporary directory, driven
// by the git tool with a clean environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace velmor::testing::gitrepo {

// git in dir, with an environment free of GIT_* and of the user's
// configuration; fails the test on a non-zero exit unless allowed.
inline std::string gitIn(const std::string& dir, const std::vector<std::string>& args, bool mayFail = false,
                         const std::string& input = {}) {
  base::Command cmd;
  // Git takes -C and -c only before the subcommand, so args must begin with the subcommand;
  // args[0] is also read for the failure message and must exist.
  cmd.argv = {"git", "-C", dir, "-c", "user.name=Test", "-c", "user.email=test@example.com",
              "-c", "init.defaultBranch=main", "-c", "protocol.file.allow=always", "-c", "commit.gpgsign=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // An inherited GIT_DIR or GIT_INDEX_FILE would point git at another repository despite -C.
  cmd.env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");
  // Added after the stripping, which would otherwise remove it as well.
  cmd.env.push_back("GIT_CONFIG_NOSYSTEM=1");
  if (!input.empty()) cmd.stdin_data = input;
  cmd.allow_exit_codes = mayFail;
  auto r = base::Run(base::Context::Background(), cmd);
  if (!r) {
    // Records the failure without ending the test, so the caller goes on with an empty string.
    ADD_FAILURE() << "git " << args[0] << ": " << r.error().message() << " "
                  << (r.error().As<base::RunResult>() ? r.error().As<base::RunResult>()->stderr_data : "");
    return {};
  }
  return r->stdout_data;
}

// Strips line ends at the end only: "abc\r\n" becomes "abc", while inner line breaks stay.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The worktree is a subdirectory of the temporary directory, so tmp() offers room for files that
// git does not see as untracked. dir_ must stay declared before root_, which is initialised from
// it.
class Repo {
 public:
  explicit Repo(const std::string& objectFormat = "sha1") : root_(dir_.path() + "/repo") {
    std::filesystem::create_directories(root_);
    git({"init", "-q", "--object-format=" + objectFormat});
  }
  const std::string& root() const { return root_; }
  const std::string& tmp() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string git(const std::vector<std::string>& args, bool mayFail = false, const std::string& input = {}) const {
    return gitIn(root_, args, mayFail, input);
  }
  void write(const std::string& rel, const std::string& content, int mode = 0644) const {
    auto p = std::filesystem::path(path(rel));
    std::filesystem::create_directories(p.parent_path());
    // The chmod that follows sets the exact bits, whatever the umask.
    testing::WriteFile(p.string(), content, mode);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }
  void symlink(const std::string& target, const std::string& rel) const {
    auto p = std::filesystem::path(path(rel));
    std::filesystem::create_directories(p.parent_path());
    // A failed assertion leaves only this method; the calling test runs on.
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  }
  std::string commitAll(const std::string& message = "c") const {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
  }
  std::string head() const { return trimmed(git({"rev-parse", "HEAD"})); }

 private:
  testing::TempDir dir_;
  std::string root_;
};

}  // namespace velmor::testing::gitrepo
