// The three forms in which a service notice is shown: the boxed terminal
// text, the Markdown block that agents paste into their reply, and the
// delivery prelude that tells an agent how to deliver and acknowledge it.
// All are pure functions of one notice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ferrowick/notices.h"

namespace velmor::ferrowick {

// "Critical", "Warning" or "Info" for a notice severity.
std::string AdvisorySeverity(std::string_view severity);

// The fixed delivery instructions for agents, one line without newline
// (also the `instructions` member of the JSON listing).
std::string_view NoticeDeliveryInstructions();

// The content lines of the terminal form, before wrapping.
std::vector<std::string> advisoryLines(const ClientNotice& n);

// The boxed terminal form, without a final newline.
std::string AdvisoryTerminal(const ClientNotice& n);

// The Markdown form, without a final newline.
std::string AdvisoryMarkdown(const ClientNotice& n);

// The delivery instructions and, when the notice carries one, its
// acknowledge command; ends in a newline.
std::string advisoryDeliveryPrelude(const ClientNotice& n);

// Prelude, Markdown form and the message as a JSON string, for agents.
std::string FormatNoticeForAgent(const ClientNotice& n);

}  // namespace velmor::ferrowick
