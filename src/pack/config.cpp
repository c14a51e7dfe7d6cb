#include "pack/config.h"

#include <unordered_set>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/text.h"

namespace velmor::pack {

namespace {

using base::JSONTokenKind;

// Keys already seen in one object: a short list first, a hash set once the
// object grows, so that a hostile object of many keys stays linear.
class ConfigKeySet {
 public:
  bool Insert(const std::string& key) {
    if (!set_.empty()) return set_.insert(key).second;
    for (const auto& k : small_) {
      if (k == key) return false;
    }
    small_.push_back(key);
    if (small_.size() > 8) {
      set_.insert(small_.begin(), small_.end());
      small_.clear();
    }
    return true;
  }

 private:
  std::vector<std::string> small_;
  std::unordered_set<std::string> set_;
};

struct ScanFrame {
  bool object;
  std::size_t index = 0;
  std::string segment;  // how the parent reaches this value: ".key" or "[i]"
  ConfigKeySet keys;
};

std::string FramePath(const std::vector<ScanFrame>& frames) {
  std::string path = "$";
  for (const auto& f : frames) path += f.segment;
  return path;
}

// Reads one value and refuses repeated object keys at any depth. The walk
// keeps its own stack, so nesting depth costs no call stack.
base::Status ScanJSONValue(base::JSONTokenizer& tokens) {
  std::vector<ScanFrame> frames;
  auto open = [&](const base::JSONToken& t, std::string segment) {
    if (t.kind == JSONTokenKind::BeginObject || t.kind == JSONTokenKind::BeginArray) {
      frames.push_back(ScanFrame{t.kind == JSONTokenKind::BeginObject, 0, std::move(segment), {}});
    }
  };
  VELMOR_ASSIGN(base::JSONToken first, tokens.Next());
  if (!first.IsValueStart()) return base::Fail("unexpected end of JSON input");
  open(first, "");
  while (!frames.empty()) {
    ScanFrame& top = frames.back();
    if (!tokens.More()) {
      VELMOR_TRY(tokens.Next());  // the closing token, or the tokenizer's error
      frames.pop_back();
      continue;
    }
    if (top.object) {
      VELMOR_ASSIGN(base::JSONToken key, tokens.Next());
      if (!top.keys.Insert(key.text)) {
        return base::Failf("duplicate field {} at {}", base::Quote(key.text), FramePath(frames));
      }
      VELMOR_ASSIGN(base::JSONToken value, tokens.Next());
      open(value, "." + key.text);
    } else {
      const std::size_t index = top.index++;
      VELMOR_ASSIGN(base::JSONToken value, tokens.Next());
      open(value, "[" + std::to_string(index) + "]");
    }
  }
  return base::Ok();
}

// Nothing but white space may follow the document.
base::Status RequireJSONEOF(base::JSONTokenizer& tokens) {
  auto t = tokens.Next();
  if (!t) return base::Fail(base::Error::Wrapf(t.error(), "decode artifact config: " + t.error().message()));
  if (t->kind == JSONTokenKind::End) return base::Ok();
  while (tokens.Depth() > 0) {
    auto inner = tokens.Next();
    if (!inner) {
      return base::Fail(base::Error::Wrapf(inner.error(), "decode artifact config: " + inner.error().message()));
    }
  }
  return base::Fail("artifact config contains trailing JSON value");
}

base::Status RejectDuplicateJSONFields(std::string_view data) {
  base::JSONTokenizer tokens(data);
  if (auto st = ScanJSONValue(tokens); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "decode artifact config: " + st.error().message()));
  }
  return RequireJSONEOF(tokens);
}

// The record as the decoder fills it: files kept apart so that absent and
// null can be told from an empty list.
struct DecodedConfig {
  ArtifactConfig config;
  std::optional<std::vector<File>> files;
};

}  // namespace

base::Status DecodeJSON(base::ObjectReader& r, File& f) {
  r.Field("path", f.Path);
  r.Field("size", f.Size);
  r.Field("sha256", f.SHA256);
  r.Field("mode", f.Mode);
  return r.Finish();
}

namespace {

base::Status DecodeJSON(base::ObjectReader& r, DecodedConfig& d) {
  ArtifactConfig& c = d.config;
  r.Field("created", c.Created);
  r.Field("name", c.Name);
  r.Field("full_name", c.FullName);
  r.Field("version", c.Version);
  r.Field("runtime", c.Runtime);
  r.Field("runtime_name", c.RuntimeName);
  r.Field("runtime_version", c.RuntimeVersion);
  r.Field("runtime_image", c.RuntimeImage);
  r.Field("entrypoint", c.Entrypoint);
  r.Field("files", d.files);
  return r.Finish();
}

}  // namespace

