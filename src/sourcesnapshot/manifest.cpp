#include "sourcesnapshot/manifest.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "base/keyset.h"
#include "base/parallel.h"
#include "base/text.h"
#include "sourcesnapshot/base64_stream.h"
#include "sourcesnapshot/hex_bytes.h"

namespace velmor::sourcesnapshot {

// Found by argument-dependent lookup from the kit's record decoder.
base::Status DecodeJSON(base::ObjectReader& r, Entry& e);

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// The first line Git LFS writes into every pointer file.
constexpr std::string_view kLFSPointerLine = "version https://git-lfs.github.com/spec/v1\n";
static_assert(kLFSPointerLine.size() == 43);

constexpr std::string_view kDomain{"velmor-source-tree-v1\0", 22};

base::Status decodeSide(base::ObjectReader& r, std::string_view name, std::vector<Entry>& side, bool& null) {
  const base::JSON* v = r.Find(name);
  null = v == nullptr || v->is_null();
  if (null) return base::Ok();
  return r.DecodeValue(*v, side, std::string(name));
}

base::Status decodeBlobs(base::ObjectReader& r, Manifest& m) {
  const base::JSON* v = r.Find("blobs");
  m.BlobsNull = v == nullptr || v->is_null();
  if (m.BlobsNull) return base::Ok();
  if (!v->is_object()) return base::Fail("blobs is not an object");
  for (const auto& [hash, value] : v->items()) {
    if (value.is_null()) {
      m.Blobs.insert_or_assign(hash, std::string());
      continue;
    }
    if (!value.is_string()) return base::Fail("blob is not a string");
    VELMOR_ASSIGN(std::string bytes, base::Base64Decode(value.get_ref<const std::string&>(), base::Base64Variant::kStd));
    m.Blobs.insert_or_assign(hash, std::move(bytes));
  }
  return base::Ok();
}

base::Status decodeManifest(const base::JSON& doc, Manifest& m) {
  base::ObjectReader r(doc, {.strict = true});
  r.Field("version", m.Version);
  r.Field("scope", m.Scope);
  r.Field("baseRef", m.BaseRef);
  r.Field("headRef", m.HeadRef);
  if (base::Status st = decodeSide(r, "base", m.Base, m.BaseNull); !st) r.Fail(st.error());
  if (base::Status st = decodeSide(r, "target", m.Target, m.TargetNull); !st) r.Fail(st.error());
  if (base::Status st = decodeBlobs(r, m); !st) r.Fail(st.error());
  return r.Finish();
}

bool lowerHex64(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The distinct contents one side names, each with its size: open
// addressing over one array sized for the side, since a map of nodes cost
// an allocation per entry, and a fresh page fault every few of them. A
// slot holds where the hash's 64 digits are, which the entry keeps.
class contentSizes {
 public:
  static constexpr std::size_t kHashLen = 64;
  // Room for entries contents; add no more than that.
  void reserve(std::size_t entries) { slots_.assign(std::bit_ceil(std::max<std::size_t>(16, entries * 2)), {}); }
  // Adds the content (a hash of kHashLen digits) unless it is there
  // already.
  void add(std::string_view hash, int64_t size) {
    if (hash.size() != kHashLen) return;
    slot& s = slots_[slotOf(hash)];
    if (s.hash) return;
    s = {hash.data(), size};
    count_++;
  }
  bool contains(std::string_view hash) const {
    return hash.size() == kHashLen && !slots_.empty() && slots_[slotOf(hash)].hash;
  }
  std::size_t size() const { return count_; }
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (const slot& s : slots_) {
      if (s.hash) fn(std::string_view(s.hash, kHashLen), s.size);
    }
  }

 private:
  struct slot {
    const char* hash = nullptr;
    int64_t size = 0;
  };
  // The slot holding hash, or the free one where it would go; the table,
  // at most half full, always has one.
  std::size_t slotOf(std::string_view hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(hash) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].hash || std::memcmp(slots_[i].hash, hash.data(), kHashLen) == 0) return i;
    }
  }
  std::vector<slot> slots_;
  std::size_t count_ = 0;
};

// One side's checks: its first fault, and the size of each distinct
// content it names.
struct sideCheck {
  base::Status status = base::Ok();
  contentSizes sizes;
};

