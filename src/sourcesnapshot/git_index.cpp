/*
 * Reads Git's binary index into a compact table, so that callers can list entries and compare file
 * stats without running Git. readGitIndex loads the file, parseGitIndex checks and decodes it, and
 * stageListing and trustedStats work from the result. All paths lie in one string, and each entry
 * holds an offset and a length into it. An index with a feature or damage the parser does not
 * handle gives nullopt, which leaves the matter to Git. indexUnchanged tells later whether the
 * file on disk still carries the same checksum.
 */
#include "sourcesnapshot/git_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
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
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A stat field as Git compares it: its low 32 bits.
template <typename T>
uint32_t low(T v) {
  return static_cast<uint32_t>(v);
}

// The index file whole, or nullopt; a missing file reads as empty.
std::optional<std::string> readBounded(const std::string& path, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then refuses;
  // O_NOFOLLOW refuses a symbolic link as the last component.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    st = {};
    return std::string();
  }
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // 12 bytes is the fixed header. Testing the lower bound first also makes the cast to an unsigned
  // type valid.
  if (st.st_size < 12 || static_cast<std::size_t>(st.st_size) > kMaxIndexBytes) return std::nullopt;
  std::string data;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t got = 0;
  // Reads straight into the string without zeroing it first. The returned count becomes its
  // length, so a file that shrank gives a short result and is refused below.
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
  // A size or modification time that moved during the read may mean the bytes mix two states of
  // the file.
  if (::fstat(fd.get(), &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
    return std::nullopt;
  }
  return data;
}

bool checksumOK(std::string_view body, std::string_view trailer) {
  // Git may skip the checksum (index.skipHash) and write zeros instead.
  if (trailer.find_first_not_of('\0') == std::string_view::npos) return true;
  // The trailer's length selects the hash: 32 bytes for SHA-256, otherwise SHA-1.
  return (trailer.size() == 32 ? base::Sha256(body) : base::Sha1(body)) == trailer;
}

// Git's offset varint of index version 4.
bool varint(const unsigned char*& p, const unsigned char* end, std::size_t& out) {
  if (p >= end) return false;
  unsigned char c = *p++;
  std::size_t v = c & 127;
  while (c & 128) {
    if (p >= end || v > (SIZE_MAX >> 8)) return false;
    c = *p++;
    // The added one gives every value a single encoding: one byte ends at 127, and the bytes 0x80
    // 0x00 give ((0 + 1) << 7) | 0 = 128. The test above refuses a value before this shift could
    // overflow.
    v = ((v + 1) << 7) | (c & 127);
  }
  out = v;
  return true;
}

// Upper-case digits give -1, so sameObject refuses ids written with them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The root's record of the cache tree, "\0<entries> <subtrees>\n<id>",
// in hex; empty when it is missing or invalidated (a negative count, and
// then no id).
std::string rootTree(std::string_view ext, std::size_t oidLen) {
  // Records start with a path ended by NUL; the root's path is empty, so its record starts with
  // the NUL itself.
  if (ext.empty() || ext[0] != '\0') return {};
  ext.remove_prefix(1);
  const auto nl = ext.find('\n');
  if (nl == std::string_view::npos) return {};
  const std::string_view counts = ext.substr(0, nl);
  const std::string_view entries = counts.substr(0, counts.find(' '));
  int64_t n = -1;
  auto [q, ec] = std::from_chars(entries.data(), entries.data() + entries.size(), n);
  // For "12 3" the count is 12 and the id follows the newline. A count of -1 parses well but is
  // refused here, as no id comes after it.
  if (ec != std::errc() || q != entries.data() + entries.size() || n < 0 || ext.size() - nl - 1 < oidLen) return {};
  return base::HexEncode(ext.substr(nl + 1, oidLen));
}

// Lower-case hex of n bytes, as Git prints object ids.
void appendHex(std::string& out, const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; i++) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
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

std::string indexStat::oidHex() const {
  std::string hex;
  hex.reserve(std::size_t{oidLen} * 2);
  git_index_cpp::appendHex(hex, oid.data(), oidLen);
  return hex;
}

