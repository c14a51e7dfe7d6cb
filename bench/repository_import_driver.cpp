// Driver of bench/repository-import.sh until packing exists: imports a
// package made from a directory and its layer archive, and reports time,
// durable steps and peak memory.
//
//   velmor-repository-import-bench tree DIR FILES BYTES   write FILES files of about BYTES in all
//   velmor-repository-import-bench import ROOT DIR LAYER NAME VERSION [REF]
//   velmor-repository-import-bench fill ROOT DIR LAYER COUNT
//
// DIR holds the package's files, ziruvovod.yaml among them (fill: without
// it, each package gets its own attached copy); LAYER is the gzip tar of
// DIR. The layer is read from its file, never held whole.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "blobsource/blobsource.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "repository/repository.h"
#include "rootreplace/failpoint.h"

namespace {

namespace fs = std::filesystem;
using velmor::base::JSON;
namespace repository = velmor::repository;

// Filled by CountStep and read by ImportCommand; a step that never happened reads as 0, since
// operator[] creates it.
std::map<std::string, long> steps;
// Returns Ok every time, so as the hook it only counts and reports no failure of its own.
velmor::base::Status CountStep(std::string_view step) {
  steps[std::string(step)]++;
  return velmor::base::Ok();
}

// Holds the whole file in memory. A file that cannot be opened gives an empty string, the same as
// an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Name and version go in unescaped, while "22" is quoted so that YAML keeps it a string. Runtime
// and command repeat what Build writes into the config, so change them together.
std::string Yaml(const std::string& name, const std::string& version) {
  return "name: " + name + "\nversion: " + version + "\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/index.js]\n";
}

// The fixed seed makes equal arguments give an equal tree. dist/index.js counts as one of the
// files, so the loop writes one fewer: 1000 files and 10000000 bytes give 999 source files of
// about 10000 bytes.
int Tree(const std::string& dir, long files, long bytes) {
  std::mt19937_64 rng(42);
  const long each = files > 0 ? bytes / files : 0;
  fs::create_directories(dir + "/dist");
  std::ofstream(dir + "/dist/index.js") << "console.log(1)\n";
  // Build looks at the owner's execute bit, so this file enters the inventory with mode 493.
  fs::permissions(dir + "/dist/index.js", fs::perms(0755));
  for (long i = 0; i < files - 1; i++) {
    // Spreads the files over 50 directories: i = 123 gives src/m23/f00123.js.
    std::string sub = fmt::format("{}/src/m{:02}", dir, i % 50);
    fs::create_directories(sub);
    std::string content;
    // Whole words are added until the size is reached, so a file can run over by up to 8 bytes,
    // the longest word having 9. The 14 in the loop must stay the number of words.
    content.reserve(static_cast<std::size_t>(each));
    // Text that compresses about as source code does.
    static const char* words[] = {"const ", "value", " = ", "return ", "function ", "(x)", ";\n", "{", "}", "if ", "else ", "0x", "1f", "a7"};
    while (static_cast<long>(content.size()) < each) content += words[rng() % 14];
    std::ofstream(fmt::format("{}/f{:05}.js", sub, i), std::ios::binary) << content;
  }
  return 0;
}

// The package of a directory: inventory, config, attached ziruvovod.yaml
// (written into the directory too) and image manifest.
struct Built {
  // The config must stay the very bytes the manifest was made from, as ImportBuilt pairs it with
  // the manifest's config descriptor.
  std::string config, yaml, layer_digest;
  int64_t layer_size = 0;
  velmor::oci::EncodedManifest manifest;
};

// The attached ziruvovod.yaml is the one in the directory when there is
// one, else one made for name and version (a layer without it is allowed).
velmor::base::Result<Built> Build(const std::string& dir, const std::string& layer, const std::string& name,
                                  const std::string& version) {
  Built b;
  // A made text stays in memory, so the inventory below, which lists what the directory holds, has
  // no entry for it.
  b.yaml = fs::exists(dir + "/ziruvovod.yaml") ? Slurp(dir + "/ziruvovod.yaml") : Yaml(name, version);
  std::vector<std::pair<std::string, JSON>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).string();
    std::string content = Slurp(e.path());
    bool exec = (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    JSON f = JSON::object();
    f["path"] = rel;
    f["size"] = content.size();
    f["sha256"] = velmor::base::Sha256Hex(content);
    // Decimal for 0755 and 0644, as JSON has no octal numbers.
    f["mode"] = exec ? 493 : 420;
    files.emplace_back(rel, f);
  }
  // Directory iteration has no set order; sorting by path keeps the config bytes, and so their
  // digest, the same for the same files.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  JSON list = JSON::array();
  for (auto& [_, f] : files) list.push_back(f);
  // Keeps what follows the last slash: fill/pkg00007 becomes pkg00007, and a name without a slash
  // stays whole.
  std::string short_name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  JSON cfg = JSON::object();
  // A constant, because the current time would change the config digest on every run.
  cfg["created"] = "1970-01-01T00:00:00Z";
  cfg["name"] = short_name;
  cfg["full_name"] = name;
  cfg["version"] = version;
  cfg["runtime"] = "typescript";
  cfg["runtime_name"] = "node";
  cfg["runtime_version"] = "22";
  cfg["entrypoint"] = JSON::array({"dist/index.js"});
  cfg["files"] = list;
  b.config = velmor::base::Write(cfg);
  std::string layer_bytes_digest;
  {
    velmor::base::Sha256Hasher h;
    std::ifstream in(layer, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The last read comes up short and ends the loop, but gcount still gives its bytes: 2.5 MiB is
    // hashed as 1, 1 and 0.5 MiB. A size that is an exact multiple costs one more read of 0 bytes.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
      b.layer_size += in.gcount();
    }
    b.layer_digest = "sha256:" + velmor::base::HexEncode(h.Final());
  }
  velmor::oci::Descriptor layer_desc{.MediaType = std::string(velmor::oci::kZiruvovodLayerMediaType),
                                     .Digest = b.layer_digest,
                                     .Size = b.layer_size};
  velmor::oci::Annotations ann = {{"org.opencontainers.image.title", short_name}, {"org.opencontainers.image.version", version},
                                  {"ai.quillon.name", short_name},               {"ai.quillon.full_name", name},
                                  {"ai.quillon.version", version},               {"ai.quillon.runtime", "typescript"},
                                  {"ai.quillon.runtime.name", "node"},           {"ai.quillon.runtime.version", "22"},
                                  {"ai.quillon.runtime.image", ""}};
  VELMOR_ASSIGN(b.manifest, velmor::oci::NewManifest(b.config, ann, layer_desc));
  return b;
}

