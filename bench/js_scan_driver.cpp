// Times the JavaScript scanner and load walk for bench/js-scan.sh.
//   scan FILE...    best of five, the whole list scanned without the token cap
//                   (@LIST: the paths listed in LIST, one a line)
//   walk FILE...    best of five, scan and walk as packing runs them
//   hostile SHAPE   one module of about 16 MiB built to defeat the rules
// Prints key=value lines; peak memory is the process's.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jsimports/module_loads.h"

namespace {

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
double BestMs(F&& f, int runs = 5) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

std::string Repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

// Each shape stays under the token limit (padding lengthens its units),
// so that the walk, not the limit, meets it.
std::string Hostile(std::string_view shape) {
  using velmor::jsimports::kMaxTokens;
  constexpr std::size_t kBytes = 16 << 20;
  auto padded = [&](std::string_view unit, std::size_t tokens_per_unit) {
    std::size_t units = kMaxTokens / tokens_per_unit;
    std::size_t pad = kBytes / units > unit.size() + 1 ? kBytes / units - unit.size() - 1 : 0;
    return Repeat(std::string(unit) + std::string(pad, ' ') + "\n", kBytes);
  };
  if (shape == "templates") return Repeat("`${", kBytes);
  if (shape == "declarations") return padded("let a = b", 4);
  if (shape == "exports") return padded("export { a }", 4);
  if (shape == "conditions") return padded("x = a && b", 6);
  if (shape == "functions") return padded("function f() { g() } function g() { f(); h() }", 22);
  if (shape == "nesting") return Repeat("{", 4096) + Repeat(" ", kBytes - 8192) + Repeat("}", 4096);
  if (shape == "blocks") return padded("{ a = require }", 5);
  if (shape == "calls") return Repeat("require(", kMaxTokens / 4) + Repeat(" ", kBytes - kMaxTokens * 2) + Repeat(")", kMaxTokens / 4);
  if (shape == "merges") {
    std::string head = "function a() { x = 1 } function b() { y = 1 }\nlet f = a; let g = b;\n";
    for (int i = 0; i < 60; ++i) head += "if (c) f = g; if (c) g = f;\n";
    return head + padded("z;", 2).substr(head.size());
  }
  // One line: each slash may open an expression whose class never closes.
  if (shape == "regexes") {
    std::string unit = "x = /[";
    unit.resize(kBytes / (kMaxTokens / 4), ' ');
    return Repeat(unit, kBytes);
  }
  if (shape == "closures") return Repeat("function f(){", kMaxTokens / 6) + Repeat(" ", kBytes / 4) + Repeat("}", kMaxTokens / 6);
  return {};
}

long PeakMiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor::jsimports;
  if (argc < 3) return 2;
  std::string mode = argv[1];
  // Warm figures: freed memory stays with the process between runs, as
  // node's heap does for the reference, instead of being faulted in anew.
  // The mmap threshold stops at 32 MiB, and a large module's token list
  // is bigger: no block is mapped on its own, so every one is reused.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (mode == "hostile") {
    std::string src = Hostile(argv[2]);
    bool needs = false;
    double ms = BestMs([&] { needs = AnalyzeModuleSource(src).needs_sdk; }, 3);
    std::printf("bytes=%zu ms=%.1f needs=%d peak_mib=%ld\n", src.size(), ms, needs ? 1 : 0, PeakMiB());
    return 0;
  }
  std::vector<std::string> sources;
  std::size_t bytes = 0;
  auto add = [&](const char* path) {
    sources.push_back(Read(path));
    bytes += sources.back().size();
  };
  for (int i = 2; i < argc; ++i) {
    // @LIST names a file of paths, one a line: a corpus's list can be
    // longer than one command line holds.
    if (argv[i][0] == '@') {
      std::ifstream list(argv[i] + 1);
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) add(line.c_str());
      }
      continue;
    }
    add(argv[i]);
  }
  std::size_t tokens = 0;
  double ms = 0;
  if (mode == "scan") {
    ms = BestMs([&] {
      tokens = 0;
      for (const std::string& s : sources) tokens += Scan(s, SIZE_MAX).tokens.size();
    });
  } else {
    ms = BestMs([&] {
      tokens = 0;
      for (const std::string& s : sources) tokens += AnalyzeModuleSource(s).needs_sdk;
    });
  }
  std::printf("files=%zu bytes=%zu tokens=%zu ms=%.1f peak_mib=%ld\n", sources.size(), bytes, tokens, ms, PeakMiB());
  return 0;
}
