/*
 * Validates path components one at a time and joins them with slashes, giving up at the first
 * refusal.
 */
#include "safepath/safepath.h"

#include <re2/re2.h>

#include "base/text.h"

namespace velmor::safepath {

namespace {

// Case is ignored and an extension does not help: "Con.txt" matches, "console" and "com0" do not.
const RE2& ReservedDeviceName() {
  static const RE2 re("(?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\..*)?$");
  return re;
}

}  // namespace

base::Status ValidateComponent(std::string_view c) {
  // The explicit length 4 keeps the NUL in the set.
  if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return base::Failf("unsafe path component {}", base::Quote(c));
  }
  // back() needs the empty component refused above.
  if (c.back() == '.' || c.back() == ' ' ||
      RE2::FullMatch(re2::StringPiece(c.data(), c.size()), ReservedDeviceName())) {
    return base::Failf("unsafe portable path component {}", base::Quote(c));
  }
  return base::Ok();
}

base::Result<std::string> Relative(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    VELMOR_TRY(ValidateComponent(c));
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace velmor::safepath
