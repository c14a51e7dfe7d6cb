// The contents of a capture, kept as where to read them again: a worktree
// path, a Git object, or both. Every read is checked against the hash the
// capture gave, so a file edited since the capture is an error, never a
// silent mix of two trees.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {

class captureStore : public ContentStore {
 public:
  // An object id or content hash as raw bytes (20 or 32): a capture keeps
  // one of each per file, and hex text would double what they take.
  struct rawId {
    std::array<unsigned char, 32> b{};
    uint8_t len = 0;
    bool operator==(const rawId&) const = default;
    std::string hex() const;
  };
  struct origin {
    Info info;
    std::string path;  // worktree path, or empty
    rawId oid;         // Git object, or empty (len 0)
  };

  captureStore(gitReader reader, std::shared_ptr<const base::ConfinedRoot> root, int64_t fileLimit)
      : reader_(std::move(reader)), root_(std::move(root)), fileLimit_(fileLimit) {}

  // Adds a place to read hash from; the first size and facts given stay.
  // A hash or object id that is not lower-case hex is not kept.
  void add(std::string_view hash, const Info& info, std::string_view path, std::string_view oid);
  bool has(std::string_view hash) const;
  // Room for n hashes, so that adding them does not rehash.
  void reserve(std::size_t n) { origins_.reserve(n); }
  // Forgets the hashes keep rejects.
  void retain(const std::function<bool(const std::string& hash)>& keep);

  std::optional<Info> Find(std::string_view hash) const override;
  std::size_t Count() const override { return origins_.size(); }
  void ForEach(const std::function<void(const std::string&, const Info&)>& fn) const override;
  base::Status Read(const base::Context& ctx, const std::vector<std::string>& hashes,
                    const std::function<base::Status(const std::string&, std::string)>& fn) const override;

 private:
  gitReader reader_;
  std::shared_ptr<const base::ConfinedRoot> root_;
  int64_t fileLimit_;
  struct digestKey {
    std::array<unsigned char, 32> b{};
    bool operator==(const digestKey&) const = default;
  };
  struct digestKeyHash {
    std::size_t operator()(const digestKey& k) const noexcept {
      std::size_t h;
      std::memcpy(&h, k.b.data(), sizeof h);
      return h;
    }
  };
  static std::optional<digestKey> keyOf(std::string_view hash);
  const origin* lookup(std::string_view hash) const;
  std::unordered_map<digestKey, origin, digestKeyHash> origins_;
};

// The sizes of Git blobs, in the order given, from one
// `git cat-file --batch-check`.
base::Result<std::vector<int64_t>> gitBlobSizes(const gitReader& r, const std::vector<std::string>& oids);

// Reads Git objects with `git cat-file --batch` in batches of at most
// limits.batch bytes (sizes given), calling fn with each object's contents
// in the order given.
base::Status readGitObjects(const gitReader& r, const std::vector<std::string>& oids, const std::vector<int64_t>& sizes,
                            int64_t fileLimit,
                            const std::function<base::Status(std::size_t index, std::string_view contents)>& fn);

}  // namespace velmor::sourcesnapshot
