// Runs one worktree capture (workspace profile, as every caller uses it)
// and prints its time, the process's peak resident memory and the size of
// what it captured, as one line of key=value pairs.
// Usage: velmor-capture-bench <worktree>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "sourcesnapshot/capture.h"

int main(int argc, char** argv) {
  using namespace velmor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <worktree>\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  sourcesnapshot::Capture capture;
  base::Status st = sourcesnapshot::CaptureWorktree(base::Context::Background(),
                                                    {.Workspace = true, .Dir = argv[1]}, capture);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  if (!st) {
    std::fprintf(stderr, "capture: %s\n", st.error().message().c_str());
    return 1;
  }
  // Measured above, before decoding takes memory of its own.
  auto m = sourcesnapshot::DecodeWorkspace(capture.Bytes);
  if (!m) {
    std::fprintf(stderr, "decode: %s\n", m.error().message().c_str());
    return 1;
  }
  long long content = 0;
  for (const auto& [hash, blob] : m->Blobs) content += static_cast<long long>(blob.size());
  std::printf("seconds=%.3f peak_rss_bytes=%lld content_bytes=%lld encoded_bytes=%zu base=%zu target=%zu skipped=%zu\n",
              elapsed, static_cast<long long>(ru.ru_maxrss) * 1024, content, capture.Bytes.size(), m->Base.size(),
              m->Target.size(), capture.Skipped.size());
  return 0;
}
