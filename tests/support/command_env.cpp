/*
 * Builds a private set of environment variables around a scratch home and runs velmor with it. The
 * constructor makes the directories and fills vars_, Set edits that map, and both ways of running
 * read it: Run starts a process that gets these variables alone, plus the run's own changes, while
 * Apply lays them over the test process's environment and returns the guard that holds the change.
 */
#include "support/command_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/process.h"

extern char** environ;

namespace velmor::testing {
namespace command_env {

// Variables a run must never take from the developer: they would point
// the program at another account, service, directory or proxy, or (a
// coding agent's marker) change a default.
bool Private(std::string_view name) {
  // Prefixes include the underscore: GIT_DIR matches, GITHUB_TOKEN does not. The names below must
  // match whole and in case.
  static constexpr std::array<std::string_view, 3> kPrefixes = {"VELMOR_", "XDG_", "GIT_"};
  static constexpr std::array<std::string_view, 9> kNames = {"http_proxy", "https_proxy", "all_proxy",
                                                             "no_proxy",   "HTTP_PROXY",  "HTTPS_PROXY",
                                                             "ALL_PROXY",  "NO_PROXY",    "CLAUDECODE"};
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// A function of its own because ASSERT_EQ returns from the function it stands in, which a
// constructor does not allow. A directory that already exists counts as a failure.
void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << "mkdir " << path; }

}  // namespace command_env

const char* VelmorBinary() { return VELMOR_BIN; }

CommandEnv::CommandEnv() {
  home_ = dir_.path();
  config_dir_ = home_ + "/config";
  // Parents come before their children, as mkdir makes one level at a time.
  for (const char* d : {"/config", "/.config", "/.cache", "/.local", "/.local/share", "/.local/state"}) {
    command_env::MakeDir(home_ + d);
  }
  const char* path = std::getenv("PATH");
  vars_["PATH"] = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') vars_["TMPDIR"] = tmp;
  vars_["HOME"] = home_;
  vars_["XDG_CONFIG_HOME"] = home_ + "/.config";
  vars_["XDG_CACHE_HOME"] = home_ + "/.cache";
  vars_["XDG_DATA_HOME"] = home_ + "/.local/share";
  vars_["XDG_STATE_HOME"] = home_ + "/.local/state";
  vars_["VELMOR_CONFIG_DIR"] = config_dir_;
}

CommandEnv& CommandEnv::Set(const std::string& name, std::optional<std::string> value) {
  if (value) {
    // An empty string is a value: the variable is then set but empty, not removed.
    vars_[name] = std::move(*value);
  } else {
    vars_.erase(name);
  }
  return *this;
}

std::vector<std::string> CommandEnv::Environment() const {
  std::vector<std::string> env;
  env.reserve(vars_.size());
  for (const auto& [k, v] : vars_) env.push_back(k + "=" + v);
  return env;
}

Outcome CommandEnv::Run(const std::vector<std::string>& args, const RunOptions& opts) const {
  base::Command c;
  c.argv = {opts.program.empty() ? std::string(VelmorBinary()) : opts.program};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = Environment();
  for (const auto& [name, value] : opts.env) {
    // Changes apply in order to this run's copy, so a later entry for the same name wins and vars_
    // stays as it was. The "=" keeps the removal of HOME from also taking HOMEPAGE.
    c.env = value ? base::EnvSet(std::move(c.env), name, *value) : base::EnvWithoutPrefix(std::move(c.env), name + "=");
  }
  c.dir = opts.dir.empty() ? home_ : opts.dir;
  c.stdin_data = opts.stdin_data;
  c.allow_exit_codes = true;
  // A guard against a hung run, far above what any command takes.
  c.timeout = std::chrono::seconds(120);
  auto r = base::Run(base::Context::Background(), c);
  // A run that could not be carried out fails the test without ending it; the caller then gets
  // status -1 and empty texts.
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  return {r->exit_code, r->stdout_data, r->stderr_data};
}

std::unique_ptr<ScopedEnv> CommandEnv::Apply() const {
  auto scoped = std::make_unique<ScopedEnv>();
  // Names are collected first, since removing variables while walking environ would shift the
  // entries under the loop.
  std::vector<std::string> drop;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    // Variables outside Private, such as TERM, keep the process's value unless vars_ sets them.
    if (command_env::Private(name) && !vars_.contains(name)) drop.push_back(std::move(name));
  }
  for (const auto& name : drop) scoped->Set(name.c_str(), nullptr);
  for (const auto& [k, v] : vars_) scoped->Set(k.c_str(), v.c_str());
  return scoped;
}

}  // namespace velmor::testing
