// An agent's last message read for response lines at Stop, against a
// turn record with three pending leads written to a fresh state
// directory each time. Afterwards every lead is either still pending, in
// its order, with nothing recorded for it, or recorded with a status of
// the three, the agreement its status implies and a reason of one line
// within the bound; a number answered twice is never recorded.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <string>
#include <string_view>

#include "common/scratch.h"
#include "hooks/lead_responses.h"
#include "watch/feedback.h"
#include "watch/feedback_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

using namespace velmor;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// How many lines outside fences could answer number n: a lead answered
// twice must stay pending.
int mentions(std::string_view message, int64_t n) {
  const std::string word = "velmor " + std::to_string(n);
  int count = 0;
  for (std::size_t at = 0; at < message.size();) {
    std::size_t nl = message.find('\n', at);
    if (nl == std::string_view::npos) nl = message.size();
    std::string line(message.substr(at, nl - at));
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.find(word) != std::string::npos) ++count;
    at = nl + 1;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string dir = fuzz::freshDir();
  watch::Turn turn;
  turn.Owner = {"s1", "t1"};
  turn.Pending = {{1, watch::Lead{.ID = "a"}, "r"}, {2, watch::Lead{.ID = "b"}, "r"}, {12, watch::Lead{.ID = "c"}, "q"}};
  if (!watch::Write(watch::TurnPath(dir, "s1"), turn)) std::abort();

  hooks::collectResponseLines(dir, "s1", "t1", text, turn);

  watch::Turn after;
  if (!watch::Read(watch::TurnPath(dir, "s1"), after) || after.Owner != turn.Owner) std::abort();
  std::size_t next = 0;
  for (const watch::Pending& p : turn.Pending) {
    const std::string path = watch::feedbackPath(dir, p.ReviewID, p.Lead.ID);
    if (next < after.Pending.size() && after.Pending[next] == p) {
      ++next;
      if (exists(path)) std::abort();
      continue;
    }
    watch::Feedback f;
    if (!watch::Read(path, f) || f.ID != p.Lead.ID || f.ReviewID != p.ReviewID) std::abort();
    if (f.Status == "fixed" ? f.Agrees != true : f.Status == "dismissed" ? f.Agrees != false : f.Status != "deferred") {
      std::abort();
    }
    if (f.Reason.empty() || f.Reason.size() > hooks::kMaxResponseReason || f.Reason.find('\n') != std::string::npos) {
      std::abort();
    }
    if (mentions(text, p.Number) == 0) std::abort();
  }
  if (next != after.Pending.size()) std::abort();
  return 0;
}
