#include "pack/config.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <span>
#include <unordered_set>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/keyset.h"
#include "base/text.h"

namespace velmor::pack {

namespace {

using base::JSONTokenKind;

// Deeper documents are refused, as the kit's JSON reader refuses them.
constexpr std::size_t kMaxScanDepth = 1000;
// Objects up to this many keys are checked key by key; larger ones are
// checked once, when they close (or when the walk stops), by sorting
// their keys: a hostile object of many keys then costs a sequential sort
// instead of a random probe per key.
constexpr std::size_t kEagerKeys = 16;

// One open container of the walk. An object's keys so far sit on the
// walk's key stack from keysFrom on; key is the one whose value is being
// read, as decoded (a view of the input, or of the decoded copy when it
// holds escapes).
struct ScanFrame {
  bool object = false;
  bool deferred = false;  // more keys than kEagerKeys: not yet checked
  std::size_t index = 0;  // elements of an array read so far
  std::size_t keysFrom = 0;
  std::string_view key;
};

// Sorts words by their upper 32 bits, keeping the order of words whose
// upper halves are equal: four counting passes of a byte each through
// spare, of the same size.
void SortByUpperHalf(std::vector<uint64_t>& words, std::vector<uint64_t>& spare) {
  spare.resize(words.size());
  for (int shift = 32; shift < 64; shift += 8) {
    std::size_t start[257] = {};
    for (uint64_t w : words) ++start[((w >> shift) & 0xff) + 1];
    for (int b = 0; b < 256; b++) start[b + 1] += start[b];
    for (uint64_t w : words) spare[start[(w >> shift) & 0xff]++] = w;
    words.swap(spare);
  }
}

// The earliest key of a deferred object that equals an earlier one: the
// one the key-by-key check would have reported. Each key becomes one word,
// its keyed hash over its position; sorted by hash, equal hashes come out
// with their positions ascending, and the secret key keeps a hostile
// document from making one long run of equal hashes.
std::optional<std::string_view> FirstRepeatedKey(std::span<const std::string_view> keys,
                                                 std::vector<uint64_t>& order, std::vector<uint64_t>& spare) {
  order.clear();
  for (std::size_t i = 0; i < keys.size(); i++) {
    const uint64_t hash = base::KeyedStringHash{}(keys[i]);
    order.push_back((hash & 0xffffffff00000000ull) | static_cast<uint32_t>(i));
  }
  SortByUpperHalf(order, spare);
  auto position = [&](std::size_t k) { return static_cast<std::size_t>(order[k] & 0xffffffffu); };
  std::size_t best = keys.size();
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && order[end] >> 32 == order[run] >> 32) ++end;
    for (std::size_t j = run + 1; j < end; j++) {
      for (std::size_t i = run; i < j; i++) {
        if (keys[position(i)] == keys[position(j)]) {
          best = std::min(best, position(j));
          break;
        }
      }
    }
    run = end;
  }
  if (best == keys.size()) return std::nullopt;
  return keys[best];
}

// What the walk keeps of the keys, held by each thread from one document to
// the next: a document of many keys then grows these once, not on every
// read, and its pages are not handed back and taken again each time.
struct ScanScratch {
  std::vector<std::string_view> keys;
  std::vector<uint64_t> order, spare;
};

// Past this many bytes the scratch is let go after the walk (a document
// of 100,000 keys keeps about 4 MiB).
constexpr std::size_t kKeptBytes = std::size_t(8) << 20;

std::size_t scratchBytes(const ScanScratch& s) {
  return s.keys.capacity() * sizeof(std::string_view) + (s.order.capacity() + s.spare.capacity()) * sizeof(uint64_t);
}

class DuplicateScan {
 public:
  explicit DuplicateScan(std::string_view data) : tokens_(data), scratch_(threadScratch()) {
    scratch_.keys.clear();
  }
  ~DuplicateScan() {
    if (scratchBytes(scratch_) > kKeptBytes) scratch_ = ScanScratch{};
    scratch_.keys.clear();  // views into this document
  }
  DuplicateScan(const DuplicateScan&) = delete;
  DuplicateScan& operator=(const DuplicateScan&) = delete;

  base::JSONTokenizer& tokens() { return tokens_; }