base::Result<ArtifactConfig> DecodeArtifactConfig(std::string_view data) {
  VELMOR_TRY(RejectDuplicateJSONFields(data));
  // The walk above already proved the data to be exactly one value.
  DecodedConfig decoded;
  if (auto st = base::Unmarshal(data, decoded, {.fold_case = false, .strict = true}); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "decode artifact config: " + st.error().message()));
  }
  if (!decoded.files) return base::Fail("artifact config does not contain a file inventory");
  decoded.config.Files = std::move(*decoded.files);
  VELMOR_TRY(ValidateFileInventory(decoded.config.Files));
  return std::move(decoded.config);
}

base::Status ValidateFileInventory(const std::vector<File>& files) {
  for (std::size_t i = 0; i < files.size(); i++) {
    const File& f = files[i];
    const std::string& p = f.Path;
    if (p.empty() || manifest::CleanPath(p) != p || p == "." || p == ".." || p.starts_with('/') ||
        p.starts_with("../") || p.find('\\') != std::string::npos) {
      return base::Failf("invalid inventory path {}", base::Quote(p));
    }
    if (f.Size < 0 || (f.Mode != 420 && f.Mode != 493)) {
      return base::Failf("invalid inventory metadata for {}", base::Quote(p));
    }
    bool hex = f.SHA256.size() == 64;
    for (char c : f.SHA256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) return base::Failf("invalid inventory digest for {}", base::Quote(p));
    if (i > 0 && !(files[i - 1].Path < p)) return base::Fail("inventory is not uniquely sorted");
  }
  return base::Ok();
}

base::Status ValidateArtifactMetadata(const std::map<std::string, std::string>& annotations,
                                      const std::vector<File>& files, const ArtifactConfig& config,
                                      const manifest::Manifest& m) {
  for (std::string_view key : kRequiredAnnotations) {
    if (!annotations.contains(std::string(key))) {
      return base::Failf("required OCI annotation {} is missing", base::Quote(key));
    }
  }
  auto ann = [&](std::string_view key) -> const std::string& { return annotations.find(std::string(key))->second; };
  const std::string runtimeName = RuntimeName(m);
  const std::string wantVersion = m.Version.empty() ? "latest" : m.Version;
  const std::string created(kConfigCreated);
  struct Row {
    std::string_view label;
    const std::string& got;
    const std::string& want;
  };
  const Row rows[] = {
      {"config creation timestamp", config.Created, created},
      {"config full name", config.FullName, m.Name},
      {"config version", config.Version, wantVersion},
      {"config runtime name", config.RuntimeName, runtimeName},
      {"config runtime version", config.RuntimeVersion, m.Runtime.Version},
      {"config runtime image", config.RuntimeImage, m.Runtime.Image},
      {"annotation name", ann("ai.quillon.name"), config.Name},
      {"annotation full name", ann("ai.quillon.full_name"), config.FullName},
      {"annotation version", ann("ai.quillon.version"), config.Version},
      {"annotation runtime", ann("ai.quillon.runtime"), config.Runtime},
      {"annotation runtime name", ann("ai.quillon.runtime.name"), config.RuntimeName},
      {"annotation runtime version", ann("ai.quillon.runtime.version"), config.RuntimeVersion},
      {"annotation runtime image", ann("ai.quillon.runtime.image"), config.RuntimeImage},
      {"OCI title annotation", ann("org.opencontainers.image.title"), config.Name},
      {"OCI version annotation", ann("org.opencontainers.image.version"), config.Version},
  };
  for (const Row& row : rows) {
    if (row.got != row.want) {
      return base::Failf("{} conflicts: got {}, want {}", row.label, base::Quote(row.got), base::Quote(row.want));
    }
  }
  if (config.Name.empty() || config.FullName.empty() || config.Version.empty()) {
    return base::Fail("artifact config identity fields must not be empty");
  }
  if (config.Entrypoint != m.Runtime.Command) return base::Fail("config entrypoint conflicts with attached manifest");
  const std::string kind = DetectRuntime(files, m);
  if (config.Runtime != kind) {
    return base::Failf("config runtime conflicts: got {}, want {}", base::Quote(config.Runtime), base::Quote(kind));
  }
  VELMOR_ASSIGN(std::optional<std::string> entrypoint, CheckedPackageEntrypoint(m));
  if (entrypoint && !InventoryContains(files, *entrypoint)) {
    return base::Failf("runtime entrypoint {} is missing from package-layer inventory", base::Quote(*entrypoint));
  }
  return base::Ok();
}

}  // namespace velmor::pack
