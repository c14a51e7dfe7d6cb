// Driver of bench/watch-state.sh: times the watch state store's Write
// (flushed and not), Read and Locked on a 2 KiB capture state beside one
// `git rev-parse --show-toplevel`, and Diff of a 20,000-file snapshot with
// 10 changed files beside `git diff --no-index` of directories holding
// only those files. Prints one "name=median_microseconds" line per figure.
//
// Usage: velmor-watch-state-bench <work-dir> <git-checkout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "sourcesnapshot/diff.h"
#include "sourcesnapshot/manifest.h"
#include "watch/records_json.h"
#include "watch/store_json.h"

namespace {

using namespace velmor;

double medianMicros(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

template <class T>
void must(const base::Result<T>& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

watch::State twoKiB() {
  watch::State s;
  s.Owner = {"0196f1c2-7a3b-7cde-8f01-23456789abcd", "turn-42"};
  s.DiffOwner = s.Owner;
  s.Fingerprint = std::string(64, 'f');
  s.DiffBase = "clean";
  s.Agent = "codex";
  s.RequestedAt = base::Time::Unix(1800000000, 123456789);
  s.Prompt = std::string(900, 'p');
  s.AgentDiff = std::string(400, 'd');
  s.Active.emplace();
  (*s.Active)["toolu_01"] = {0, std::string(40, 'a'), std::string(64, 'b'), s.Owner, std::string(64, 'c'),
                             base::Time::Unix(1800000000), true, {}};
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <work-dir> <git-checkout>\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1], checkout = argv[2];
  auto ctx = base::Context::Background();

  // ---- store against one git start
  watch::State s = twoKiB();
  std::printf("state_bytes=%zu\n", watch::Encode(s).size());
  const std::string flushed = watch::StatePath(work + "/state", "/repo");
  // hook-history/ records are written without flushes.
  const std::string unflushed = work + "/state/hook-history/bench.json";
  const int n = 200;
  std::printf("write_flushed_us=%.1f\n", medianMicros(n, [&] { must(watch::Write(flushed, s), "write"); }));
  std::printf("write_unflushed_us=%.1f\n", medianMicros(n, [&] { must(watch::Write(unflushed, s), "write"); }));
  std::printf("read_us=%.1f\n", medianMicros(n, [&] {
    watch::State back;
    must(watch::Read(flushed, back), "read");
  }));
  std::printf("locked_us=%.1f\n", medianMicros(n, [&] {
    must(watch::Locked(work + "/state", "/repo", [] { return base::Ok(); }), "locked");
  }));
  base::Command revParse{.argv = {"git", "-C", checkout, "rev-parse", "--show-toplevel"},
                         .env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_")};
  std::printf("git_rev_parse_us=%.1f\n", medianMicros(50, [&] { must(base::Run(ctx, revParse), "git"); }));

  // ---- Diff of a large tree with few changes
  sourcesnapshot::Manifest m;
  m.Version = 1;
  std::mt19937_64 rng(20000);
  std::vector<std::string> changed;
  for (int d = 0; d < 200; d++) {
    for (int f = 0; f < 100; f++) {
      std::size_t size = 1000 + rng() % 18500;
      std::string raw(size * 3 / 4, '\0');
      for (auto& c : raw) c = static_cast<char>(rng());
      std::string text = base::Base64Encode(raw, base::Base64Variant::kStd);
      for (std::size_t i = 76; i < text.size(); i += 77) text.insert(i, "\n");
      char path[64];
      std::snprintf(path, sizeof path, "pkg%03d/file%03d.txt", d, f);
      std::string h = sourcesnapshot::Digest(text);
      m.Base.push_back({path, h, "100644"});
      m.Blobs[h] = text;
      if (d % 20 == 0 && f == 7) {
        text += "changed line\n";
        h = sourcesnapshot::Digest(text);
        m.Blobs[h] = text;
        changed.push_back(path);
      }
      m.Target.push_back({path, h, "100644"});
    }
  }
  // A capture makes its entries together and holds no contents; copied,
  // these lie as a capture's do instead of each between two contents of
  // 15 KB, where walking them would time the machine's page tables.
  // Both copied before either is freed, so that neither copy reuses the
  // scattered memory the other gives back.
  {
    std::vector<sourcesnapshot::Entry> base = m.Base, target = m.Target;
    m.Base = std::move(base);
    m.Target = std::move(target);
  }
  sourcesnapshot::Manifest small;
  small.Version = 1;
  for (std::size_t i = 0; i < m.Base.size(); i++) {
    if (m.Base[i].Hash == m.Target[i].Hash) continue;
    small.Base.push_back(m.Base[i]);
    small.Target.push_back(m.Target[i]);
    small.Blobs[m.Base[i].Hash] = m.Blobs[m.Base[i].Hash];
    small.Blobs[m.Target[i].Hash] = m.Blobs[m.Target[i].Hash];
  }
  // git on directories holding only the changed files.
  const std::string only = work + "/only";
  std::filesystem::remove_all(only);
  for (std::size_t i = 0; i < m.Base.size(); i++) {
    if (m.Base[i].Hash == m.Target[i].Hash) continue;
    for (auto [side, e] : {std::pair{"a", &m.Base[i]}, std::pair{"b", &m.Target[i]}}) {
      std::filesystem::path p = only + "/" + side + "/" + e->Path;
      std::filesystem::create_directories(p.parent_path());
      FILE* out = std::fopen(p.c_str(), "wb");
      const std::string& c = m.Blobs[e->Hash];
      std::fwrite(c.data(), 1, c.size(), out);
      std::fclose(out);
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  base::Command gitDiff{.argv = {"git", "-c", "core.hooksPath=/dev/null", "diff", "--no-index", "--no-prefix",
                                 "--no-color", "--no-ext-diff", "--no-textconv", "--", "a", "b"},
                        .env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_"),
                        .dir = only,
                        .allow_exit_codes = true};
  // Interleaved, so that a busy machine weighs on all three alike.
  std::string diffText, gitText;
  std::vector<double> tDiff, tSmall, tGit;
  auto timed = [](std::vector<double>& into, const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  };
  for (int r = 0; r < 11; r++) {
    timed(tDiff, [&] {
      auto d = sourcesnapshot::Diff(ctx, base::Environment::Process(), m);
      must(d, "diff");
      diffText = *d;
    });
    timed(tSmall, [&] { must(sourcesnapshot::Diff(ctx, base::Environment::Process(), small), "diff"); });
    timed(tGit, [&] {
      auto g = base::Run(ctx, gitDiff);
      must(g, "git diff");
      gitText = g->stdout_data;
    });
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("diff_files=%zu changed=%zu\n", m.Target.size(), changed.size());
  std::printf("diff_us=%.1f\n", median(tDiff));
  std::printf("diff_small_us=%.1f\n", median(tSmall));
  std::printf("git_diff_us=%.1f\n", median(tGit));
  std::printf("diff_equal_to_git=%s\n", diffText == gitText ? "yes" : "no");
  return 0;
}
