#include "sourcesnapshot/digest_cache.h"

#include <cstring>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::sourcesnapshot {
namespace digest_cache_cpp {

constexpr std::string_view kMagic = "velmor blob digests 1\n";
// Room for the entries of two sides of the largest snapshot and more.
constexpr std::size_t kMaxEntries = 200000;
constexpr std::size_t kDigestLen = 32;

std::size_t recordLen(std::size_t oidLen) { return oidLen + kDigestLen + 8 + 1; }

}  // namespace digest_cache_cpp

digestCache digestCache::Load(std::string path, std::size_t oidHexLen) {
  using namespace digest_cache_cpp;
  digestCache c;
  c.path_ = std::move(path);
  c.oidLen_ = oidHexLen / 2;
  if (c.path_.empty() || (oidHexLen != 40 && oidHexLen != 64)) return c;
  const std::size_t rec = recordLen(c.oidLen_);
  auto data = base::ReadRegularFile(c.path_, kMagic.size() + 1 + kMaxEntries * rec + kDigestLen);
  if (!data) return c;
  std::string_view all = *data;
  if (all.size() < kMagic.size() + 1 + kDigestLen || !all.starts_with(kMagic)) return c;
  std::string_view body = all.substr(0, all.size() - kDigestLen);
  if (base::Sha256(body) != all.substr(body.size())) return c;
  if (static_cast<unsigned char>(body[kMagic.size()]) != c.oidLen_) return c;
  std::string_view records = body.substr(kMagic.size() + 1);
  if (records.size() % rec != 0) return c;
  c.known_.reserve(records.size() / rec);
  for (std::size_t at = 0; at < records.size(); at += rec) {
    std::string_view r = records.substr(at, rec);
    blobFacts f;
    f.digest = base::HexEncode(r.substr(c.oidLen_, kDigestLen));
    uint64_t size = 0;
    for (int i = 7; i >= 0; i--) size = size << 8 | static_cast<unsigned char>(r[c.oidLen_ + kDigestLen + i]);
    const auto flags = static_cast<unsigned char>(r[rec - 1]);
    if (size > static_cast<uint64_t>(INT64_MAX) || flags > 3) {
      c.known_.clear();
      return c;
    }
    f.size = static_cast<int64_t>(size);
    f.binary = flags & 1;
    f.lfsPointer = flags & 2;
    c.known_.insert_or_assign(std::string(r.substr(0, c.oidLen_)), std::move(f));
  }
  return c;
}

std::optional<blobFacts> digestCache::find(std::string_view oidHex) {
  if (path_.empty()) return std::nullopt;
  auto raw = base::HexDecode(oidHex);
  if (!raw || raw->size() != oidLen_) return std::nullopt;
  std::lock_guard lk(*mu_);
  auto it = known_.find(*raw);
  if (it == known_.end()) return std::nullopt;
  used_.insert_or_assign(*raw, it->second);
  return it->second;
}

void digestCache::put(std::string_view oidHex, const blobFacts& facts) {
  if (path_.empty()) return;
  auto raw = base::HexDecode(oidHex);
  if (!raw || raw->size() != oidLen_ || facts.digest.size() != 64) return;
  std::lock_guard lk(*mu_);
  if (!known_.contains(*raw)) added_ = true;
  used_.insert_or_assign(*raw, facts);
}

base::Status digestCache::save() {
  using namespace digest_cache_cpp;
  std::lock_guard lk(*mu_);
  // Unchanged, or only a few entries fewer: not worth a write.
  if (path_.empty() || (!added_ && used_.size() + used_.size() / 8 >= known_.size())) return base::Ok();
  if (used_.size() > kMaxEntries) return base::Ok();
  std::string out(kMagic);
  out.push_back(static_cast<char>(oidLen_));
  out.reserve(out.size() + used_.size() * recordLen(oidLen_) + kDigestLen);
  for (const auto& [oid, f] : used_) {
    auto digest = base::HexDecode(f.digest);
    if (!digest || digest->size() != kDigestLen) continue;
    out += oid;
    out += *digest;
    auto size = static_cast<uint64_t>(f.size);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(size >> (8 * i)));
    out.push_back(static_cast<char>((f.binary ? 1 : 0) | (f.lfsPointer ? 2 : 0)));
  }
  out += base::Sha256(out);
  return base::WriteFileAtomic(path_, out, {.mode = 0600, .create_dir = true, .dir_mode = 0700});
}

}  // namespace velmor::sourcesnapshot
