// Runs one worktree capture (workspace profile, as every caller uses it).
// With --report it then prints its time, the process's peak resident
// memory (taken before anything else allocates) and the size of what it
// captured, as one line of key=value pairs; without, it only captures, for
// timing from outside. --keep-manifest captures as `velmor review` does,
// keeping the manifest instead of encoding it; --digest as the review loop
// does, with the encoding's digest streamed and no bytes. --digests DIR keeps what a
// capture learnt of Git's objects in DIR, as the review keeps it in its
// state directory, so that a later capture reads only what changed.
// Usage: velmor-capture-bench [--report] [--keep-manifest|--digest] [--digests DIR] <worktree>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "sourcesnapshot/capture.h"

int main(int argc, char** argv) {
  using namespace velmor;
  bool report = false, keep = false, digestOnly = false;
  std::string digests;
  int i = 1;
  for (; i < argc - 1; i++) {
    std::string_view a = argv[i];
    if (a == "--report") {
      report = true;
    } else if (a == "--keep-manifest") {
      keep = true;
    } else if (a == "--digest") {
      digestOnly = true;
    } else if (a == "--digests" && i + 2 < argc) {
      digests = argv[++i];
    } else {
      break;
    }
  }
  if (i != argc - 1) {
    std::fprintf(stderr, "usage: %s [--report] [--keep-manifest|--digest] [--digests DIR] <worktree>\n", argv[0]);
    return 2;
  }
  const char* dir = argv[argc - 1];
  auto start = std::chrono::steady_clock::now();
  sourcesnapshot::Capture capture;
  sourcesnapshot::CaptureOptions opts{.Workspace = true, .Dir = dir, .Env = base::Environment::Process()};
  if (keep) opts.Output = sourcesnapshot::CaptureOutput::kManifest;
  if (digestOnly) opts.Output = sourcesnapshot::CaptureOutput::kDigestAndManifest;
  opts.DigestCacheDir = digests;
  base::Status st = sourcesnapshot::CaptureWorktree(base::Context::Background(), opts, capture);
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  if (!st) {
    std::fprintf(stderr, "capture: %s\n", st.error().message().c_str());
    return 1;
  }
  if (!report) return 0;
  // Measured above, before decoding takes memory of its own.
  auto m = capture.Snapshot ? base::Result<sourcesnapshot::Manifest>(*capture.Snapshot)
                : sourcesnapshot::DecodeWorkspace(capture.Bytes);
  if (!m) {
    std::fprintf(stderr, "decode: %s\n", m.error().message().c_str());
    return 1;
  }
  const long long content = sourcesnapshot::ContentBytes(*m);
  std::printf("seconds=%.3f peak_rss_bytes=%lld content_bytes=%lld encoded_bytes=%zu base=%zu target=%zu skipped=%zu\n",
              elapsed, static_cast<long long>(ru.ru_maxrss) * 1024, content, capture.Bytes.size(), m->Base.size(),
              m->Target.size(), capture.Skipped.size());
  return 0;
}