// The manifest, yaml and config come from memory and the layer from its file, under the digest
// Build computed. The layer file must therefore not change between Build and this call.
velmor::base::Result<repository::Record> ImportBuilt(const repository::Repository& repo, const Built& b, const std::string& layer,
                                                     const std::string& name, const std::string& version, const std::string& ref) {
  VELMOR_ASSIGN(velmor::blobsource::SourcePtr layer_source, velmor::blobsource::File(layer, b.layer_digest));
  repository::SourceImport in{.Reference = ref,
                              .Name = name,
                              .Version = version,
                              .Manifest = velmor::blobsource::Bytes(b.manifest.Bytes),
                              .ZiruvovodManifest = velmor::blobsource::Bytes(b.yaml),
                              .Blobs = {velmor::oci::SourceBlob{b.manifest.Manifest.Config, velmor::blobsource::Bytes(b.config)},
                                        velmor::oci::SourceBlob{b.manifest.Manifest.Layers.at(0), layer_source}}};
  return repo.ImportSources(velmor::base::Context::Background(), in);
}

// Runs Build on each call, so FillCommand hashes the directory and the layer again for every
// package. ImportCommand calls the two halves itself to time only the second.
velmor::base::Result<repository::Record> Import(const repository::Repository& repo, const std::string& dir, const std::string& layer,
                                                const std::string& name, const std::string& version, const std::string& ref) {
  VELMOR_ASSIGN(Built b, Build(dir, layer, name, version));
  return ImportBuilt(repo, b, layer, name, version, ref);
}

