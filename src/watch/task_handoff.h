// The user's original request kept across an agent restart for one
// session and repository: on local disk only, for at most 24 hours. The
// restarted agent gets it once as context, and the first turn that edits
// the repository reviews against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace velmor::watch {

struct taskHandoff {
  std::string Repository;
  std::string Session;
  std::string Prompt;
  bool ContextDelivered = false;
  std::string BoundTurn;
  base::Time Created;
  bool operator==(const taskHandoff&) const = default;
};

inline constexpr std::size_t kTaskInputBytes = 16000;
inline constexpr std::size_t kTaskPromptChars = 3000;
inline constexpr std::size_t kTaskSessionBytes = 256;
inline constexpr std::chrono::hours kTaskHandoffLife{24};
inline constexpr std::size_t kTaskContinuationChars = 600;

// "task requires a session and 1–3000 characters of original request"
const base::Error& ErrTaskRequest();

// The chat message after which the saved request is handed back; a prompt
// equal to it, trimmed and in any letter case, is that message.
inline constexpr std::string_view kTaskResumeMessage = "Resume after Velmor setup";

// The request as it is saved: trimmed, or ErrTaskRequest when the session
// or the raw request (read through a 16,001-byte limit) is out of bounds.
base::Result<std::string> TaskRequest(std::string_view session, std::string_view request);

std::string taskHandoffPath(std::string_view dir, std::string_view repository, std::string_view session);

// Saves request (the raw bytes read through a 16,001-byte limit) for the
// repository and session, replacing an earlier one.
base::Status SaveTaskHandoff(const std::string& dir, const std::string& repository, const std::string& session,
                             std::string_view request, const base::Time& now);

// The saved request, once, while no turn has bound it; "" otherwise. A
// busy lock and a failed write are errors.
base::Result<std::string> ResumeTaskContext(const std::string& dir, const std::string& repository,
                                            const std::string& session, const base::Time& now);

// The review prompt of a turn's edit: the saved request (binding the
// record to the turn) with the turn's prompt as continuation, else the
// turn's prompt unchanged.
std::string handoffPrompt(const std::string& dir, const std::string& repository, const std::string& session,
                          const std::string& turn, const std::string& turnPrompt, const base::Time& now);

// The saved request for a turn that arrives without a prompt; read without
// the lock, nothing bound or marked.
std::string pendingTaskPrompt(const std::string& dir, const std::string& repository, const std::string& session,
                              const std::string& turn, const base::Time& now);

}  // namespace velmor::watch
