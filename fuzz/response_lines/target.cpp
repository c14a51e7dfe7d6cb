// An agent's last message read for response lines at Stop. The turn
// record handed in is the message's own, with two pending leads, so that
// every line is read; the state directory holds no record, so nothing is
// written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/environment.h"
#include "hooks/lead_responses.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    std::string pattern = base::TempDir() + "/velmor-fuzz-lines-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const watch::Turn copy = [] {
    watch::Turn t;
    t.Owner = {"s1", "t1"};
    t.Pending = {{1, watch::Lead{.ID = "a"}, "r"}, {2, watch::Lead{.ID = "b"}, "r"}};
    return t;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  hooks::collectResponseLines(dir, "s1", "t1", text, copy);
  return 0;
}
