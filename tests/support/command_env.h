// Running velmor the way a test should: as the built executable or as a
// command tree in this process, always for a scratch user whose home,
// XDG directories and configuration directory are private to the test,
// and never with the developer's own VELMOR_*, XDG_*, GIT_* or proxy
// variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::testing {

// How one run ended: the exit status (1 for any error, as the entry
// reports it) and everything written to standard output and error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The built velmor executable.
const char* VelmorBinary();

// One run's differences from its CommandEnv.
struct RunOptions {
  // The executable to start, "" for the built one (VelmorBinary).
  std::string program;
  // The working directory, "" for the home directory.
  std::string dir;
  // Standard input; nullopt connects /dev/null.
  std::optional<std::string> stdin_data;
  // Variables set (or, for nullopt, removed) for this run only.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

class CommandEnv {
 public:
  // A fresh home with .config, .cache and .local/share below it, and
  // VELMOR_CONFIG_DIR set to <home>/config (made, mode 0700).
  CommandEnv();
  CommandEnv(const CommandEnv&) = delete;
  CommandEnv& operator=(const CommandEnv&) = delete;

  const std::string& Home() const { return home_; }
  const std::string& ConfigDir() const { return config_dir_; }
  // A path below the home directory.
  std::string operator/(const std::string& rel) const { return home_ + "/" + rel; }

  // Points the program at a service, normally the stand-in's BaseURL.
  CommandEnv& WithAPIURL(const std::string& url) { return Set("VELMOR_API_URL", url); }
  // Sets a variable, or removes it for nullopt.
  CommandEnv& Set(const std::string& name, std::optional<std::string> value);

  // The whole environment of a run, "KEY=VALUE", sorted by name.
  std::vector<std::string> Environment() const;
  // The same as the value the entry hands to a command tree.
  base::Environment Env() const { return base::Environment::FromEntries(Environment()); }

  // Runs the built executable with args and this environment in the home
  // directory.
  Outcome Run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

  // Makes this environment the test process's own until the guard ends,
  // for commands run in-process: every VELMOR_*, XDG_*, GIT_* and proxy
  // variable of the process is removed meanwhile, then these are set.
  [[nodiscard]] std::unique_ptr<ScopedEnv> Apply() const;

 private:
  TempDir dir_;
  std::string home_;
  std::string config_dir_;
  std::map<std::string, std::string> vars_;
};

}  // namespace velmor::testing
