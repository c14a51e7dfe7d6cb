// What a capture learnt about Git blobs, kept between captures: from a
// Git object id to the SHA-256 of its content, its size and the two tests
// a snapshot makes of it (binary, LFS pointer). Keyed by content, an entry
// cannot go stale; the file is replaced whole and read as outside input
// (bounded, checksummed, all or nothing), and holds only the objects the
// last capture used.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace velmor::sourcesnapshot {

struct blobFacts {
  std::string digest;  // hex SHA-256
  int64_t size = 0;
  bool binary = false;
  bool lfsPointer = false;
};

class digestCache {
 public:
  digestCache() = default;
  // The cache at path for object ids of oidHexLen hex digits; a missing,
  // damaged or foreign file gives an empty one. An empty path keeps nothing.
  static digestCache Load(std::string path, std::size_t oidHexLen);

  // The facts of an object, remembered as used by this capture.
  std::optional<blobFacts> find(std::string_view oidHex);
  void put(std::string_view oidHex, const blobFacts& facts);
  // Whether the facts of an object are known, without counting it as used.
  bool has(std::string_view oidHex) const;
  // Writes the objects used since loading, when that changes the file.
  base::Status save();

 private:
  struct id {
    std::array<unsigned char, 32> b{};
    bool operator==(const id&) const = default;
  };
  struct idHash {
    std::size_t operator()(const id& k) const {
      std::size_t h;
      std::memcpy(&h, k.b.data(), sizeof h);
      return h;
    }
  };
  struct record {
    std::array<unsigned char, 32> digest{};
    int64_t size = 0;
    bool binary = false, lfsPointer = false, used = false;
  };
  std::optional<id> parse(std::string_view oidHex) const;

  std::string path_;
  std::size_t oidLen_ = 0;  // raw bytes
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::unordered_map<id, record, idHash> records_;
  std::size_t used_ = 0;
  bool added_ = false;
};

}  // namespace velmor::sourcesnapshot