// A weaker test than matchesIndex: inode, change time and mode are ignored, so a file copied with
// its modification time kept can still match.
bool likelyMatchesIndex(const struct stat& st, const indexStat& e) {
  using git_index_cpp::low;
  return low(st.st_size) == e.size && low(st.st_mtim.tv_sec) == e.mtimeSec && low(st.st_mtim.tv_nsec) == e.mtimeNsec;
}

indexStat statRecordOf(const struct stat& st) {
  using git_index_cpp::low;
  indexStat e;
  e.ctimeSec = low(st.st_ctim.tv_sec);
  e.ctimeNsec = low(st.st_ctim.tv_nsec);
  e.mtimeSec = low(st.st_mtim.tv_sec);
  e.mtimeNsec = low(st.st_mtim.tv_nsec);
  e.ino = low(st.st_ino);
  e.mode = low(st.st_mode);
  // Cut to 32 bits just as the index stores it: a file of 4294967301 bytes is recorded as 5.
  // Comparing the full size would fail for such files.
  e.size = low(st.st_size);
  return e;
}

bool sameStatRecord(const indexStat& a, const indexStat& b) {
  // Of the mode only the presence of an execute bit counts, so 0600 equals 0644 while 0755
  // differs. The object id is left out, since a stat call cannot supply it.
  return a.ctimeSec == b.ctimeSec && a.ctimeNsec == b.ctimeNsec && a.mtimeSec == b.mtimeSec &&
         a.mtimeNsec == b.mtimeNsec && a.ino == b.ino && ((a.mode & 0111) != 0) == ((b.mode & 0111) != 0) &&
         a.size == b.size;
}

bool matchesIndex(const struct stat& st, const indexStat& e) { return sameStatRecord(statRecordOf(st), e); }

std::optional<gitIndex> readGitIndex(const std::string& indexPath, std::size_t oidHexLen) {
  if (oidHexLen != 40 && oidHexLen != 64) return std::nullopt;
  struct stat indexInfo;
  auto data = git_index_cpp::readBounded(indexPath, indexInfo);
  if (!data) return std::nullopt;
  auto out = parseGitIndex(*data, oidHexLen);
  // parseGitIndex sees bytes only and does not set this time. trustedStats depends on it, so an
  // index meant for that function has to come from here.
  if (out && !data->empty()) out->fileMtime = indexInfo.st_mtim;
  return out;
}

