// Session bindings: which task one agent session in one checkout owns, so
// that the agent's hook events find their task, and the setup task a
// session (or a scope without one) comes back to.
//
// sessions/<session key>.json holds the owning task's handle as one JSON
// string; every write of a binding happens under the key's try-lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "managed/task.h"

namespace velmor::managed {

// One service, profile, agent and checkout (its worktree root, links
// resolved): the scope a setup task is found again in.
struct SetupScope {
  std::string api;
  std::string profile;
  std::string agent;
  std::string root;
};

// The digest of scope and session id, their parts joined by NUL: what the
// binding and the hook side both build, so only events of the same
// service, profile, agent, checkout and session find a task.
std::string SessionKey(const SetupScope& scope, std::string_view session_id);
// <store>/sessions/<key>.json
std::string SessionBindingPath(std::string_view store_root, std::string_view key);
// The handle a binding names; the not-exist error when there is none.
base::Result<std::string> ReadSessionBinding(std::string_view store_root, std::string_view key);

// "session already owns task %s; resume it before creating another task".
base::Error ErrSessionOwnsTask(std::string_view handle);

// Binds the task's session to the task (nothing without a session id).
// A binding that names another task which has not completed is refused
// with ErrSessionOwnsTask; a busy session lock fails at once.
base::Status BindSession(std::string_view store_root, const Task& task);

// Removes the bindings of other sessions that still name the task, taking
// each one's lock in turn, so at most one session stays bound to it.
base::Status ClearStaleSessions(std::string_view store_root, const Task& task);

// The setup task a session resumes: the one it is bound to, or else the
// scope's pending one (PendingSetup). Empty when there is none. A bound
// task of another scope, a paused one or an open coding task is an error.
base::Result<std::string> ResumableSetup(std::string_view store_root, const SetupScope& scope,
                                         std::string_view session_id);

// The handle of the single open, unpaused setup task of scope that no
// session is bound to; empty when there is none or more than one. Called
// by the hook adapter on every event of an unbound session: each record is
// read forward only as far as the first field that rules it out, so the
// diff a coding task journals is never read.
base::Result<std::string> PendingSetup(std::string_view store_root, const SetupScope& scope);

}  // namespace velmor::managed
