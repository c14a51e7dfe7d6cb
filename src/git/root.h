// The canonical name of a checkout: the top level of its worktree,
// absolute, links resolved. Every per-repository record is keyed by that
// path, so two ways of naming one checkout must give one string. And the
// repository a checkout belongs to, shared by all its linked worktrees.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::git {

// Every git child here runs over env, the environment the caller was
// given.

// The worktree root of dir ("" is the working directory): dir made
// absolute and its links resolved, then `git rev-parse --show-toplevel`
// there (or the same answer read from the repository's files, see
// discoverTopLevel), whose answer has its links resolved again. A path error is
// returned as it is; a failing git gives "resolve Git worktree <dir>
// using <git>: <cause> (<git's standard error>)".
base::Result<std::string> Root(const base::Context& ctx, const base::Environment& env, std::string_view dir);

// The repository a checkout belongs to: the absolute Git common directory
// (shared by all linked worktrees), links resolved where they can be,
// cleaned. A failing git returns its error.
base::Result<std::string> RepositoryIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout);

// How long an identity lookup for comparison may take.
inline constexpr std::chrono::seconds kIdentityTimeout{3};

// One identity lookup within kIdentityTimeout: the identity, or the
// checkout path standing in for it; storable tells whether it may be kept
// in a record (see storableIdentity).
struct identityLookup {
  std::string id;
  bool storable = false;
};
identityLookup lookupIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout);

// RepositoryIdentity within kIdentityTimeout; on any failure the checkout
// path itself stands in. For comparisons only: see storableIdentity.
std::string repositoryIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout);

// The identity to keep in a record: as repositoryIdentity, but the path
// stands in only when Git said the directory is not a repository. After a
// time-out or any other failure nothing is known (nullopt) and the record
// keeps no identity, so a slow git cannot detach a checkout from its
// repository for good.
std::optional<std::string> storableIdentity(const base::Context& ctx, const base::Environment& env, std::string_view checkout);

}  // namespace velmor::git