std::optional<gitIndex> parseGitIndex(std::string_view all, std::size_t oidHexLen) {
  using namespace git_index_cpp;
  if (oidHexLen != 40 && oidHexLen != 64) return std::nullopt;
  const std::size_t oidLen = oidHexLen / 2;
  gitIndex out;
  // No index file reads as an index without entries, which is how Git treats a new repository.
  if (all.empty()) return out;
  if (all.size() < 12 + oidLen) return std::nullopt;
  out.fileSize = static_cast<int64_t>(all.size());
  out.checksum = std::string(all.substr(all.size() - oidLen));
  std::string_view body = all.substr(0, all.size() - oidLen);
  if (!checksumOK(body, all.substr(body.size()))) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* end = p + body.size();
  if (std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const uint32_t version = be32(p + 4);
  const uint32_t count = be32(p + 8);
  if (version < 2 || version > 4) return std::nullopt;
  p += 12;

  // Each entry takes at least this many bytes, which bounds the count
  // before anything is reserved for it.
  const std::size_t minEntry = version == 4 ? kStatBytes + oidLen + 3 : (kStatBytes + oidLen + 2 + 8) & ~std::size_t{7};
  // With 20-byte ids an entry takes at least 64 bytes, or 63 in version 4, so a 640-byte body is
  // refused if it claims more than 10. A damaged count therefore cannot cause a huge reservation.
  if (count > body.size() / minEntry) return std::nullopt;
  out.entries.reserve(count);
  // An estimate of 32 bytes a path, capped by the body size. Version 4 shortens paths on disk, so
  // the string may still have to grow.
  out.paths.reserve(std::min<std::size_t>(body.size(), std::size_t{count} * 32));
  // The previous path, which version 4 builds on, in out.paths.
  std::size_t prevAt = 0, prevLen = 0;
  for (uint32_t i = 0; i < count; i++) {
    const unsigned char* start = p;
    // Covers the fixed part of the entry, which lets the reads up to the flags go without further
    // tests.
    if (static_cast<std::size_t>(end - p) < kStatBytes + oidLen + 2) return std::nullopt;
    gitIndexEntry e;
    indexStat& st = e.stat;
    st.ctimeSec = be32(p);
    st.ctimeNsec = be32(p + 4);
    st.mtimeSec = be32(p + 8);
    st.mtimeNsec = be32(p + 12);
    // The fields at offsets 16, 28 and 32 are device, user and group; they are not read and so
    // play no part in comparisons.
    st.ino = be32(p + 20);
    st.mode = be32(p + 24);
    st.size = be32(p + 36);
    std::memcpy(st.oid.data(), p + kStatBytes, oidLen);
    st.oidLen = static_cast<uint8_t>(oidLen);
    p += kStatBytes + oidLen;
    e.flags = be16(p);
    p += 2;
    if (e.flags & kExtended) {
      if (version < 3 || end - p < 2) return std::nullopt;
      e.extendedFlags = be16(p);
      p += 2;
      // Git refuses flags it does not know; so does this reader.
      if (e.extendedFlags & ~(kSkipWorktree | kIntentToAdd)) return std::nullopt;
    }
    const std::size_t pathAt = out.paths.size();
    if (version == 4) {
      std::size_t strip = 0;
      // Version 4 stores how many bytes to cut from the previous path and then a new ending: after
      // "src/a.c", a cut of 3 and "b.c" give "src/b.c". The first entry has nothing to cut, so its
      // number must be 0.
      if (!varint(p, end, strip) || strip > prevLen) return std::nullopt;
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) return std::nullopt;
      const std::size_t keep = prevLen - strip;
      const auto tail = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
      // The resize may move the buffer, so both pointers are taken after it and the previous path
      // is kept as an offset.
      out.paths.resize(pathAt + keep + tail);
      std::memcpy(out.paths.data() + pathAt, out.paths.data() + prevAt, keep);
      std::memcpy(out.paths.data() + pathAt + keep, p, tail);
      p = static_cast<const unsigned char*>(nul) + 1;
    } else {
      const void* nul = std::memchr(p, 0, static_cast<std::size_t>(end - p));
      if (!nul) return std::nullopt;
      const std::size_t len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
      // The length field has 12 bits. 4095 means that long or longer, and then the NUL alone
      // decides.
      if ((e.flags & kNameMask) != kNameMask && len != (e.flags & kNameMask)) return std::nullopt;
      // Entries are padded with NULs to a multiple of eight bytes.
      const std::size_t entryLen = (static_cast<std::size_t>(p - start) + len + 8) & ~std::size_t{7};
      // 62 fixed bytes and a 7-byte path make 69, rounded up to 72. At least one NUL always
      // remains: 72 bytes become 80.
      if (static_cast<std::size_t>(end - start) < entryLen) return std::nullopt;
      out.paths.append(reinterpret_cast<const char*>(p), len);
      p = start + entryLen;
    }
    // Entries keep their offsets in 32 bits, which a longer string would overflow.
    if (out.paths.size() > UINT32_MAX) return std::nullopt;
    e.pathAt = static_cast<uint32_t>(pathAt);
    e.pathLen = static_cast<uint32_t>(out.paths.size() - pathAt);
    const std::string_view path = out.path(e);
    // Git dies on an index out of order; it is left to Git to say so.
    if (!out.entries.empty()) {
      const gitIndexEntry& before = out.entries.back();
      const int order = std::string_view(out.paths).substr(prevAt, prevLen).compare(path);
      // The same path may repeat only for the stages of a conflict, in rising order. After a stage
      // 0 entry a repeat is refused.
      if (order > 0 || (order == 0 && (before.stage() == 0 || before.stage() > e.stage()))) return std::nullopt;
    }
    // A sparse directory entry: the index covers part of the tree only.
    if (S_ISDIR(st.mode)) return std::nullopt;
    out.entries.push_back(e);
    prevAt = pathAt;
    prevLen = path.size();
  }
  // Extensions: a split index keeps its entries in another file, a sparse
  // one folds directories, and Git refuses other required (lower-case)
  // ones it does not know: all of them are left to Git.
  while (end - p >= 8) {
    // A capital first letter marks an extension a reader may skip; anything else must be
    // understood.
    if (p[0] < 'A' || p[0] > 'Z') return std::nullopt;
    const std::size_t size = be32(p + 4);
    const bool cacheTree = std::memcmp(p, "TREE", 4) == 0;
    p += 8;
    if (static_cast<std::size_t>(end - p) < size) return std::nullopt;
    if (cacheTree) out.cachedTree = rootTree(std::string_view(reinterpret_cast<const char*>(p), size), oidLen);
    p += size;
  }
  // One to seven bytes too few for an extension header would end the loop above and are caught
  // here.
  if (p != end) return std::nullopt;
  return out;
}