void validateSide(const Manifest& m, const std::vector<Entry>& side, const Limits& lim, bool hashesKnown,
                  sideCheck& out) {
  if (static_cast<int64_t>(side.size()) > lim.Entries) {
    out.status = base::Fail("snapshot exceeds file limit");
    return;
  }
  out.sizes.reserve(side.size());
  const std::string* prev = nullptr;
  for (const Entry& e : side) {
    if (!ValidPath(e.Path) || (prev && !(std::string_view(*prev) < std::string_view(e.Path)))) {
      out.status = base::Failf("invalid or unsorted snapshot path: {}", e.Path);
      return;
    }
    prev = &e.Path;
    if (e.Mode != "100644" && e.Mode != "100755") {
      out.status = base::Failf("unsupported file type: {}", e.Path);
      return;
    }
    auto blob = m.Blobs.find(e.Hash);
    std::optional<ContentStore::Info> stored;
    if (blob == m.Blobs.end() && m.Stored) stored = m.Stored->Find(e.Hash);
    const int64_t size = stored ? stored->size : blob != m.Blobs.end() ? static_cast<int64_t>(blob->second.size()) : 0;
    // Stored contents are checked against their hash when read.
    bool ok = (blob != m.Blobs.end() || stored) && e.Hash.size() == 64 && size <= lim.FileBytes &&
              (hashesKnown || stored ? lowerHex64(e.Hash) : Digest(blob->second) == e.Hash);
    if (!ok) {
      out.status = base::Failf("invalid or oversized file: {}", e.Path);
      return;
    }
    if (stored ? stored->lfsPointer : std::string_view(blob->second).starts_with(kLFSPointerLine)) {
      out.status = base::Failf("LFS content unavailable: {}", e.Path);
      return;
    }
    out.sizes.add(e.Hash, size);
  }
  // A file where another path needs a directory. The side is sorted by
  // now, so a directory is looked up once per run of paths beneath it.
  auto isFile = [&](std::string_view p) {
    auto it = std::lower_bound(side.begin(), side.end(), p,
                               [](const Entry& e, std::string_view v) { return std::string_view(e.Path) < v; });
    return it != side.end() && it->Path == p;
  };
  std::string_view lastDir;
  bool checked = false;
  for (const Entry& e : side) {
    std::string_view p = e.Path;
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) continue;
    std::string_view dir = p.substr(0, slash);
    if (checked && dir == lastDir) continue;
    lastDir = dir;
    checked = true;
    for (p = dir;; p = p.substr(0, slash)) {
      if (isFile(p)) {
        out.status = base::Fail("conflicting snapshot paths");
        return;
      }
      slash = p.rfind('/');
      if (slash == std::string_view::npos) break;
    }
  }
}

base::Status validateBody(const Manifest& m, bool workspace, bool hashesKnown) {
  const Limits& lim = limitsFor(workspace);
  if (m.Version != 1 || (m.Scope != "worktree" && m.Scope != "staged" && m.Scope != "branch")) {
    return base::Fail("unsupported snapshot version or scope");
  }
  if (static_cast<int64_t>(m.BaseRef.size()) > lim.RefBytes || static_cast<int64_t>(m.HeadRef.size()) > lim.RefBytes ||
      m.BaseNull || m.TargetNull || m.BlobsNull || static_cast<int64_t>(m.Blobs.size()) > lim.Blobs) {
    return base::Fail("invalid snapshot manifest");
  }
  const std::size_t blobCount = m.Blobs.size() + (m.Stored ? m.Stored->Count() : 0);
  if (static_cast<int64_t>(blobCount) > lim.Blobs) return base::Fail("invalid snapshot manifest");
  // Large sides are checked side by side (a small one is not worth a
  // thread); the base side's fault, found first when checked in turn, is
  // still the one reported.
  sideCheck base, target;
  auto checkBase = [&] { validateSide(m, m.Base, lim, hashesKnown, base); };
  auto checkTarget = [&] { validateSide(m, m.Target, lim, hashesKnown, target); };
  constexpr std::size_t kParallelEntries = 2048;
  if (m.Base.size() + m.Target.size() >= kParallelEntries) {
    base::Concurrently({checkBase, checkTarget});
  } else {
    checkBase();
    checkTarget();
  }
  VELMOR_TRY(base.status);
  VELMOR_TRY(target.status);
  int64_t total = 0;
  std::size_t distinct = base.sizes.size();
  base.sizes.forEach([&](std::string_view, int64_t size) { total += size; });
  target.sizes.forEach([&](std::string_view hash, int64_t size) {
    if (!base.sizes.contains(hash)) {
      total += size;
      distinct++;
    }
  });
  if (total > lim.TotalBytes || blobCount != distinct) {
    return base::Fail("snapshot contains oversized or unused blobs");
  }
  if (m.Base == m.Target) return base::Fail(ErrNoChanges());
  return base::Ok();
}

