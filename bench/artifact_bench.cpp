// Driver of bench/artifact.sh: one case per run, so that each reports its
// own peak memory. Prints "<case> <median ms> <peak KiB>".
//
//   artifact_bench verify <file> <digest>
//   artifact_bench <case> [iterations]
//
// Cases over generated 1 MiB inputs: config, config-json, config-wide,
// config-wide-json, config-deep, manifest, manifest-yaml, manifest-wide,
// manifest-wide-yaml, manifest-deep.
#include <sys/resource.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "blobsource/blobsource.h"
#include "manifest/manifest.h"
#include "pack/config.h"

namespace {

using namespace velmor;

// Times one decoder over one input and prints a single line of figures. The builders below make
// inputs of about 1 MiB in memory, so disk reads play no part in the generated cases. For these,
// main pairs an input with a closure that decodes it and checks the outcome, and MedianMs runs
// that closure repeatedly. The config and manifest decoders must refuse the wide and deep inputs;
// an unexpected outcome ends the process before a figure is printed. The verify case times a
// single check of a file instead.
constexpr std::size_t kMiB = 1 << 20;

std::string RealisticConfig() {
  std::string files;
  const std::string sha(64, 'c');
  for (int i = 0; i < 8000; i++) {
    if (i) files += ',';
    // Ten modules share a directory: i = 25 gives src/dir_0002/module_0025.js. An entry is 137
    // bytes, so 8000 of them with their commas come to 1,103,999 bytes, slightly over 1 MiB.
    files += fmt::format(R"({{"path":"src/dir_{:04}/module_{:04}.js","size":{},"sha256":"{}","mode":420}})", i / 10, i,
                         1000 + i, sha);
  }
  return R"({"created":"1970-01-01T00:00:00Z","name":"reviewer","full_name":"team/reviewer","version":"1.0.0",)"
         R"("runtime":"custom","files":[)" + files + "]}";
}

std::string WideConfig() {
  std::string out = R"({"files":[],"x":{)";
  // The 32 bytes held back leave room for the last entry (11 bytes at five digits) and the two
  // closing braces, so the result stays under 1 MiB with about 96,000 distinct keys.
  for (int i = 0; out.size() < kMiB - 32; i++) out += fmt::format(R"({}"k{}":0)", i ? "," : "", i);
  return out + "}}";
}

std::string DeepConfig() {
  // Within the reader's depth limit, nested again and again up to 1 MiB.
  std::string unit = std::string(900, '[') + std::string(900, ']');
  // Every unit closes its 900 arrays before the next begins, so depth peaks at 902, counting the
  // outer object and array, however many units follow.
  std::string out = R"({"files":[],"x":[)";
  while (out.size() < kMiB - unit.size()) out += unit + ",";
  // JSON allows no trailing comma, and the loop leaves one after the last unit.
  out.pop_back();
  return out + "]}";
}

std::string RealisticManifest() {
  std::string out =
      "name: team/reviewer\nversion: 1.0.0\nruntime:\n  name: process\n  version: '22'\n  command: [bin/run]\n"
      "triggers:\n  files_changed:\n";
  int i = 0;
  for (; out.size() < kMiB / 2; i++) out += fmt::format("    - 'src/area_{:04}/pkg_{:05}/**/*.go'\n", i / 50, i);
  out += "detection:\n  files:\n";
  // i carries on from the loop above, so these paths name other packages than the trigger patterns
  // do.
  for (; out.size() < kMiB - 64; i++) out += fmt::format("    - src/area_{:04}/pkg_{:05}/main.go\n", i / 50, i);
  return out;
}

std::string WideManifest() {
  std::string out;
  // Comes to 988,890 bytes, since the key's digits grow with i.
  for (int i = 0; i < 100000; i++) out += fmt::format("k{}: v\n", i);
  return out;
}

// No bracket is closed, so a reader meets 1,048,576 nested flow sequences and then the end of the
// input.
std::string DeepManifest() { return std::string(kMiB, '['); }

// A bare libyaml event scan: the floor any YAML reader stands on.
void YamlScan(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  // The parser reads from text without copying it, so text has to outlive the parser.
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&p, &e)) break;
    // Read before the delete below, which clears the event.
    const bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    if (end) break;
  }
  yaml_parser_delete(&p);
}

