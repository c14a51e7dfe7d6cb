// What a turn's watcher answer becomes for the coding agent: the feedback
// report its commands print, the finding instructions of `watch findings
// ls`, the acknowledgement commands filled into advisories, and the Stop
// decisions of Claude and Codex. Pure functions of the answer; nothing
// here fails.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "ferrowick/notices.h"
#include "sessionwatch/protocol.h"

namespace velmor::cmd {

// The feedback report as a JSON object, keys in the report's order;
// findingInstructions, when given, is its finding_instructions.
base::JSON makeFeedbackReport(const sessionwatch::Response& answer, std::string_view findingInstructions = {});
// The same, written with a two-space indent.
std::string feedbackReport(const sessionwatch::Response& answer);

// A copy of answer whose advisories for the user carry their acknowledgement:
// blocking ones the notice-ack command line (executable unquoted), the
// others acknowledge_after_reply, since the Stop hook records their
// delivery from the reply.
sessionwatch::Response watchNoticeCommands(std::string_view executable, std::string_view key,
                                           const sessionwatch::Response& answer);

// Whether the notice's Markdown form occurs in reply, white space runs
// counted as one space.
bool noticeAppearsInReply(std::string_view reply, const ferrowick::ClientNotice& notice);

// Stop hook outputs; executable is the shown executable, unquoted.
base::JSON claudeStopFeedback(std::string_view executable, std::string_view key, bool stopHookActive,
                              const sessionwatch::Response& answer);
base::JSON codexStopFeedback(bool stopHookActive, const sessionwatch::Response& answer);
// The output for a finished review, and the one listing the results' leads.
base::JSON finalFeedbackHook(const sessionwatch::Response& answer);
base::JSON turnHookResult(const sessionwatch::Response& answer);

// What `watch findings ls` prints: the advisories to deliver, then the
// undecided findings with the command that records decisions on them.
std::string feedbackInstructionsForHook(std::string_view executable, std::string_view key,
                                        const sessionwatch::Response& answer);

}  // namespace velmor::cmd
