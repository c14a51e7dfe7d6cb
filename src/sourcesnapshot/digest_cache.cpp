/*
 * Maps raw Git object ids to a digest, a size and two flags in memory, filled from one sealed file
 * and written back to it. Load accepts the file whole or returns an empty cache, and the id length
 * it sets fixes the record layout for reading and writing. Each hex id goes through parse before
 * the table is touched. find and put mark entries as used under the mutex, and save writes just
 * the marked ones, so objects nobody asked for drop out.
 */
#include "sourcesnapshot/digest_cache.h"
#include "sourcesnapshot/hex_bytes.h"
#include "sourcesnapshot/sealed_file.h"

#include "base/crypto.h"

namespace velmor::sourcesnapshot {
namespace digest_cache_cpp {

constexpr std::string_view kMagic = "velmor blob digests 1\n";
// Room for the entries of two sides of the largest snapshot and more.
constexpr std::size_t kMaxEntries = 200000;
constexpr std::size_t kDigestLen = 32;

// Id, digest, eight size bytes and one flag byte: 61 bytes for 20-byte ids, 73 for 32-byte ones.
std::size_t recordLen(std::size_t oidLen) { return oidLen + kDigestLen + 8 + 1; }

// out holds no meaningful bytes when this fails.
bool fromHex(std::string_view hex, unsigned char* out, std::size_t n) {
  // The length is tested first because the decoder is not told how much room out has.
  return hex.size() == 2 * n && DecodeHexInto(hex, out);
}

}  // namespace digest_cache_cpp

std::optional<digestCache::id> digestCache::parse(std::string_view oidHex) const {
  id k;
  // A 20-byte id leaves the rest of the array zero, which lets equality compare all 32 bytes.
  if (path_.empty() || !digest_cache_cpp::fromHex(oidHex, k.b.data(), oidLen_)) return std::nullopt;
  return k;
}

digestCache digestCache::Load(std::string path, std::size_t oidHexLen) {
  using namespace digest_cache_cpp;
  digestCache c;
  c.path_ = std::move(path);
  c.oidLen_ = oidHexLen / 2;
  // Clearing the path switches the cache off: parse then refuses every id and save returns without
  // writing.
  if (oidHexLen != 40 && oidHexLen != 64) c.path_.clear();
  if (c.path_.empty()) return c;
  const std::size_t rec = recordLen(c.oidLen_);
  auto file = readSealedFile(c.path_, kMagic, kMagic.size() + 1 + kMaxEntries * rec + kDigestLen);
  if (!file || file->records().empty()) return c;
  if (static_cast<unsigned char>(file->records()[0]) != c.oidLen_) return c;
  std::string_view records = file->records().substr(1);
  if (records.size() % rec != 0) return c;
  c.records_.reserve(records.size() / rec);
  for (std::size_t at = 0; at < records.size(); at += rec) {
    const auto* r = reinterpret_cast<const unsigned char*>(records.data() + at);
    id k;
    std::memcpy(k.b.data(), r, c.oidLen_);
    record v;
    std::memcpy(v.digest.data(), r + c.oidLen_, kDigestLen);
    uint64_t size = 0;
    // The size is stored low byte first, so the loop starts at the highest byte; bytes 0, 1, 0, 0,
    // 0, 0, 0, 0 give 256.
    for (int i = 7; i >= 0; i--) size = size << 8 | r[c.oidLen_ + kDigestLen + i];
    const unsigned char flags = r[rec - 1];
    // One bad record discards those already read, while the path stays set so that a later save
    // can replace the file.
    if (size > static_cast<uint64_t>(INT64_MAX) || flags > 3) {
      c.records_.clear();
      return c;
    }
    v.size = static_cast<int64_t>(size);
    v.binary = flags & 1;
    v.lfsPointer = flags & 2;
    c.records_.insert_or_assign(k, v);
  }
  return c;
}

std::optional<blobFacts> digestCache::find(std::string_view oidHex) {
  auto k = parse(oidHex);
  if (!k) return std::nullopt;
  std::lock_guard lk(*mu_);
  auto it = records_.find(*k);
  if (it == records_.end()) return std::nullopt;
  record& v = it->second;
  if (!v.used) {
    v.used = true;
    used_++;
  }
  std::string_view digest(reinterpret_cast<const char*>(v.digest.data()), v.digest.size());
  return blobFacts{base::HexEncode(digest), v.size, v.binary, v.lfsPointer};
}

bool digestCache::has(std::string_view oidHex) const {
  auto k = parse(oidHex);
  if (!k) return false;
  std::lock_guard lk(*mu_);
  return records_.contains(*k);
}

void digestCache::put(std::string_view oidHex, const blobFacts& facts) {
  auto k = parse(oidHex);
  record v;
  if (!k || !digest_cache_cpp::fromHex(facts.digest, v.digest.data(), v.digest.size())) return;
  v.size = facts.size;
  v.binary = facts.binary;
  v.lfsPointer = facts.lfsPointer;
  v.used = true;
  std::lock_guard lk(*mu_);
  auto [it, fresh] = records_.try_emplace(*k, v);
  if (fresh) {
    added_ = true;
    used_++;
  } else {
    // The old flag must be read before the assignment below sets it, or used_ would miss this
    // entry.
    if (!it->second.used) used_++;
    it->second = v;
  }
}

base::Status digestCache::save() {
  using namespace digest_cache_cpp;
  std::lock_guard lk(*mu_);
  // Unchanged, or only a few entries fewer: not worth a write.
  if (path_.empty() || (!added_ && used_ + used_ / 8 >= records_.size())) return base::Ok();
  if (used_ > kMaxEntries) return base::Ok();
  std::string out(kMagic);
  out.push_back(static_cast<char>(oidLen_));
  out.reserve(out.size() + used_ * recordLen(oidLen_) + kDigestLen);
  for (const auto& [k, v] : records_) {
    if (!v.used) continue;
    out.append(reinterpret_cast<const char*>(k.b.data()), oidLen_);
    out.append(reinterpret_cast<const char*>(v.digest.data()), v.digest.size());
    auto size = static_cast<uint64_t>(v.size);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(size >> (8 * i)));
    out.push_back(static_cast<char>((v.binary ? 1 : 0) | (v.lfsPointer ? 2 : 0)));
  }
  return writeSealedFile(path_, std::move(out));
}

}  // namespace velmor::sourcesnapshot
