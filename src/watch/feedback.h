// One agent answer to a review lead, queued in feedback/ for the review
// loop to upload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::watch {

struct Feedback {
  std::string ID;  // the lead id
  std::string ReviewID;
  std::string Status;  // "fixed", "dismissed" or "deferred"
  std::string Reason;
  std::optional<bool> Agrees;  // null when absent
  bool operator==(const Feedback&) const = default;
};

// feedback/<Digest of review id followed directly by lead id>.json.
std::string feedbackPath(std::string_view dir, std::string_view reviewID, std::string_view leadID);

}  // namespace velmor::watch
