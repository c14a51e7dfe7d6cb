/*
 * Derives the path of a feedback record by using both ids, joined, as its key.
 */
#include "watch/feedback_json.h"
#include "watch/store.h"

namespace velmor::watch {

std::string feedbackPath(std::string_view dir, std::string_view reviewID, std::string_view leadID) {
  return RecordPath(dir, "feedback", std::string(reviewID) + std::string(leadID));
}

}  // namespace velmor::watch
