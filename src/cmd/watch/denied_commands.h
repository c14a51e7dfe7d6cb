// Review commands that the agent's permission system refused. When Claude
// Code denies one of the commands a turn's watcher handed out (reading or
// recording finding decisions, submitting a Quick review assessment), the
// watcher must stop waiting for an answer that will never come and say
// that review was blocked rather than skipped. The denied command line is
// read with the shell parser; only the exact command lines the watcher
// prints match, and a line that does not parse cleanly matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "hooks/hook_input.h"
#include "shellsyntax/tree.h"

namespace velmor::cmd {

// Tells the turn's watcher (control key) about a denied Bash call of
// event: finding-denied or assessment-denied. Bounded by 2 s; every
// failure ends it silently.
void reportClaudeReviewDenial(const base::Context& ctx, const base::Environment& env, std::string_view key,
                              const hooks::HookInput& event);

// Whether line is `EXE watch findings ls|respond --control KEY`.
bool deniedFindingCommand(const base::Context& ctx, std::string_view line, std::string_view executable,
                          std::string_view key);

// The request_id of the assessment that line submits to `EXE watch
// hypotheses --control KEY` through a here-document, directly or piped
// from cat; "" when line is no such submission.
std::string deniedAssessmentRequest(const base::Context& ctx, std::string_view line, std::string_view executable,
                                    std::string_view key);

// Whether statement is a plain call (not negated, backgrounded or a
// coprocess, no assignments) whose arguments are exactly words. Only a
// word without expansions (literal, single-quoted and double-quoted text,
// also concatenated) has a value; any other argument counts as "".
bool assessmentShellCall(const shellsyntax::Tree& tree, shellsyntax::NodeId statement,
                         const std::vector<std::string>& words);

// The assessment_denial of a host's denial reason.
std::string_view assessmentDenialKind(std::string_view reason);

}  // namespace velmor::cmd