void appendQuoted(std::string& out, std::string_view s) { base::AppendQuoted(out, s, true); }

void appendSide(std::string& out, const std::vector<Entry>& side, bool null) {
  if (null) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const Entry& e : side) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    appendQuoted(out, e.Path);
    out += ",\"hash\":";
    appendQuoted(out, e.Hash);
    out += ",\"mode\":";
    appendQuoted(out, e.Mode);
    out.push_back('}');
  }
  out.push_back(']');
}

// Everything before the blob map's value.
std::string encodeHead(const Manifest& m) {
  std::string out;
  out += fmt::format("{{\"version\":{},\"scope\":", m.Version);
  appendQuoted(out, m.Scope);
  out += ",\"baseRef\":";
  appendQuoted(out, m.BaseRef);
  out += ",\"headRef\":";
  appendQuoted(out, m.HeadRef);
  out += ",\"base\":";
  appendSide(out, m.Base, m.BaseNull);
  out += ",\"target\":";
  appendSide(out, m.Target, m.TargetNull);
  out += ",\"blobs\":";
  return out;
}

// The bytes the encoding may write otherwise than as themselves.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; b++) {
    t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return t;
}();

std::size_t quotedSize(std::string_view s) {
  // Hashes are plain hex: no escapes, two quotes.
  bool plain = true;
  for (char c : s) plain &= !kNotPlain[static_cast<unsigned char>(c)];
  if (plain) return s.size() + 2;
  std::string q;
  appendQuoted(q, s);
  return q.size();
}

std::size_t blobSectionSize(const Manifest& m) {
  if (m.BlobsNull) return 4;
  std::size_t n = 2;  // braces
  if (!m.Blobs.empty()) n += m.Blobs.size() - 1;  // commas
  for (const auto& [k, v] : m.Blobs) n += quotedSize(k) + 1 + 2 + base64Len(v.size());
  if (m.Stored) {
    n += m.Stored->Count();  // commas
    if (m.Blobs.empty() && m.Stored->Count() > 0) n--;
    m.Stored->ForEach([&](const std::string& k, const ContentStore::Info& info) {
      n += quotedSize(k) + 1 + 2 + base64Len(static_cast<std::size_t>(info.size));
    });
  }
  return n;
}

// A large encoding is written once from start to end; huge pages spare
// the page faults of filling it 4 KiB at a time.
void adviseHugePages(std::string& out) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (out.capacity() < 8 * kHuge) return;
  auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t to = (begin + out.capacity()) & ~(kHuge - 1);
  // Advice only: without transparent huge pages the kernel says no and the
  // buffer works the same.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Appends `"key":"<base64>"` without growing the string (capacity reserved).
void appendBlob(std::string& out, std::string_view key, std::string_view value) {
  appendQuoted(out, key);
  out += ":\"";
  // Written in place: no zero-fill of the space first.
  out.resize_and_overwrite(out.size() + base64Len(value.size()), [&](char* buf, std::size_t n) {
    base64Write(buf + n - base64Len(value.size()), value);
    return n;
  });
  out.push_back('"');
}

// An encoded snapshot read in one streaming pass: the blob contents are
// decoded as they are read, so that the document's base64 text never sits
// in a parsed tree beside the input and the decoded contents, and every
// other member becomes a value for the ordinary decoder, with the blobs
// value as {}. Only documents whose top level has exactly one member named
// like "blobs", spelled exactly so, holding an object of strings and nulls,
// and no key twice, take this road; anything else (and any error here) is
// left to the ordinary decoder, which then decides as it always does.
struct streamedBlobs {
  base::JSON head;  // the document with the blobs value replaced by {}
  std::map<std::string, std::string> blobs;
};

