#include "sourcesnapshot/git_index.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::sourcesnapshot {
namespace git_index_cpp {

// Far above the index of the largest worktree a snapshot may hold.
constexpr std::size_t kMaxIndexBytes = 256 * 1024 * 1024;
constexpr std::size_t kStatBytes = 40;  // ten 32-bit fields before the id
constexpr uint16_t kAssumeValid = 0x8000;
constexpr uint16_t kExtended = 0x4000;
constexpr uint16_t kStageMask = 0x3000;
constexpr uint16_t kNameMask = 0x0fff;
constexpr uint16_t kSkipWorktree = 0x4000;  // in the extended flags
constexpr uint16_t kIntentToAdd = 0x2000;

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::optional<std::string> readBounded(const std::string& path, struct stat& st) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 12 || static_cast<std::size_t>(st.st_size) > kMaxIndexBytes) return std::nullopt;
  std::string data;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t got = 0;
  data.resize_and_overwrite(size, [&](char* buf, std::size_t n) {
    while (got < n) {
      ssize_t r = ::read(fd.get(), buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (got != size) return std::nullopt;
  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    return std::nullopt;
  }
  return data;
}

bool checksumOK(std::string_view body, std::string_view trailer) {
  // Git may skip the checksum (index.skipHash) and write zeros instead.
  if (trailer.find_first_not_of('\0') == std::string_view::npos) return true;
  const EVP_MD* md = trailer.size() == 32 ? EVP_sha256() : EVP_sha1();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body.data(), body.size(), out, &len, md, nullptr) != 1) return false;
  return len == trailer.size() && std::memcmp(out, trailer.data(), len) == 0;
}

// Git's offset varint of index version 4.
bool varint(const unsigned char*& p, const unsigned char* end, std::size_t& out) {
  if (p >= end) return false;
  unsigned char c = *p++;
  std::size_t v = c & 127;
  while (c & 128) {
    if (p >= end || v > (SIZE_MAX >> 8)) return false;
    c = *p++;
    v = ((v + 1) << 7) | (c & 127);
  }
  out = v;
  return true;
}

bool racy(const indexStat& e, const struct stat& index) {
  return static_cast<int64_t>(e.mtimeSec) >= static_cast<int64_t>(index.st_mtim.tv_sec);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace git_index_cpp

bool indexStat::sameObject(std::string_view oidHex) const {
  if (oidHex.size() != std::size_t{oidLen} * 2) return false;
  for (std::size_t i = 0; i < oidLen; i++) {
    int hi = git_index_cpp::hexValue(oidHex[2 * i]), lo = git_index_cpp::hexValue(oidHex[2 * i + 1]);
    if (hi < 0 || lo < 0 || static_cast<unsigned>(hi << 4 | lo) != oid[i]) return false;
  }
  return true;
}

bool matchesIndex(const struct stat& st, const indexStat& e) {
  // Compared as Git compares them: each field in its low 32 bits.
  auto low = [](auto v) { return static_cast<uint32_t>(v); };
  return low(st.st_size) == e.size && low(st.st_mtim.tv_sec) == e.mtimeSec &&
         low(st.st_mtim.tv_nsec) == e.mtimeNsec && low(st.st_ctim.tv_sec) == e.ctimeSec &&
         low(st.st_ctim.tv_nsec) == e.ctimeNsec && low(st.st_ino) == e.ino &&
         ((st.st_mode & 0111) != 0) == ((e.mode & 0111) != 0);
}

std::optional<gitIndexStats> readIndexStats(const std::string& indexPath, std::size_t oidHexLen) {
  using namespace git_index_cpp;
  if (oidHexLen != 40 && oidHexLen != 64) return std::nullopt;
  const std::size_t oidLen = oidHexLen / 2;
  struct stat indexInfo;
  gitIndexStats out;
  auto data = readBounded(indexPath, indexInfo);
  if (!data || data->size() < 12 + oidLen) return std::nullopt;
  out.data = std::move(*data);
  std::string_view all = out.data;
  std::string_view body = all.substr(0, all.size() - oidLen);
  if (!checksumOK(body, all.substr(body.size()))) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* end = p + body.size();
  if (std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const uint32_t version = be32(p + 4);
  const uint32_t count = be32(p + 8);
  if (version < 2 || version > 4) return std::nullopt;
  p += 12;

  out.entries.reserve(std::min<std::size_t>(count, body.size() / 62));
  std::string built;  // the previous path, which version 4 builds on
  for (uint32_t i = 0; i < count; i++) {
    const unsigned char* start = p;
    if (static_cast<std::size_t>(end - p) < kStatBytes + oidLen + 2) return std::nullopt;
    indexStat e;
    e.ctimeSec = be32(p);
    e.ctimeNsec = be32(p + 4);
    e.mtimeSec = be32(p + 8);
    e.mtimeNsec = be32(p + 12);
    e.ino = be32(p + 20);
    e.mode = be32(p + 24);
    e.size = be32(p + 36);
    std::memcpy(e.oid.data(), p + kStatBytes, oidLen);
    e.oidLen = static_cast<uint8_t>(oidLen);
    p += kStatBytes + oidLen;
    const uint16_t flags = be16(p);
    p += 2;
    uint16_t extended = 0;
    if (flags & kExtended) {
      if (version < 3 || end - p < 2) return std::nullopt;
      extended = be16(p);
      p += 2;
    }
    std::string_view path;
    if (version == 4) {
      std::size_t strip = 0;
      if (!varint(p, end, strip) || strip > built.size()) return std::nullopt;
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) return std::nullopt;
      built.resize(built.size() - strip);
      built.append(reinterpret_cast<const char*>(p), static_cast<const unsigned char*>(nul) - p);
      p = static_cast<const unsigned char*>(nul) + 1;
      path = out.ownedPaths.emplace_back(built);
    } else {
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) return std::nullopt;
      const std::size_t len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
      if ((flags & kNameMask) != kNameMask && len != (flags & kNameMask)) return std::nullopt;
      path = std::string_view(reinterpret_cast<const char*>(p), len);
      // Entries are padded with NULs to a multiple of eight bytes.
      const std::size_t entryLen = (static_cast<std::size_t>(p - start) + len + 8) & ~std::size_t{7};
      if (static_cast<std::size_t>(end - start) < entryLen) return std::nullopt;
      p = start + entryLen;
    }
    // A sparse directory entry: the index covers part of the tree only.
    if (S_ISDIR(e.mode)) return std::nullopt;
    const bool usable = (flags & kStageMask) == 0 && !(flags & kAssumeValid) &&
                        !(extended & (kSkipWorktree | kIntentToAdd)) && S_ISREG(e.mode) && !racy(e, indexInfo);
    if (usable) {
      out.entries.insert_or_assign(path, e);
    } else {
      out.entries.erase(path);
    }
  }
  // Extensions: a split index keeps its entries in another file, which this
  // reader does not follow.
  while (end - p >= 8) {
    if (std::memcmp(p, "link", 4) == 0 || std::memcmp(p, "sdir", 4) == 0) return std::nullopt;
    const std::size_t size = be32(p + 4);
    p += 8;
    if (static_cast<std::size_t>(end - p) < size) return std::nullopt;
    p += size;
  }
  if (p != end) return std::nullopt;
  return out;
}

}  // namespace velmor::sourcesnapshot
