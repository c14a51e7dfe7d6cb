/*
 * Passes text through the shared control filter; the one-line form then splits it into words and
 * rejoins them.
 */
#include "review/text.h"

#include "base/text.h"
#include "base/text_filter.h"

namespace velmor::review {

std::string reviewText(std::string_view s) {
  return base::FilterControls(s, {.keep_newline_and_tab = true, .replace_invalid = true});
}

std::string reviewLine(std::string_view s) { return base::Join(base::Fields(reviewText(s)), " "); }

}  // namespace velmor::review