std::optional<streamedBlobs> streamBlobs(std::string_view data) {
  base::JSONTokenizer tok(data);
  auto first = tok.Next();
  if (!first || first->kind != base::JSONTokenKind::BeginObject) return std::nullopt;
  bool named = false;
  base::KeySet keys;
  streamedBlobs out{base::JSON::object(), {}};
  auto& members = out.head.get_ref<base::JSON::object_t&>();
  for (;;) {
    auto key = tok.Next();
    if (!key) return std::nullopt;
    if (key->kind == base::JSONTokenKind::EndObject) break;
    if (!key->key || !keys.insert(key->text).second) return std::nullopt;
    const bool fold = base::EqualFold(key->text, "blobs");
    if (fold && (named || key->text != "blobs")) return std::nullopt;
    named = named || fold;
    auto value = tok.Next();
    if (!value) return std::nullopt;
    if (!fold) {
      auto v = base::ReadValue(tok, std::move(*value));
      if (!v) return std::nullopt;
      members.emplace_back(std::move(key->text), std::move(*v));
      continue;
    }
    if (value->kind != base::JSONTokenKind::BeginObject) return std::nullopt;
    for (;;) {
      auto hash = tok.Next();
      if (!hash) return std::nullopt;
      if (hash->kind == base::JSONTokenKind::EndObject) break;
      auto blob = tok.Next();
      if (!blob) return std::nullopt;
      if (blob->kind == base::JSONTokenKind::Null) {
        out.blobs.insert_or_assign(std::move(hash->text), std::string());
      } else if (blob->kind == base::JSONTokenKind::String) {
        auto bytes = base::Base64Decode(blob->text, base::Base64Variant::kStd);
        if (!bytes) return std::nullopt;
        out.blobs.insert_or_assign(std::move(hash->text), std::move(*bytes));
      } else {
        return std::nullopt;
      }
    }
    members.emplace_back(std::move(key->text), base::JSON::object());
  }
  if (!named || !tok.Finish()) return std::nullopt;
  return out;
}

// The stored contents left after some were taken into a manifest's Blobs.
class partialStore : public ContentStore {
 public:
  partialStore(std::shared_ptr<const ContentStore> all, std::vector<std::string> taken)
      : all_(std::move(all)), taken_(std::move(taken)) {}
  std::optional<Info> Find(std::string_view hash) const override {
    if (std::binary_search(taken_.begin(), taken_.end(), hash)) return std::nullopt;
    return all_->Find(hash);
  }
  std::size_t Count() const override { return all_->Count() - taken_.size(); }
  void ForEach(const std::function<void(const std::string&, const Info&)>& fn) const override {
    all_->ForEach([&](const std::string& hash, const Info& info) {
      if (!std::binary_search(taken_.begin(), taken_.end(), hash)) fn(hash, info);
    });
  }
  base::Status Read(const base::Context& ctx, const std::vector<std::string>& hashes,
                    const std::function<base::Status(const std::string&, std::string)>& fn) const override {
    return all_->Read(ctx, hashes, fn);
  }

 private:
  std::shared_ptr<const ContentStore> all_;
  std::vector<std::string> taken_;  // sorted
};

}  // namespace

base::Status DecodeJSON(base::ObjectReader& r, Entry& e) {
  r.Field("path", e.Path);
  r.Field("hash", e.Hash);
  r.Field("mode", e.Mode);
  return r.Finish();
}

const Limits& StandardLimits() {
  static const Limits l{16 * kMiB, 2 * kMiB, 16 * kMiB, 20000, 40000, 256, 4096};
  return l;
}

const Limits& WorkspaceLimits() {
  static const Limits l{1536 * kMiB, 20 * kMiB, 1024 * kMiB, 20000, 40000, 256, 4096};
  return l;
}

const base::Error& ErrNoChanges() {
  static const base::Error e = base::Error::Sentinel("snapshot contains no changes");
  return e;
}

base::Result<Manifest> DecodeWorkspace(std::string_view data) { return decode(data, true); }