double MedianMs(int iterations, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < iterations; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With the default 15 runs this is index 7, the eighth fastest; an even count takes the upper of
  // the two middle values.
  return times[times.size() / 2];
}

// A high-water mark for the whole process, in KiB on Linux: building the input counts towards it
// as well as decoding.
long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Results that must not be optimised away.
volatile std::size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: artifact_bench verify <file> <digest> | <case> [iterations]\n");
    return 2;
  }
  const std::string name = argv[1];
  if (name == "verify") {
    if (argc != 4) return 2;
    auto src = blobsource::File(argv[2], argv[3]);
    if (!src) {
      std::fprintf(stderr, "%s\n", src.error().message().c_str());
      return 1;
    }
    // Opening the source came before the clock starts, so the figure covers Verify alone.
    auto start = std::chrono::steady_clock::now();
    auto st = blobsource::Verify(*src);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("%s %.3f %ld\n", name.c_str(), ms, PeakKiB());
    return 0;
  }
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 15;
  std::string input;
  std::function<void()> fn;
  // Exits at once, so the closures can use the value or the error right after the check.
  auto expectOk = [](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "%s failed\n", what.c_str());
      std::exit(1);
    }
  };
  if (name == "config") {
    input = RealisticConfig();
    // Captures main's locals by reference; they outlive the MedianMs call that runs it.
    fn = [&] {
      auto c = pack::DecodeArtifactConfig(input);
      expectOk(c.has_value(), name + (c ? "" : ": " + c.error().message()));
      g_sink = g_sink + c->Files.size();
    };
  } else if (name == "config-json") {
    input = RealisticConfig();
    fn = [&] {
      auto j = base::Parse(input);
      expectOk(j.has_value(), name);
      g_sink = g_sink + j->size();
    };
  } else if (name == "config-wide-json") {
    // The floor of the wide case: one plain parse of the same input.
    input = WideConfig();
    fn = [&] {
      auto j = base::Parse(input);
      expectOk(j.has_value(), name);
      g_sink = g_sink + j->size();
    };
  } else if (name == "config-wide" || name == "config-deep") {
    input = name == "config-wide" ? WideConfig() : DeepConfig();
    fn = [&] {
      auto c = pack::DecodeArtifactConfig(input);  // refused: an undefined key
      expectOk(!c.has_value(), name);
      g_sink = g_sink + c.error().message().size();
    };
  } else if (name == "manifest") {
    input = RealisticManifest();
    fn = [&] {
      auto m = manifest::Parse(input);
      expectOk(m.has_value(), name + (m ? "" : ": " + m.error().message()));
      g_sink = g_sink + m->Detection.Files.size();
    };
  } else if (name == "manifest-yaml") {
    input = RealisticManifest();
    fn = [&] { YamlScan(input); };
  } else if (name == "manifest-wide-yaml") {
    input = WideManifest();
    fn = [&] { YamlScan(input); };
  } else if (name == "manifest-wide" || name == "manifest-deep") {
    input = name == "manifest-wide" ? WideManifest() : DeepManifest();
    fn = [&] {
      auto m = manifest::Parse(input);  // refused
      expectOk(!m.has_value(), name);
      g_sink = g_sink + m.error().message().size();
    };
  } else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  const double ms = MedianMs(iterations, fn);
  // Generated cases add a fourth field, the input's size in bytes, which verify does not print.
  std::printf("%s %.3f %ld %zu\n", name.c_str(), ms, PeakKiB(), input.size());
  return 0;
}
