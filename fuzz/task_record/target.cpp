// Managed task records and the service's answers a task stores. The first
// byte picks: even, the bytes are a task's record file, read whole,
// without its journal and up to its submission; odd, they are an answer
// of the review service (a submission, a review result, a workspace
// review). A record read whole must also read without its journal, as
// the same task but for the two diffs, and up to its submission.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "common/scratch.h"
#include "ferrowick/submissions.h"
#include "ferrowick/workspace.h"
#include "managed/store.h"
#include "managed/store_journal.h"
#include "managed/task.h"
#include "watch/store_json.h"

using namespace velmor;

namespace {

constexpr std::string_view kHandle = "0123456789abcdef0123456789abcdef0123456789abcdef";

void record(std::string_view bytes) {
  managed::Store store{.root = fuzz::freshDir(), .now = {}};
  const std::string path = store.TaskPath(kHandle);
  fuzz::writeFile(path, bytes);

  (void)managed::JournalStrings(bytes);
  (void)managed::WriterStringEnd(bytes);
  if (auto omitted = managed::ReadRecordWithoutJournal(path, managed::kMaxTaskRecordBytes)) {
    (void)managed::JournalsAgainst(bytes, *omitted);
  }

  auto whole = store.Load(kHandle);
  auto light = store.LoadWithoutJournal(kHandle);
  auto head = store.LoadHead(kHandle);
  if (!whole) return;
  if (!light || !head) std::abort();
  if (whole->submission) {
    whole->submission->Diff.clear();
    whole->submission->AgentDiff.clear();
  }
  if (watch::Encode(*whole) != watch::Encode(*light)) std::abort();
}

void answer(std::string_view body) {
  if (auto doc = base::Parse(body)) {
    ferrowick::ReviewSubmission sub;
    (void)base::Decode(*doc, sub);
  }
  (void)ferrowick::decodeReviewResult(body);
  (void)ferrowick::decodeWorkspaceReview(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) record(body);
  else answer(body);
  return 0;
}