base::Result<Manifest> decode(std::string_view data, bool workspace) {
  const Limits& lim = limitsFor(workspace);
  if (static_cast<int64_t>(data.size()) > lim.EncodedBytes) {
    return base::Failf("encoded snapshot exceeds {} MiB", lim.EncodedBytes / kMiB);
  }
  Manifest m;
  if (auto streamed = streamBlobs(data)) {
    if (!decodeManifest(streamed->head, m)) return base::Fail("invalid snapshot JSON");
    m.Blobs = std::move(streamed->blobs);
  } else {
    auto doc = base::Parse(data);
    if (!doc) return base::Fail("invalid snapshot JSON");
    if (!decodeManifest(*doc, m)) return base::Fail("invalid snapshot JSON");
  }
  VELMOR_TRY(validate(m, workspace));
  return m;
}

base::Status Validate(const Manifest& m) { return validateBody(m, false, false); }
base::Status validate(const Manifest& m, bool workspace) { return validateBody(m, workspace, false); }
base::Status validateWithKnownHashes(const Manifest& m, bool workspace) { return validateBody(m, workspace, true); }

std::string Encode(const Manifest& m) {
  std::string out = encodeHead(m);
  out.reserve(out.size() + blobSectionSize(m) + 1);
  if (m.BlobsNull) {
    out += "null";
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m.Blobs) {
      if (!first) out.push_back(',');
      first = false;
      appendBlob(out, k, v);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

int64_t EncodedSize(const Manifest& m) {
  // Counted, not written: the head lists every path twice.
  auto side = [](const std::vector<Entry>& entries, bool null) -> std::size_t {
    if (null) return 4;
    std::size_t n = 2 + (entries.empty() ? 0 : entries.size() - 1);
    for (const Entry& e : entries) {
      n += std::string_view("{\"path\":,\"hash\":,\"mode\":}").size() + quotedSize(e.Path) + quotedSize(e.Hash) +
           quotedSize(e.Mode);
    }
    return n;
  };
  std::size_t head = fmt::formatted_size("{{\"version\":{},\"scope\":", m.Version) + quotedSize(m.Scope) +
                     std::string_view(",\"baseRef\":").size() + quotedSize(m.BaseRef) +
                     std::string_view(",\"headRef\":").size() + quotedSize(m.HeadRef) +
                     std::string_view(",\"base\":").size() + side(m.Base, m.BaseNull) +
                     std::string_view(",\"target\":").size() + side(m.Target, m.TargetNull) +
                     std::string_view(",\"blobs\":").size();
  return static_cast<int64_t>(head + blobSectionSize(m) + 1);
}

std::string EncodeReleasingBlobs(Manifest& m, std::string* digest) {
  std::string out = encodeHead(m);
  out.reserve(out.size() + blobSectionSize(m) + 1);
  adviseHugePages(out);
  base::Sha256Hasher hasher;
  std::size_t hashed = 0;
  // Hashing each piece right after writing it reads it while it is still
  // in the cache.
  auto hashNew = [&] {
    if (digest) hasher.Update(std::string_view(out).substr(hashed));
    hashed = out.size();
  };
  if (m.BlobsNull) {
    out += "null";
  } else {
    out.push_back('{');
    bool first = true;
    while (!m.Blobs.empty()) {
      auto it = m.Blobs.begin();
      if (!first) out.push_back(',');
      first = false;
      appendBlob(out, it->first, it->second);
      m.Blobs.erase(it);
      hashNew();
    }
    out.push_back('}');
  }
  out.push_back('}');
  hashNew();
  if (digest) *digest = base::HexEncode(hasher.Final());
  return out;
}

int64_t ContentBytes(const Manifest& m) {
  int64_t sum = 0;
  for (const auto& [hash, data] : m.Blobs) sum += static_cast<int64_t>(data.size());
  if (m.Stored) m.Stored->ForEach([&](const std::string&, const ContentStore::Info& info) { sum += info.size; });
  return sum;
}

base::Status Materialize(const base::Context& ctx, Manifest& m, const std::function<bool(const std::string& hash)>& want) {
  if (!m.Stored) return base::Ok();
  std::vector<std::string> hashes;
  m.Stored->ForEach([&](const std::string& hash, const ContentStore::Info&) {
    if (!want || want(hash)) hashes.push_back(hash);
  });
  if (hashes.empty()) return base::Ok();
  std::sort(hashes.begin(), hashes.end());
  VELMOR_TRY(m.Stored->Read(ctx, hashes, [&](const std::string& hash, std::string contents) -> base::Status {
    m.Blobs.insert_or_assign(hash, std::move(contents));
    return base::Ok();
  }));
  if (hashes.size() == m.Stored->Count()) {
    m.Stored.reset();
    return base::Ok();
  }
  // What stays stored is what was not taken.
  auto rest = std::make_shared<partialStore>(m.Stored, std::move(hashes));
  m.Stored = std::move(rest);
  return base::Ok();
}

base::Result<std::string> EncodeReading(const base::Context& ctx, const Manifest& m) {
  if (!m.Stored) return Encode(m);
  Manifest held = m;
  VELMOR_TRY(Materialize(ctx, held));
  return EncodeReleasingBlobs(held);
}

base::Result<std::string> EncodedDigest(const base::Context& ctx, const Manifest& m) {
  std::string head = encodeHead(m);
  base::Sha256Hasher hasher;
  hasher.Update(head);
  if (m.BlobsNull) {
    hasher.Update("null}");
    return base::HexEncode(hasher.Final());
  }
  if (!m.Stored) {
    // Held contents are encoded a batch at a time on a few threads while
    // the batch before is hashed: the hash is the one sequential part.
    std::vector<const std::pair<const std::string, std::string>*> blobs;
    blobs.reserve(m.Blobs.size());
    for (const auto& kv : m.Blobs) blobs.push_back(&kv);
    constexpr std::size_t kBatchBlobs = 256;
    auto encodeBatch = [&](std::size_t from, std::vector<std::string>& pieces) {
      const std::size_t n = std::min(kBatchBlobs, blobs.size() - from);
      // The pieces of the batch two before are written over: their memory,
      // already touched, serves again instead of fresh pages.
      pieces.resize(n);
      base::ParallelFor(n, [&](std::size_t i) {
        const auto& [key, value] = *blobs[from + i];
        std::string& piece = pieces[i];
        piece.clear();
        piece.reserve(key.size() + base64Len(value.size()) + 8);
        piece.push_back(from + i == 0 ? '{' : ',');
        appendBlob(piece, key, value);
      });
    };
    std::vector<std::string> current, next;
    if (!blobs.empty()) encodeBatch(0, current);
    for (std::size_t from = 0; from < blobs.size(); from += kBatchBlobs) {
      if (base::Error e = ctx.Err()) return base::Fail(e);
      const std::size_t after = from + kBatchBlobs;
      base::Concurrently({[&] {
                      for (const std::string& piece : current) hasher.Update(piece);
                    },
                    [&] {
                      if (after < blobs.size()) encodeBatch(after, next);
                    }});
      std::swap(current, next);
    }
    hasher.Update(blobs.empty() ? "{}}" : "}}");
    return base::HexEncode(hasher.Final());
  }
  // The blob keys in the order the encoding writes them, held or stored.
  std::vector<std::string> stored;
  if (m.Stored) m.Stored->ForEach([&](const std::string& hash, const ContentStore::Info&) { stored.push_back(hash); });
  std::sort(stored.begin(), stored.end());
  // Contents gather in runs that are encoded on a few threads and then
  // hashed in order; the pieces keep their memory from run to run.
  constexpr std::size_t kRunBlobs = 256;
  constexpr std::size_t kRunBytes = 8 * 1024 * 1024;
  struct pendingBlob {
    std::string_view key, value;
  };
  std::vector<pendingBlob> run;
  std::deque<std::string> owned;  // stored contents of the run
  std::vector<std::string> pieces;
  std::size_t runBytes = 0;
  bool first = true;
  auto flush = [&] {
    if (run.empty()) return;
    pieces.resize(std::max(pieces.size(), run.size()));
    base::ParallelFor(run.size(), [&](std::size_t i) {
      std::string& piece = pieces[i];
      piece.clear();
      piece.reserve(run[i].key.size() + base64Len(run[i].value.size()) + 8);
      piece.push_back(first && i == 0 ? '{' : ',');
      appendBlob(piece, run[i].key, run[i].value);
    });
    for (std::size_t i = 0; i < run.size(); i++) hasher.Update(pieces[i]);
    first = false;
    run.clear();
    owned.clear();
    runBytes = 0;
  };
  auto add = [&](std::string_view key, std::string_view value) {
    run.push_back({key, value});
    runBytes += value.size();
    if (run.size() >= kRunBlobs || runBytes >= kRunBytes) flush();
  };
  auto held = m.Blobs.begin();
  auto flushHeldBefore = [&](const std::string* key) {
    for (; held != m.Blobs.end() && (!key || held->first < *key); ++held) add(held->first, held->second);
  };
  VELMOR_TRY(m.Stored ? m.Stored->Read(ctx, stored, [&](const std::string& hash, std::string contents) -> base::Status {
    flushHeldBefore(&hash);
    owned.push_back(std::move(contents));
    add(hash, owned.back());
    return base::Ok();
  })
                      : base::Ok());
  flushHeldBefore(nullptr);
  flush();
  hasher.Update(first ? "{}}" : "}}");
  return base::HexEncode(hasher.Final());
}

namespace manifest_cpp {

// The rule for any path, non-ASCII ones included.
bool validPathSlow(std::string_view path) {
  if (path.find_first_of(std::string_view("\\\0:", 3)) != std::string_view::npos) return false;
  if (!base::ValidUTF8(path)) return false;
  for (std::size_t i = 0; i <= path.size();) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == ".." || base::EqualFold(seg, ".git")) return false;
    i = j + 1;
  }
  return true;
}

// What a byte of a path is to the rule.
enum pathByte : unsigned char { kPlain, kSlash, kRefused, kHigh };

constexpr std::array<unsigned char, 256> kPathBytes = [] {
  std::array<unsigned char, 256> t{};
  t['/'] = kSlash;
  t['\\'] = kRefused;
  t['\0'] = kRefused;
  t[':'] = kRefused;
  for (std::size_t c = 0x80; c < 256; c++) t[c] = kHigh;
  return t;
}();

}  // namespace manifest_cpp