  // Reads one value and refuses repeated object keys at any depth. The
  // walk keeps its own stack, so nesting costs no call stack.
  base::Status Run() {
    VELMOR_TRY(tokens_.Read(tok_));
    if (!tok_.IsValueStart()) return base::Fail("unexpected end of JSON input");
    VELMOR_TRY(Open(tok_));
    std::vector<std::string_view>& keys = scratch_.keys;
    while (!frames_.empty()) {
      ScanFrame& top = frames_.back();
      if (!tokens_.More()) {
        if (auto closed = tokens_.Read(tok_); !closed) return Stop(closed.error());
        if (top.deferred) {
          if (auto repeated = FirstRepeatedKey(keysOf(top), scratch_.order, scratch_.spare)) {
            return Stop(Repeated(*repeated, frames_.size() - 1));
          }
        }
        keys.resize(top.keysFrom);
        frames_.pop_back();
        continue;
      }
      if (top.object) {
        if (auto key = tokens_.Read(tok_); !key) return Stop(key.error());
        std::string_view view = tok_.raw;
        if (tok_.escaped) view = decoded_.emplace_back(tok_.text);
        if (!top.deferred) {
          for (auto k : keysOf(top)) {
            if (k == view) return Stop(Repeated(view, frames_.size() - 1));
          }
          top.deferred = keys.size() - top.keysFrom + 1 > kEagerKeys;
        }
        keys.push_back(view);
        top.key = view;
      } else {
        ++top.index;
      }
      if (auto value = tokens_.Read(tok_); !value) return Stop(value.error());
      VELMOR_TRY(Open(tok_));
    }
    return base::Ok();
  }

 private:
  static ScanScratch& threadScratch() {
    thread_local ScanScratch scratch;
    return scratch;
  }

  // The keys of frame f: from its start on the key stack to where the
  // frame opened inside it starts, or to the top.
  std::span<const std::string_view> keysOf(const ScanFrame& f) const {
    const ScanFrame* inner = &f + 1;
    std::size_t end = inner != frames_.data() + frames_.size() ? inner->keysFrom : scratch_.keys.size();
    return std::span<const std::string_view>(scratch_.keys).subspan(f.keysFrom, end - f.keysFrom);
  }

  [[gnu::always_inline]] base::Status Open(const base::JSONToken& t) {
    if (t.kind != JSONTokenKind::BeginObject && t.kind != JSONTokenKind::BeginArray) return base::Ok();
    if (frames_.size() >= kMaxScanDepth) return Stop(base::Error::New("exceeded max depth"));
    frames_.push_back(ScanFrame{.object = t.kind == JSONTokenKind::BeginObject, .keysFrom = scratch_.keys.size()});
    return base::Ok();
  }

  // "$", then ".key" or "[i]" for each step down to frame `depth`.
  std::string FramePath(std::size_t depth) const {
    std::string path = "$";
    for (std::size_t i = 0; i < depth; i++) {
      const ScanFrame& f = frames_[i];
      if (f.object) {
        path.append(".").append(f.key);
      } else {
        path.append("[").append(std::to_string(f.index - 1)).append("]");
      }
    }
    return path;
  }

  base::Error Repeated(std::string_view key, std::size_t depth) const {
    return base::Error::New(fmt::format("duplicate field {} at {}", base::Quote(key), FramePath(depth)));
  }

  // The walk stops with err, unless an open object not yet checked holds a
  // repeated key: that came earlier in the document. Outer objects' keys
  // all stand before the inner ones, so the outermost repeat wins.
  base::Status Stop(base::Error err) const {
    for (std::size_t depth = 0; depth < frames_.size(); depth++) {
      const ScanFrame& f = frames_[depth];
      if (!f.deferred) continue;
      if (auto repeated = FirstRepeatedKey(keysOf(f), scratch_.order, scratch_.spare)) {
        return base::Fail(Repeated(*repeated, depth));
      }
    }
    return base::Fail(std::move(err));
  }

  base::JSONTokenizer tokens_;
  // The token being read, its text's room kept from one to the next.
  base::JSONToken tok_;
  ScanScratch& scratch_;
  std::vector<ScanFrame> frames_;
  std::deque<std::string> decoded_;
};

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
  DuplicateScan scan(data);
  if (auto st = scan.Run(); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "decode artifact config: " + st.error().message()));
  }
  return RequireJSONEOF(scan.tokens());
}

const char* ConfigTokenKind(const base::JSONToken& t) {
  switch (t.kind) {
    case JSONTokenKind::String: return "string";
    case JSONTokenKind::Number: return "number";
    case JSONTokenKind::True:
    case JSONTokenKind::False: return "bool";
    case JSONTokenKind::Null: return "null";
    case JSONTokenKind::BeginArray: return "array";
    case JSONTokenKind::BeginObject: return "object";
    default: return "value";
  }
}