// The highest value since the process started, not the current one; Linux gives it in KiB.
long PeakRssKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Takes ROOT DIR LAYER NAME VERSION [REF]; main makes sure of the first five, and a missing REF
// becomes the empty string.
int ImportCommand(const std::vector<std::string>& a) {
  repository::Repository repo{.Root = a[0]};
  if (auto st = repo.init(); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }
  // The package is built before the clock starts: packing is not import.
  auto prepared = Build(a[1], a[2], a[3], a[4]);
  if (!prepared) {
    std::fprintf(stderr, "build: %s\n", prepared.error().message().c_str());
    return 1;
  }
  // Set only after init and Build, so the counts cover the import alone.
  velmor::rootreplace::failpoint_hook = CountStep;
  auto start = std::chrono::steady_clock::now();
  auto rec = ImportBuilt(repo, *prepared, a[2], a[3], a[4], a.size() > 5 ? a[5] : "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Removed before the result is looked at, so that success and failure both leave no hook behind.
  velmor::rootreplace::failpoint_hook = nullptr;
  if (!rec) {
    std::fprintf(stderr, "import: %s\n", rec.error().message().c_str());
    return 1;
  }
  // With 3 fsync and 2 fsync-dir steps this is 5 flushes.
  long flushes = steps["fsync"] + steps["fsync-dir"];
  long files = steps["rename"] + steps["link"];
  // Unlike the time and the counts, peak_rss covers the whole process, including Build, which
  // reads each file of the directory whole.
  std::printf("time=%.4fs flushes=%ld file_flushes=%ld dir_flushes=%ld files_placed=%ld peak_rss=%ldKiB\n", secs, flushes,
              steps["fsync"], steps["fsync-dir"], files, PeakRssKiB());
  return 0;
}

// Takes ROOT DIR LAYER COUNT and stops at the first package that fails. A COUNT that is not a
// number reads as 0 and imports nothing.
int FillCommand(const std::vector<std::string>& a) {
  repository::Repository repo{.Root = a[0]};
  if (auto st = repo.init(); !st) return 1;
  long count = std::atol(a[3].c_str());
  for (long i = 0; i < count; i++) {
    // Every package its own name and a reference, as a long-used
    // repository has them; the layer is shared.
    std::string name = fmt::format("fill/pkg{:05}", i);
    // For i = 7 the reference is fill/pkg00007:1.0.0. The name goes into the config, so each
    // package has its own config and manifest over the one layer.
    auto rec = Import(repo, a[1], a[2], name, "1.0.0", name + ":1.0.0");
    if (!rec) {
      std::fprintf(stderr, "fill %ld: %s\n", i, rec.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "tree") return Tree(args[1], std::atol(args[2].c_str()), std::atol(args[3].c_str()));
  // The mode word is dropped, so ROOT is a[0] in the command; six arguments are the mode and five
  // values, a seventh is REF.
  if (args.size() >= 6 && args[0] == "import") return ImportCommand({args.begin() + 1, args.end()});
  if (args.size() == 5 && args[0] == "fill") return FillCommand({args.begin() + 1, args.end()});
  // Prints the text Build would make for this name and version, without touching a repository.
  if (args.size() == 3 && args[0] == "yaml") {
    std::fputs(Yaml(args[1], args[2]).c_str(), stdout);
    return 0;
  }
  // Exit code 2 marks a wrong call, 1 a command that failed.
  std::fprintf(stderr, "usage: see bench/repository-import.sh\n");
  return 2;
}
