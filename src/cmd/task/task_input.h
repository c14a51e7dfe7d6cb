// What `task respond`, `task context` and `task hook` read on standard
// input, each bounded before it is decoded.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/watch/feedback_commands.h"
#include "managed/task.h"

namespace velmor::cmd {

inline constexpr std::size_t kMaxResponsesInput = 256 * 1024;
inline constexpr std::size_t kMaxTaskSummaryBytes = 16000;
inline constexpr std::size_t kMaxTaskSummaryRunes = 4000;
inline constexpr std::size_t kMaxHookEventInput = 1024 * 1024;

// readBoundedInput, up to limit bytes of in, is the watch family's.

// One JSON array of finding responses, no other key than the record's and
// nothing but white space after it, from at most kMaxResponsesInput bytes.
// Every error ends with the example array the agent should send.
base::Result<std::vector<managed::Response>> decodeManagedResponses(std::istream& in);

// A task summary: under kMaxTaskSummaryBytes + 1 bytes, at most
// kMaxTaskSummaryRunes code points, not blank. Returned as read.
base::Result<std::string> readTaskSummary(std::istream& in);

}  // namespace velmor::cmd
