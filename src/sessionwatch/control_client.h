// The client side of the control socket: one exchange per call, and the
// operations the agent's commands send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/records.h"

namespace velmor::sessionwatch {

// The largest reply Call reads: four open assessment requests of a 1 MiB
// diff each, escaped, with room for results and findings.
inline constexpr size_t kMaxReplyBytes = size_t{32} << 20;
// The whole exchange's limit when the context has no deadline.
inline constexpr std::chrono::seconds kCallTimeout{45};

// "watcher belongs to a different operating-system user".
const base::Error& ErrForeignWatcher();

// One exchange with the watcher of key: connects, checks that the watcher
// runs as our user, writes request (its key set to key), reads one reply
// into response. A reply whose error is not empty fails with that text;
// response holds the decoded reply in every case.
base::Status Call(const base::Context& ctx, std::string_view key, Request request, Response& response);

// Whether the watcher of key answers "status" ready within 300 ms.
std::pair<bool, Response> Available(const base::Context& ctx, std::string_view key);

// Operations with their fields; each caller sets its limit on ctx.
base::Status AddDirectory(const base::Context& ctx, std::string_view key, std::string directory, Response& response);
base::Status SubmitFeedback(const base::Context& ctx, std::string_view key, std::vector<Feedback> feedback,
                            Response& response);
base::Status AcknowledgeNotice(const base::Context& ctx, std::string_view key, std::string noticeID, int64_t revision,
                               Response& response);
base::Status RecordNoticeInReply(const base::Context& ctx, std::string_view key, std::string noticeID,
                                 int64_t revision, Response& response);
base::Status SubmitHypotheses(const base::Context& ctx, std::string_view key, HypothesisResponse answer,
                              Response& response);
base::Status RecordAssessmentDenial(const base::Context& ctx, std::string_view key, std::string assessmentID,
                                    std::string denial, Response& response);

}  // namespace velmor::sessionwatch
