// The texts a turn's watcher gives the coding agent: the prompt-time
// context, the finding-decision and assessment instructions, the advisory
// delivery block and the consent line. Every command they name is a whole
// command line with the single-quoted absolute executable and the bare
// control key, so that permission rules matching literal commands apply
// and a denied one can be recognised (denied_commands).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/notices.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/records.h"

namespace velmor::cmd {

// The executable every command line names: this process's start path made
// absolute ("velmor" when it cannot be found), the managed hook runtime for
// any organisation-managed runtime.
std::string watchFeedbackExecutable(const base::Environment& env);
// The same for a start path already looked up.
std::string shownExecutable(const base::Result<std::string>& path);

// The executable as one single-quoted shell word.
std::string quotedExecutable(std::string_view executable);

// The notice-delivery rules; also the report's notice_instructions.
std::string_view noticeDeliveryRules();

// The prompt-time hook output; agent adds its own paragraph ("codex",
// "claude", or neither).
base::JSON watchAgentContext(std::string_view executable, std::string_view key,
                             const std::vector<std::string>& roots);
base::JSON watchAgentContextForAgent(std::string_view executable, std::string_view key, std::string_view agent,
                                     const std::vector<std::string>& roots);
// The watch-root sentence and the registration paragraph.
std::string watchDirectoryInstructions(std::string_view executable, std::string_view key,
                                       const std::vector<std::string>& roots);

std::string findingDecisionInstructions(std::string_view executable, std::string_view key);
std::string feedbackNotices(const std::vector<ferrowick::ClientNotice>& notices);
std::string watchConsentInstructions(const std::optional<sessionwatch::ConsentEvidence>& consent);
// Empty when the answer asks for no assessment.
std::string hypothesisInstructions(std::string_view executable, std::string_view key,
                                   const sessionwatch::Response& answer);

}  // namespace velmor::cmd