// The strict decode of the config, straight from the tokens: no document
// tree is built, and an undefined key ends it where it stands.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(std::string_view data) : tokens_(data) {}

  base::Status Decode(ArtifactConfig& c, std::optional<std::vector<File>>& files) {
    VELMOR_ASSIGN(base::JSONToken t, tokens_.Next());
    if (t.kind == JSONTokenKind::Null) return base::Ok();
    if (t.kind != JSONTokenKind::BeginObject) return TypeError(t, "pack.ArtifactConfig", "");
    return Members([&](const std::string& key, base::JSONToken&& v) -> base::Status {
      if (key == "created") return String(std::move(v), c.Created, key);
      if (key == "name") return String(std::move(v), c.Name, key);
      if (key == "full_name") return String(std::move(v), c.FullName, key);
      if (key == "version") return String(std::move(v), c.Version, key);
      if (key == "runtime") return String(std::move(v), c.Runtime, key);
      if (key == "runtime_name") return String(std::move(v), c.RuntimeName, key);
      if (key == "runtime_version") return String(std::move(v), c.RuntimeVersion, key);
      if (key == "runtime_image") return String(std::move(v), c.RuntimeImage, key);
      if (key == "entrypoint") return Strings(v, c.Entrypoint, key);
      if (key == "files") return Files(v, files);
      return base::Failf("json: unknown field {}", base::Quote(key));
    });
  }

 private:
  static base::Status TypeError(const base::JSONToken& t, std::string_view type, std::string_view field) {
    if (field.empty()) return base::Failf("json: cannot unmarshal {} into value of type {}", ConfigTokenKind(t), type);
    return base::Failf("json: cannot unmarshal {} into field {} of type {}", ConfigTokenKind(t), field, type);
  }

  // Calls member(key, first token of its value) for each member of the
  // object just opened; member must consume the whole value.
  template <class F>
  base::Status Members(F&& member) {
    for (;;) {
      VELMOR_ASSIGN(base::JSONToken key, tokens_.Next());
      if (key.kind == JSONTokenKind::EndObject) return base::Ok();
      VELMOR_ASSIGN(base::JSONToken value, tokens_.Next());
      VELMOR_TRY(member(key.text, std::move(value)));
    }
  }

  static base::Status String(base::JSONToken&& t, std::string& out, std::string_view field) {
    if (t.kind == JSONTokenKind::Null) return base::Ok();
    if (t.kind != JSONTokenKind::String) return TypeError(t, "string", field);
    out = std::move(t.text);
    return base::Ok();
  }

  static base::Status Int64(const base::JSONToken& t, int64_t& out, std::string_view field) {
    if (t.kind == JSONTokenKind::Null) return base::Ok();
    if (t.kind != JSONTokenKind::Number) return TypeError(t, "int64", field);
    const std::string& lit = t.text;
    auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    if (ec != std::errc() || ptr != lit.data() + lit.size()) {
      return base::Failf("json: cannot unmarshal number {} into field {} of type int64", lit, field);
    }
    return base::Ok();
  }

  base::Status Strings(const base::JSONToken& t, std::vector<std::string>& out, std::string_view field) {
    out.clear();
    if (t.kind == JSONTokenKind::Null) return base::Ok();
    if (t.kind != JSONTokenKind::BeginArray) return TypeError(t, "[]string", field);
    for (;;) {
      VELMOR_ASSIGN(base::JSONToken item, tokens_.Next());
      if (item.kind == JSONTokenKind::EndArray) return base::Ok();
      std::string s;
      VELMOR_TRY(String(std::move(item), s, field));
      out.push_back(std::move(s));
    }
  }

  base::Status Files(const base::JSONToken& t, std::optional<std::vector<File>>& out) {
    out.reset();
    if (t.kind == JSONTokenKind::Null) return base::Ok();
    if (t.kind != JSONTokenKind::BeginArray) return TypeError(t, "[]pack.File", "files");
    out.emplace();
    for (;;) {
      VELMOR_ASSIGN(base::JSONToken item, tokens_.Next());
      if (item.kind == JSONTokenKind::EndArray) return base::Ok();
      File& f = out->emplace_back();
      if (item.kind == JSONTokenKind::Null) continue;
      if (item.kind != JSONTokenKind::BeginObject) return TypeError(item, "pack.File", "files");
      VELMOR_TRY(Members([&](const std::string& key, base::JSONToken&& v) -> base::Status {
        if (key == "path") return String(std::move(v), f.Path, "files.path");
        if (key == "size") return Int64(v, f.Size, "files.size");
        if (key == "sha256") return String(std::move(v), f.SHA256, "files.sha256");
        if (key == "mode") return Int64(v, f.Mode, "files.mode");
        return base::Failf("json: unknown field {}", base::Quote(key));
      }));
    }
  }

  base::JSONTokenizer tokens_;
};

}  // namespace

base::Result<ArtifactConfig> DecodeArtifactConfig(std::string_view data) {
  VELMOR_TRY(RejectDuplicateJSONFields(data));
  // The walk above already proved the data to be exactly one value with
  // no repeated key, so the decode reads it once, front to back.
  ArtifactConfig config;
  std::optional<std::vector<File>> files;
  if (auto st = ConfigDecoder(data).Decode(config, files); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), "decode artifact config: " + st.error().message()));
  }
  if (!files) return base::Fail("artifact config does not contain a file inventory");
  config.Files = std::move(*files);
  VELMOR_TRY(ValidateFileInventory(config.Files));
  return config;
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
