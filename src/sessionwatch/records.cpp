/*
 * Derives identifiers by hashing text, so equal input gives the same id again.
 */
#include "sessionwatch/records.h"

#include "base/crypto.h"

namespace velmor::sessionwatch {

std::string Key(std::string_view text) { return base::Sha256Hex(text); }

std::string assessmentRequestID(std::string_view watcherID, std::string_view repository, int64_t revision,
                                std::string_view diff) {
  std::string text(watcherID);
  // The NUL keeps neighbouring fields apart: "ab" then "c" must not hash like "a" then "bc".
  text.push_back('\0');
  text.append(repository);
  text.push_back('\0');
  text += std::to_string(revision);
  text.push_back('\0');
  text.append(diff);
  return Key(text);
}

}  // namespace velmor::sessionwatch
