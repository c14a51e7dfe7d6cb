// The repository registry of a state directory: the checkouts the watch
// knows, who registered them, which repositories the user removed, which
// review loop watches a checkout, and the status word a listing shows.
// Also the Git questions several commands share: a checkout's main
// checkout and a repository's linked worktrees.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "watch/config.h"

namespace velmor::watch {

// Who registered a checkout first.
inline constexpr std::string_view kSourceExplicit = "explicit";
inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceCurrentCheckout = "current checkout";
inline constexpr std::string_view kSourceLinkedWorktree = "linked worktree";

// Status words of RepositoryStatus.
inline constexpr std::string_view kStatusRemoved = "Removed";
inline constexpr std::string_view kStatusInactive = "Inactive";
inline constexpr std::string_view kStatusNotRunning = "Not running";
inline constexpr std::string_view kStatusStarting = "Starting";
inline constexpr std::string_view kStatusWatching = "Watching";

// How long agent activity keeps a checkout active.
inline constexpr std::chrono::seconds kActivityWindow{14 * 24 * 3600};

// A checkout record (checkouts/).
struct Repository {
  std::string RepositoryID;  // "repository_id", omitted when empty
  std::string Path;          // "path"
  std::string Source;        // "source"
  bool Explicit = false;     // "explicit", omitted when false
  bool Removed = false;      // "removed", omitted when false
  base::Time LastAgentActivity;  // "last_agent_activity", always written

  // Not removed, and explicit or active by agent within the window.
  bool Active(const base::Time& now) const;
  bool operator==(const Repository&) const = default;
};

// Whether a repository and all its worktrees are removed
// (repository-selection/, keyed by the identity).
struct repositorySelection {
  std::string ID;        // "id"
  bool Removed = false;  // "removed"
};

// The review loop watching a checkout (watching/).
struct WatchRuntime {
  std::string Session;  // "session"
  std::string Token;    // "token"
  std::string Status;   // "status"
};

// Creates or updates the checkout record of path under its try-lock (a
// busy lock is returned). A removed repository is revived only by an
// explicit registration; activity never moves backwards; nothing is
// written when nothing changed.
base::Status RegisterRepository(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path,
                                std::string_view source, bool explicit_, const base::Time& activity);

// Marks the checkout removed and no longer explicit.
base::Status RemoveRepository(const std::string& dir, std::string_view path);

// The registry listing: configured directories without a record and
// discovered checkouts are registered first; records are sorted by path,
// with the repository's selection applied. Records that already hold
// their identity start no git.
base::Result<std::vector<Repository>> Repositories(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                                                   const Config& cfg);

// Whether the checkout is removed: its repository's selection decides,
// else its own record.
bool RepositoryRemoved(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path);

// Writes the selection of the checkout's repository.
base::Status SetRepositorySelection(const base::Context& ctx, const base::Environment& env, const std::string& dir, std::string_view path,
                                    bool removed);

struct groupSelectionResult {
  std::string id;
  bool removed = false;
  bool matched = false;
};
// The selection record of an identity; matched only when it was read and
// names exactly that identity.
groupSelectionResult groupSelection(const std::string& dir, std::string_view id);

base::Status SetWatchRuntime(const std::string& dir, std::string_view path, std::string_view session,
                             std::string_view token, std::string_view status);
// Removes the watcher record only when it still carries token.
base::Status ClearWatchRuntime(const std::string& dir, std::string_view path, std::string_view token);

// Allowed for a registry record: an approval by repository identity is
// checked against the identity the record holds, so that a watcher asking
// every second about many checkouts starts no git for it. Without a stored
// identity, as Allowed.
bool AllowedRecord(const base::Context& ctx, const base::Environment& env, const Repository& record, const Config& cfg);

// The status word of a checkout for `watch status`.
std::string RepositoryStatus(const std::string& dir, const base::Time& now, const Repository& record);

// The main checkout of the checkout's repository, "" for a bare or
// prunable main entry (the caller then shows the checkout itself).
base::Result<std::string> PrimaryCheckout(const base::Context& ctx, const base::Environment& env, std::string_view checkout);

// The approved worktree roots of the repositories of the given
// directories, sorted, without duplicates; failures leave items out.
std::vector<std::string> LinkedWorktrees(const base::Context& ctx, const base::Environment& env, const std::vector<std::string>& dirs,
                                         const Config& cfg);

}  // namespace velmor::watch
