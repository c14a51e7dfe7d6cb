// Whether an agent session's hooks are live in a repository, for
// onboarding: a Claude activation record that the session's tool events
// advance, and the receipt of the last Codex tool hook. File and lock
// names are an on-disk format.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "watch/records.h"
#include "watch/turn.h"

namespace velmor::watch {

struct claudeActivation {
  std::string Repository;
  std::string Session;
  std::string Task;
  base::Time Created;
  watch::Owner StartingOwner;
  watch::Owner Owner;
  bool Bootstrap = false;
  bool PreSeen = false;
  bool PostSeen = false;
};

struct codexHookReceipt {
  std::string Repository;
  watch::Owner Owner;
  base::Time At;
  std::string Status;
};

// "invalid Claude activation".
const base::Error& ErrInvalidClaudeActivation();
// "Claude turn changed during onboarding".
const base::Error& ErrClaudeTurnChanged();

// onboarding/<Digest(repository NUL session)>.json and
// codex-hook-receipts/<same>.json.
std::string claudeActivationPath(std::string_view dir, std::string_view repository, std::string_view session);
std::string codexHookReceiptPath(std::string_view dir, std::string_view repository, std::string_view session);

// Starts the evidence for a session that onboarding set up; replaces any
// older record.
base::Status BeginClaudeActivation(const std::string& dir, const std::string& repository, const std::string& session,
                                   std::string_view task, const base::Time& now);

// "waiting_for_hooks", "ready" or "unconfirmed".
std::string ClaudeActivationStatus(const std::string& dir, const std::string& repository, const std::string& session,
                                   const base::Time& now);

// A Claude tool event of the session: hands a bootstrap task to a turn
// (turn and owner.Turn may be replaced; an event without a turn id of its
// own gets one made up) and notes the event. Errors and a busy lock leave
// no evidence; the result is for diagnostics only.
base::Status activateClaudeHook(const std::string& dir, const std::string& repository, Turn& turn, Owner& owner,
                                std::string_view event, bool eventHasTurn, const base::Time& now);

// A new prompt of the session: the evidence starts over for its turn.
void advanceClaudeActivation(const std::string& dir, const std::string& repository, const std::string& session,
                             const std::string& turn, const base::Time& now);

// The receipt of a Codex tool hook (the last writer wins).
base::Status recordCodexHook(const std::string& dir, const std::string& repository, const std::string& session,
                             const std::string& turn, std::string_view status, const base::Time& now);

// ("ready" | "pending" | "error", message).
std::pair<std::string, std::string> CodexActivationStatus(const std::string& dir, const std::string& repository,
                                                          const std::string& session, const base::Time& now);

}  // namespace velmor::watch
