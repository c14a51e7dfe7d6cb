// Driver of bench/session-review.sh: the session watcher's in-process
// Diff beside `git diff --no-index` on the same inputs, written to disk
// for git. Prints "key=value" lines: medians in microseconds, changed
// lines, and Diff's peak heap beside the contents it compared.
//
// Usage: velmor-session-review-bench [--quick] <work-dir>
// Each case is a directory <work-dir>/<case> with a/ and b/ (the changed
// files only) that the script may hand to other tools.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/process.h"
#include "sessionwatch/unified_diff.h"
#include "sourcesnapshot/manifest.h"

// Heap accounting: every allocation of the process, so that the peak
// during one Diff call is exact.
namespace {
std::atomic<std::size_t> heapNow{0}, heapPeak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = heapNow.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  heapNow.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace velmor;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T>&& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

double micros(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  FILE* out = std::fopen(p.c_str(), "wb");
  if (out == nullptr) die("write " + p.string());
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

// Removed plus added lines of a unified diff, read through its hunk
// headers (so a content line that looks like a header is not miscounted).
std::size_t changedLines(std::string_view diff) {
  std::size_t changed = 0, at = 0;
  long left = 0;  // lines of the current hunk, both sides
  while (at < diff.size()) {
    std::size_t nl = diff.find('\n', at);
    std::string_view line = diff.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? diff.size() : nl + 1;
    if (left > 0 && !line.empty() && line[0] != '\\') {
      if (line[0] == '-') changed++, left--;
      else if (line[0] == '+') changed++, left--;
      else left -= 2;
      continue;
    }
    if (line.starts_with("@@ -")) {
      long ol = 1, nlines = 1;
      std::size_t comma, plus = line.find(" +");
      std::string_view o = line.substr(4, plus - 4), n = line.substr(plus + 2);
      n = n.substr(0, n.find(' '));
      if ((comma = o.find(',')) != std::string_view::npos) ol = std::stol(std::string(o.substr(comma + 1)));
      if ((comma = n.find(',')) != std::string_view::npos) nlines = std::stol(std::string(n.substr(comma + 1)));
      left = ol + nlines;
    }
  }
  return changed;
}

struct Case {
  std::string name;
  sourcesnapshot::Manifest m;
  std::size_t contentBytes = 0;  // the contents of the changed files, both sides
};

void add(Case& c, const std::string& path, const std::string& oldText, const std::string& newText) {
  std::string oh = sourcesnapshot::Digest(oldText), nh = sourcesnapshot::Digest(newText);
  c.m.Base.push_back({path, oh, "100644"});
  c.m.Target.push_back({path, nh, "100644"});
  c.m.Blobs[oh] = oldText;
  c.m.Blobs[nh] = newText;
  if (oh != nh) c.contentBytes += oldText.size() + newText.size();
}

// Lines as source files have them: words and punctuation, 0 to 80 bytes.
std::string sourceLine(std::mt19937_64& rng) {
  static const char* words[] = {"int", "return", "if", "for", "const", "auto", "std::string", "value", "count",
                                "(", ")", "{", "}", ";", "=", "+", "x", "y", "name", "result", "error", "ctx"};
  std::string line(rng() % 4 * 2, ' ');
  std::size_t len = rng() % 80;
  while (line.size() < len) {
    line += words[rng() % std::size(words)];
    line += rng() % 3 ? " " : "";
    if (rng() % 5 == 0) line += std::to_string(rng() % 100000);
  }
  return line + "\n";
}

Case treeCase() {
  // The shape of bench/capture.sh's tree: 200 directories of 100 base64
  // files of about 10 KB; 10 of them changed.
  Case c{"tree", {}, 0};
  c.m.Version = 1;
  std::mt19937_64 rng(20000);
  for (int d = 0; d < 200; d++) {
    for (int f = 0; f < 100; f++) {
      std::size_t size = 1000 + rng() % 18500;
      std::string raw(size * 3 / 4, '\0');
      for (auto& ch : raw) ch = static_cast<char>(rng());
      std::string text = base::Base64Encode(raw, base::Base64Variant::kStd);
      for (std::size_t i = 76; i < text.size(); i += 77) text.insert(i, "\n");
      text += "\n";
      char path[64];
      std::snprintf(path, sizeof path, "pkg%03d/file%03d.txt", d, f);
      std::string changed = text;
      if (d % 20 == 0 && f == 7) changed.insert(changed.size() / 2, "changed line\n");
      add(c, path, text, changed);
    }
  }
  return c;
}

Case scatteredCase() {
  Case c{"scattered", {}, 0};
  std::mt19937_64 rng(1);
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; i++) lines.push_back(sourceLine(rng));
  std::string oldText, newText;
  for (const auto& l : lines) oldText += l;
  for (int k = 0; k < 1000; k++) lines[rng() % lines.size()] = "// changed " + std::to_string(k) + "\n";
  for (const auto& l : lines) newText += l;
  add(c, "file.cpp", oldText, newText);
  return c;
}

// Two 100,000-line files, each line made by line(rng, index, side).
Case twoFiles(const std::string& name, const std::string& path, uint64_t seed,
              const std::function<std::string(std::mt19937_64&, int, char)>& line) {
  Case c{name, {}, 0};
  std::mt19937_64 rng(seed);
  std::string oldText, newText;
  for (int i = 0; i < 100000; i++) oldText += line(rng, i, 'a');
  for (int i = 0; i < 100000; i++) newText += line(rng, i, 'b');
  add(c, path, oldText, newText);
  return c;
}

Case disjointCase() {
  return twoFiles("disjoint", "file.cpp", 2, [](std::mt19937_64& rng, int i, char side) {
    return std::string(side == 'a' ? "old " : "new ") + std::to_string(i) + " " + sourceLine(rng);
  });
}

Case alphabetCase() {
  return twoFiles("alphabet", "letters.txt", 8, [](std::mt19937_64& rng, int, char) {
    return std::string(1, static_cast<char>('a' + rng() % 8)) + "\n";
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  if (argc != 2 + quick) die("usage: velmor-session-review-bench [--quick] <work-dir>");
  const fs::path work = argv[1 + quick];
  const int runs = quick ? 5 : 11;
  auto ctx = base::Context::Background();
  const auto env = base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_");

  for (auto make : {treeCase, scatteredCase, disjointCase, alphabetCase}) {
    Case c = make();
    // git gets the changed files alone, each side a directory.
    const fs::path dir = work / c.name;
    fs::remove_all(dir);
    for (std::size_t i = 0; i < c.m.Base.size(); i++) {
      if (c.m.Base[i].Hash == c.m.Target[i].Hash) continue;
      writeFile(dir / "a" / c.m.Base[i].Path, c.m.Blobs[c.m.Base[i].Hash]);
      writeFile(dir / "b" / c.m.Target[i].Path, c.m.Blobs[c.m.Target[i].Hash]);
    }
    base::Command git{.argv = {"git", "-c", "core.hooksPath=/dev/null", "diff", "--no-index", "--no-color",
                               "--no-ext-diff", "--no-textconv", "--", "a", "b"},
                      .env = env,
                      .dir = dir.string(),
                      .allow_exit_codes = true};
    std::string ours, theirs;
    std::vector<double> tOurs, tGit;
    // Interleaved, so that a busy machine weighs on both alike.
    for (int r = 0; r < runs; r++) {
      tOurs.push_back(micros([&] { ours = must(sessionwatch::Diff(ctx, c.m), "Diff"); }));
      tGit.push_back(micros([&] { theirs = must(base::Run(ctx, git), "git diff").stdout_data; }));
    }
    ours.clear();
    ours.shrink_to_fit();
    const std::size_t before = heapNow.load();
    heapPeak.store(before);
    ours = must(sessionwatch::Diff(ctx, c.m), "Diff");
    const std::size_t peak = heapPeak.load() - before;
    std::printf("%s_files=%zu %s_diff_us=%.1f %s_git_us=%.1f %s_changed=%zu %s_git_changed=%zu %s_peak_bytes=%zu "
                "%s_content_bytes=%zu\n",
                c.name.c_str(), c.m.Target.size(), c.name.c_str(), median(tOurs), c.name.c_str(), median(tGit),
                c.name.c_str(), changedLines(ours), c.name.c_str(), changedLines(theirs), c.name.c_str(), peak,
                c.name.c_str(), c.contentBytes);
    std::fflush(stdout);
  }
  return 0;
}
