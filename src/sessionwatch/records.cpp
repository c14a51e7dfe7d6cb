#include "sessionwatch/records.h"

#include "base/crypto.h"

namespace velmor::sessionwatch {

std::string Key(std::string_view text) { return base::Sha256Hex(text); }

}  // namespace velmor::sessionwatch
