#include "distpublish/durability.h"

#include <fmt/format.h>

#include "distpublish/publish.h"
#include "rootreplace/failpoint.h"

namespace velmor::distpublish {

namespace durability_cpp {

// A flush can fail once on a transient device error and then succeed; a
// third failure in a row is taken as the device's answer.
constexpr int kFlushAttempts = 3;

}  // namespace durability_cpp

base::Status syncProjectRoot(const base::ConfinedRoot& dir) {
  VELMOR_TRY(rootreplace::Failpoint("fsync-dir"));
  return dir.SyncDir(".");
}

base::Status syncRootDurable(const base::ConfinedRoot& dir, std::string_view phase) {
  base::Error last;
  for (int attempt = 0; attempt < durability_cpp::kFlushAttempts; ++attempt) {
    auto s = syncProjectRoot(dir);
    if (s) return s;
    last = s.error();
  }
  std::string text = fmt::format("publication durability failed during {}: {}", phase, last.message());
  return base::Fail(base::Error::WithPayload(std::move(text), PublicationDurabilityError{std::string(phase), last}, last));
}

}  // namespace velmor::distpublish
