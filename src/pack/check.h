// The pre-flight: what packing a project would give, found by running the
// layer writer into a sink that keeps nothing, with warnings for files
// that look like credentials. Builds nothing and writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pack/config.h"
#include "pack/create.h"

namespace velmor::pack {

inline constexpr std::string_view kSecretRiskKind = "secret-risk";
inline constexpr std::string_view kSecretRiskMessage =
    "path resembles a credential or private-key file; review before packing";

struct Warning {
  std::string Path;
  std::string Kind;
  std::string Message;
  bool operator==(const Warning&) const = default;
};

struct Preflight {
  std::string Name;
  std::string Version;
  std::string Runtime;
  std::vector<File> Files;
  std::vector<Warning> Warnings;
};

template <class V, base::RecordOf<Warning> R>
void JSONFields(V& v, R& w) {
  v("path", w.Path);
  v("kind", w.Kind);
  v("message", w.Message);
}

template <class V, base::RecordOf<Preflight> R>
void JSONFields(V& v, R& p) {
  v("name", p.Name);
  v("version", p.Version);
  v("runtime", p.Runtime);
  v("files", p.Files);
  v("warnings", p.Warnings);
}

// Whether a packed path looks like a credential or private key.
bool SecretRisk(std::string_view path);

// One warning per flagged inventory path, in inventory order.
std::vector<Warning> WarningsForFiles(const std::vector<File>& files);

// Reads Dir, NameOverride, Builder and ParseReference of the options.
// A failure to close the project after an otherwise good check comes back
// beside a full Preflight: callers test the error first.
struct CheckResult {
  Preflight preflight;
  base::Error err;
};
CheckResult Check(const base::Context& ctx, const Options& options);

}  // namespace velmor::pack