bool ValidPath(std::string_view path) {
  using namespace manifest_cpp;
  if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
  // Relative and free of empty, "." and ".." segments (exactly the paths
  // that equal their lexical clean form and do not climb), and of ".git"
  // in any case. Most paths are ASCII: one pass over their bytes decides;
  // the others fold without tables.
  std::size_t segment = 0;
  for (std::size_t i = 0; i <= path.size(); i++) {
    const unsigned char kind =
        i == path.size() ? static_cast<unsigned char>(kSlash) : kPathBytes[static_cast<unsigned char>(path[i])];
    if (kind == kPlain) continue;
    if (kind == kRefused) return false;
    if (kind == kHigh) return validPathSlow(path);
    const std::size_t len = i - segment;
    const char* seg = path.data() + segment;
    if (len == 0 || (len <= 2 && seg[0] == '.' && (len == 1 || seg[1] == '.'))) return false;
    if (len == 4 && seg[0] == '.' && (seg[1] | 0x20) == 'g' && (seg[2] | 0x20) == 'i' && (seg[3] | 0x20) == 't') {
      return false;
    }
    segment = i + 1;
  }
  return true;
}

std::string Digest(std::string_view data) { return base::Sha256Hex(data); }

std::string TreeHash(const std::vector<Entry>& entries) {
  base::Sha256Hasher h;
  h.Update(kDomain);
  // Entries are gathered into one buffer and hashed a buffer at a time.
  constexpr std::size_t kFlushAt = 64 * 1024;
  std::string buf;
  buf.reserve(kFlushAt + 1024);
  for (const Entry& e : entries) {
    const auto n = static_cast<uint32_t>(e.Path.size());
    const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                         static_cast<char>(n)};
    buf.append(len, 4);
    buf += e.Path;
    buf += e.Mode;
    // The raw hash; text that is not hex (of even length) adds nothing.
    const std::string_view hex = e.Hash;
    const std::size_t at = buf.size();
    buf.resize(at + hex.size() / 2);
    if (!DecodeHexInto(hex, reinterpret_cast<unsigned char*>(buf.data() + at), true)) buf.resize(at);
    if (buf.size() >= kFlushAt) {
      h.Update(buf);
      buf.clear();
    }
  }
  h.Update(buf);
  return base::HexEncode(h.Final());
}

}  // namespace velmor::sourcesnapshot