bool indexUnchanged(const std::string& indexPath, const gitIndex& before) {
  base::UniqueFd fd(::open(indexPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A missing file counts as unchanged only if there was none before; errno must be read before
  // another call can alter it.
  if (!fd) return errno == ENOENT && before.fileSize == 0;
  struct stat st;
  const std::size_t len = before.checksum.size();
  // An all-zero trailer means Git skipped the checksum. It would look alike for any contents, so
  // the answer is that the index may have changed.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != before.fileSize || len == 0 ||
      before.checksum.find_first_not_of('\0') == std::string::npos) {
    return false;
  }
  std::string trailer(len, '\0');
  // Reads the trailer alone, so the check costs the same however large the index is.
  const ssize_t got = ::pread(fd.get(), trailer.data(), len, static_cast<off_t>(st.st_size - static_cast<off_t>(len)));
  return got == static_cast<ssize_t>(len) && trailer == before.checksum;
}

std::string stageListing(const gitIndex& index) {
  std::string out;
  // Apart from the path a line takes 51 bytes with 40-digit ids and 75 with 64-digit ones, so 80
  // is enough for both.
  out.reserve(index.paths.size() + index.entries.size() * 80);
  char mode[12];
  for (const gitIndexEntry& e : index.entries) {
    // "%06o %s %d\t%s\0", as ls-files prints it.
    auto [m, ec] = std::to_chars(mode, mode + sizeof mode, e.stat.mode, 8);
    for (auto digits = m - mode; digits < 6; digits++) out.push_back('0');
    out.append(mode, m);
    out.push_back(' ');
    git_index_cpp::appendHex(out, e.stat.oid.data(), e.stat.oidLen);
    out.push_back(' ');
    out.push_back(static_cast<char>('0' + e.stage()));
    out.push_back('\t');
    out.append(index.path(e));
    out.push_back('\0');
  }
  return out;
}

// The keys are views into index.paths and the values point into index.entries, so the map is valid
// only while that index lives and is not modified.
std::unordered_map<std::string_view, const indexStat*> trustedStats(const gitIndex& index) {
  using namespace git_index_cpp;
  std::unordered_map<std::string_view, const indexStat*> out;
  out.reserve(index.entries.size());
  for (const gitIndexEntry& e : index.entries) {
    const indexStat& st = e.stat;
    // Racily clean: changed in the second the index was written, the
    // stat information cannot tell.
    const bool racy = static_cast<int64_t>(st.mtimeSec) >= static_cast<int64_t>(index.fileMtime.tv_sec);
    // Conflicted paths, entries whose flags tell Git not to look at the file or mark a file not
    // yet added, and links or submodules are left out, because equal stats would not prove equal
    // content for them.
    const bool usable = e.stage() == 0 && !(e.flags & kAssumeValid) &&
                        !(e.extendedFlags & (kSkipWorktree | kIntentToAdd)) && S_ISREG(st.mode) && !racy;
    if (usable) {
      out.insert_or_assign(index.path(e), &st);
    } else {
      // An unusable entry also removes what an earlier entry of the same path put in.
      out.erase(index.path(e));
    }
  }
  return out;
}

}  // namespace velmor::sourcesnapshot
