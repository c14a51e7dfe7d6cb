// The queue of activation events: how far an installation has come with a
// repository and agent (approved at setup, a hook processed a real task,
// the first review answered). Setup, hook processes and review loops of
// every runtime of a profile queue into one directory; only the review
// loops' reporters send. File and lock names are an on-disk format.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "ferrowick/installations.h"
#include "watch/config.h"

namespace velmor::watch {

// The three stages.
inline constexpr std::string_view kStageApproved = "approved";
inline constexpr std::string_view kStageActivated = "activated";
inline constexpr std::string_view kStageFirstReview = "first_review";

// The operating system and processor of this build, as the service names
// them.
std::string_view buildOS();
std::string_view buildArchitecture();

// One queue file.
struct activationRecord {
  std::string AccountKey;  // omitted when empty
  ferrowick::ActivationEvent Event;
  bool Sent = false;
  int64_t Attempts = 0;
  base::Time RetryAt;
};

// <sharedWatchRoot of the state directory>/activations/<Digest(identity [NUL attempt] NUL agent NUL stage)>.json
std::string lifecycleFile(std::string_view root, std::string_view identity, std::string_view attempt,
                          std::string_view agent, std::string_view stage);
// "activation-" + Digest(identity + agent + stage): guards one event's
// queueing, claim and marking as sent.
std::string activationLock(std::string_view identity, std::string_view agent, std::string_view stage);

// The 40-hex revision of the review skill installed in the checkout for
// the agent, or "". SKILL.md is checkout content: read without following
// a link or waiting on a FIFO, and only its first 64 KiB.
std::string skillRevision(std::string_view checkout, std::string_view agent);

// The client name of the agent; Codex's depends on the queueing process's
// CODEX_INTERNAL_ORIGINATOR_OVERRIDE.
std::string activationClient(std::string_view agent, const base::Environment& env);

// The service's name of the repository: the normalised origin URL, else
// "local/" + Digest(installation id NUL identity), so that a repository
// without a remote is never named.
std::string activationRepository(const base::Context& ctx, const base::Environment& env, std::string_view checkout,
                                 std::string_view identity, std::string_view installationID);

// Queues one event for the checkout when the consent allows reporting;
// an event already queued for this installation attempt stays as it is
// (sent or not). Every failure is dropped: reporting never stands in the
// way of what queued it.
void QueueLifecycle(const base::Context& ctx, const base::Environment& env, const std::string& state,
                    const std::string& checkout, std::string_view agent, std::string_view stage,
                    std::string_view reviewID, const Config& cfg, const base::Time& now);

}  // namespace velmor::watch
