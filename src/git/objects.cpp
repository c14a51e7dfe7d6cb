#include "git/objects.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::git {
namespace {

// An object's header and a commit's first line fit in this much of its
// inflated bytes ("commit <size>\0tree <64 hex digits>\n").
constexpr std::size_t kHeadBytes = 128;
// Compressed bytes read for them: zlib needs only a few dozen.
constexpr std::size_t kCompressedBytes = 4096;

bool preadAll(int fd, void* buf, std::size_t n, uint64_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The first inflated bytes of a zlib stream (up to kHeadBytes); nullopt
// when the stream is damaged or ends before giving any.
std::optional<std::string> inflatedHead(std::string_view compressed) {
  z_stream z{};
  if (::inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out(kHeadBytes, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  ::inflateEnd(&z);
  if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) || out.empty()) return std::nullopt;
  return out;
}

// A commit's tree from the start of its body: its first line must be
// "tree <id>" with an id as long as the commit's.
std::optional<std::string> treeOf(std::string_view body, std::size_t idLen) {
  if (!body.starts_with("tree ") || body.size() < 5 + idLen + 1 || body[5 + idLen] != '\n') return std::nullopt;
  std::string_view tree = body.substr(5, idLen);
  if (!IsObjectId(tree)) return std::nullopt;
  return std::string(tree);
}

std::optional<ObjectHead> headOf(std::string type, std::string_view body, std::size_t idLen) {
  ObjectHead out{.type = std::move(type)};
  if (out.type != "commit") return out;
  auto tree = treeOf(body, idLen);
  if (!tree) return std::nullopt;
  out.tree = std::move(*tree);
  return out;
}

// A loose object: "<type> <size>\0<body>", compressed. found is false only
// when there is no such file.
std::optional<ObjectHead> looseObject(const std::string& commonDir, std::string_view id, bool& found) {
  const std::string path = commonDir + "/objects/" + std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
  auto fd = base::OpenRegularFile(path);
  found = fd || !base::IsNotExist(fd.error());
  if (!fd) return std::nullopt;
  std::string compressed(kCompressedBytes, '\0');
  ssize_t got;
  do {
    got = ::read(fd->get(), compressed.data(), compressed.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  compressed.resize(static_cast<std::size_t>(got));
  auto head = inflatedHead(compressed);
  if (!head) return std::nullopt;
  const std::size_t sp = head->find(' ');
  const std::size_t nul = head->find('\0');
  if (sp == std::string::npos || nul == std::string::npos || sp > nul) return std::nullopt;
  std::string type = head->substr(0, sp);
  if (type != "commit" && type != "tree" && type != "blob" && type != "tag") return std::nullopt;
  return headOf(std::move(type), std::string_view(*head).substr(nul + 1), id.size());
}

// Where a pack's index (version 2) puts the object, or nullopt.
std::optional<uint64_t> packOffset(int fd, const std::string& raw) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  const std::size_t idLen = raw.size();
  unsigned char header[8];
  std::array<unsigned char, 256 * 4> fanout;
  if (size < 8 + fanout.size() || !preadAll(fd, header, 8, 0) || std::memcmp(header, "\377tOc\0\0\0\2", 8) != 0 ||
      !preadAll(fd, fanout.data(), fanout.size(), 8)) {
    return std::nullopt;
  }
  const uint64_t count = be32(&fanout[255 * 4]);
  const uint64_t ids = 8 + fanout.size();
  const uint64_t offsets = ids + count * (idLen + 4);
  // The ids, their checksums, their offsets and two trailing ids at least.
  if (size < offsets + count * 4 + 2 * idLen) return std::nullopt;
  const auto first = static_cast<unsigned char>(raw[0]);
  uint64_t lo = first == 0 ? 0 : be32(&fanout[(first - 1) * 4]);
  uint64_t hi = be32(&fanout[first * 4]);
  if (lo > hi || hi > count) return std::nullopt;
  std::string at(idLen, '\0');
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (!preadAll(fd, at.data(), idLen, ids + mid * idLen)) return std::nullopt;
    const int cmp = std::memcmp(at.data(), raw.data(), idLen);
    if (cmp == 0) {
      unsigned char off[8];
      if (!preadAll(fd, off, 4, offsets + mid * 4)) return std::nullopt;
      const uint32_t small = be32(off);
      if ((small & 0x80000000u) == 0) return small;
      // Past 2 GiB: the offset is in the table of eight-byte ones.
      const uint64_t large = offsets + count * 4 + uint64_t{small & 0x7fffffffu} * 8;
      if (large + 8 + 2 * idLen > size || !preadAll(fd, off, 8, large)) return std::nullopt;
      return uint64_t{be32(off)} << 32 | be32(off + 4);
    }
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// An object in a pack at offset: its type and size in a varint, then its
// compressed body, or a delta on another object of the pack, whose type is
// the object's. A commit's tree is read only from a commit stored whole.
std::optional<ObjectHead> packedObject(int idxFd, const std::string& packPath, uint64_t offset, std::size_t idLen) {
  auto fd = base::OpenRegularFile(packPath);
  if (!fd) return std::nullopt;
  std::string entry;
  // Git's own deltas chain at most 50 deep; a longer chain is its to read.
  for (int depth = 0; depth < 64; depth++) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    entry.assign(kCompressedBytes, '\0');
    ssize_t got;
    do {
      got = ::pread(fd->get(), entry.data(), entry.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    entry.resize(static_cast<std::size_t>(got));
    std::size_t i = 0;
    auto c = static_cast<unsigned char>(entry[i++]);
    const int type = (c >> 4) & 7;
    while (c & 0x80) {
      if (i >= entry.size() || i > 10) return std::nullopt;
      c = static_cast<unsigned char>(entry[i++]);
    }
    static constexpr const char* kTypes[] = {nullptr, "commit", "tree", "blob", "tag"};
    if (type >= 1 && type <= 4) {
      if (type != 1 || depth > 0) return ObjectHead{.type = kTypes[type]};
      auto body = inflatedHead(std::string_view(entry).substr(i));
      if (!body) return std::nullopt;
      return headOf("commit", *body, idLen);
    }
    if (type == 6) {
      // The base lies the given distance before the delta.
      if (i >= entry.size()) return std::nullopt;
      c = static_cast<unsigned char>(entry[i++]);
      uint64_t back = c & 0x7f;
      while (c & 0x80) {
        if (i >= entry.size() || back > (uint64_t{1} << 56)) return std::nullopt;
        c = static_cast<unsigned char>(entry[i++]);
        back = ((back + 1) << 7) | (c & 0x7f);
      }
      if (back == 0 || back >= offset) return std::nullopt;
      offset -= back;
    } else if (type == 7) {
      // The base is named by its id, in this pack.
      if (entry.size() - i < idLen / 2) return std::nullopt;
      auto base = packOffset(idxFd, entry.substr(i, idLen / 2));
      if (!base) return std::nullopt;
      offset = *base;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsObjectId(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<ObjectHead> ReadObjectHead(const std::string& commonDir, std::string_view id) {
  if (!IsObjectId(id)) return std::nullopt;
  bool found = false;
  auto loose = looseObject(commonDir, id, found);
  if (found) return loose;
  const std::string packDir = commonDir + "/objects/pack";
  DIR* dir = ::opendir(packDir.c_str());
  if (dir == nullptr) return std::nullopt;
  auto raw = base::HexDecode(id);
  if (!raw) return std::nullopt;
  std::optional<ObjectHead> out;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (!name.starts_with("pack-") || !name.ends_with(".idx")) continue;
    const std::string idx = packDir + "/" + std::string(name);
    auto fd = base::OpenRegularFile(idx);
    if (!fd) continue;
    auto offset = packOffset(fd->get(), *raw);
    if (!offset) continue;
    out = packedObject(fd->get(), idx.substr(0, idx.size() - 4) + ".pack", *offset, id.size());
    break;
  }
  ::closedir(dir);
  return out;
}

}  // namespace velmor::git
