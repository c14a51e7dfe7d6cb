// The skill wrapper files of a scope and their guarded writing: what
// `install` places and what `bootstrap upgrade` replaces. Every file is
// written below one root through a confined handle, each replacement is
// checked against what the program expects to find there, and a failed
// set is rolled back to the extent the files are still ours.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "managed/catalog.h"
#include "managed/task.h"
#include "selfupdate/installation.h"

namespace velmor::managed {

// A set of files below one target root. paths are absolute and ordered;
// desired holds every path's content; expected holds, for the paths whose
// present content may be replaced, the content they may be replaced from
// (a path without an entry accepts no content but the desired one).
struct ManagedFileSet {
  std::vector<std::string> paths;
  std::map<std::string, std::string> desired;
  std::map<std::string, std::string> expected;
};

// The wrapper files of scope ("project" or "personal") below root for
// policy: both SKILL.md files and, in personal scope, agents/openai.yaml
// (kept as it is when present). In personal scope a wrapper the external
// skills installer manages with the same policy gives an empty set, with
// another policy an error. env locates that installer's records.
base::Result<ManagedFileSet> managedBootstrapFiles(const base::Environment& env, const std::string& root,
                                                   const Policy& policy, std::string_view scope);

// Test seams of writeManagedFiles; production passes none.
struct ManagedWriteHooks {
  // Called with the absolute path after its content was checked and the
  // temporary file staged, just before the rename.
  std::function<void(const std::string& path)> before_rename;
  // Called with the absolute path of every file actually replaced or
  // created.
  std::function<void(const std::string& path)> wrote;
};

// Writes every path of files below root whose content differs from the
// desired one, under the install lock of root in the managed store that
// env locates. On a failure after the first write the paths still holding
// the desired content get their previous content back (created ones are
// removed).
base::Status writeManagedFiles(const base::Environment& env, const std::string& root, const ManagedFileSet& files,
                               const ManagedWriteHooks& hooks = {});

// The flags of `install`.
struct InstallRequest {
  bool runtime = false;
  bool adopt = false;
  bool personal = false;
  std::string repo = ".";
  std::string policy = "stable";
  std::string version;
  int64_t delay_hours = 0;
};

// What `install --runtime` reaches outside the files, built by the
// command (the program's catalog fetch and runtime probe) or by tests.
struct InstallSteps {
  // The verified release catalog, fetched within the caller's deadline.
  std::function<base::Result<Catalog>(const base::Context&)> fetch_catalog;
  // The updater the side-by-side install and the launcher start from.
  selfupdate::Updater updater;
  std::function<base::Time()> now;
  ManagedWriteHooks hooks;
};

// Runs `install` and returns the JSON object it prints (no line end).
base::Result<std::string> Install(const base::Context& ctx, const base::Environment& env, const InstallRequest& request,
                                  const InstallSteps& steps);

}  // namespace velmor::managed
