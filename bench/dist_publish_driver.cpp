// Driver of bench/dist-publish.sh: writes a build output and publishes it
// into a project's dist the way a build does, reporting the time of the
// publication alone.
//
//   velmor-dist-publish-bench tree DIR FILES BYTES   write FILES files of about BYTES in all
//   velmor-dist-publish-bench publish PROJECT STATE BUILT
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "distpublish/publish.h"

namespace {

namespace fs = std::filesystem;

// Files of random bytes spread over nested directories, as a bundler's
// output with its chunks and maps.
int Tree(const std::string& dir, long files, long bytes) {
  std::mt19937_64 rng(42);
  const long each = files > 0 ? bytes / files : 0;
  std::string data(static_cast<std::size_t>(each), '\0');
  for (long i = 0; i < files; ++i) {
    fs::path p = fs::path(dir) / fmt::format("chunk{}", i % 50) / fmt::format("part{}", i % 7) / fmt::format("f{}.js", i);
    fs::create_directories(p.parent_path());
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return 0;
}

int Publish(const std::string& project, const std::string& state, const std::string& built) {
  auto p = velmor::base::ConfinedRoot::Open(project);
  auto s = velmor::base::ConfinedRoot::Open(state);
  if (!p || !s) {
    std::fprintf(stderr, "open: %s\n", (!p ? p.error() : s.error()).message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto done = velmor::distpublish::PublishDist(velmor::base::Context::Background(), *s, *p, built);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "publish: %s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("time=%.4f\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "tree" && argc == 5) return Tree(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (cmd == "publish" && argc == 5) return Publish(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: %s tree DIR FILES BYTES | publish PROJECT STATE BUILT\n", argv[0]);
  return 2;
}
