// The diagnostic report a user sends to support: one checkout's Git
// state, the program's executables, the skill files, the agents' hook
// settings, every watch state root with the checkout's review state, and
// recent hook events that concern the checkout. Metadata only, and every
// text redacted.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace velmor::doctor {

struct Options {
  // The affected checkout (any directory inside it).
  std::string repository;
  // The program's version, reported as the running executable's.
  std::string version;
  // The running executable's path; empty when unknown.
  std::string executable;
  // The inherited environment: children run under it (without GIT_*), and
  // it names the home, CODEX_HOME, CLAUDE_CONFIG_DIR and the configuration
  // directories.
  base::Environment env;
};

struct Report {
  // The redacted report.
  base::JSON value;
  // The checkout root (links resolved) and the home directory, which the
  // redaction wrote as "$REPO" and "$HOME".
  std::string root;
  std::string home;
  // The context's error when it ended during collection: value then holds
  // what was collected until then.
  base::Status interrupted = base::Ok();
};

// Fails only when the checkout, its root or the home directory cannot be
// found.
base::Result<Report> Collect(const base::Context& ctx, const Options& options);

// A text as the report's redaction writes it, for a checkout root and a
// home directory.
std::string RedactText(std::string_view text, const std::string& root, const std::string& home);

}  // namespace velmor::doctor
