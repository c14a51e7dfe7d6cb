// The plan of an onboarding reset: what discovery found and what the run
// will change, one entry each, in the order they were found. Discovery
// fills it without touching anything; the run applies the entries' actions
// and records how each went.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentfiles/guarded_file.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::onboardreset {

inline constexpr std::string_view kStatusFound = "found";
inline constexpr std::string_view kStatusCleared = "cleared";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusManual = "manual_cleanup_required";

inline constexpr std::string_view kDetailRemoveFile = "remove Velmor file";

using Action = std::function<base::Status(const base::Context& ctx)>;

// What an action answers when another run (a second reset at the same
// time) already made its change: the file it would remove is gone, or the
// file it would edit already reads as the edit would leave it. The entry
// is cleared, its detail saying so, and the reset stays complete.
const base::Error& ErrAlreadyGone();
const base::Error& ErrAlreadyDone();

struct Entry {
  std::string kind;
  std::string path;
  std::string detail;
  std::string status;
  std::string error;
  // The planned change; empty for entries that only report.
  Action apply;
};

struct Plan {
  std::vector<Entry> entries;
  bool dry_run = false;
  bool complete = false;

  // Program state directories the run locks and marks.
  std::set<std::string> states;
  // Directories searched for instruction blocks, skills and repository
  // agent settings.
  std::set<std::string> repos;
  // Settings file to the Claude allow rules and auto-mode policies to take
  // out of it.
  std::map<std::string, std::vector<std::string>> claude_rules;
  std::map<std::string, std::vector<std::string>> claude_policies;

  void Add(Entry entry);
  void Problem(std::string kind, std::string path, std::string error);
  // The action replaces path compare-and-swap with replacement. A file
  // the running user could not give back to its owner is a problem
  // instead, and stays as it is.
  void Edit(std::string kind, std::string path, std::string detail, agentfiles::ResetRead read,
            std::string replacement);
  // Reads path now; the action deletes it only while it still holds those
  // bytes. A missing file plans nothing.
  void Remove(std::string kind, std::string path);
  bool HasEntryFor(std::string_view path) const;
};

// Stops the background watcher whose state directory is dir; the run
// supplies it, so discovery plans the stop without knowing how.
using WatcherStop = std::function<base::Status(const base::Context& ctx, const std::string& dir)>;

}  // namespace velmor::onboardreset
