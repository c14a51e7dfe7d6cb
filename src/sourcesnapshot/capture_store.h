// The contents of a capture, kept as where to read them again: a worktree
// path, a Git object, or both. Every read is checked against the hash the
// capture gave, so a file edited since the capture is an error, never a
// silent mix of two trees.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/files.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {

class captureStore : public ContentStore {
 public:
  struct origin {
    Info info;
    std::string path;  // worktree path, or empty
    std::string oid;   // Git object, or empty
  };

  captureStore(gitReader reader, std::shared_ptr<const base::ConfinedRoot> root, int64_t fileLimit)
      : reader_(std::move(reader)), root_(std::move(root)), fileLimit_(fileLimit) {}

  // Adds a place to read hash from; the first size and facts given stay.
  void add(const std::string& hash, const Info& info, std::string path, std::string oid);
  bool has(const std::string& hash) const { return origins_.contains(hash); }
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
  // Looked up by views too, without a copy of the hash for each look.
  struct hashOfText {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, origin, hashOfText, std::equal_to<>> origins_;
};

// Reads Git objects with `git cat-file --batch` in batches of at most
// limits.batch bytes (sizes given), calling fn with each object's contents
// in the order given.
base::Status readGitObjects(const gitReader& r, const std::vector<std::string>& oids, const std::vector<int64_t>& sizes,
                            int64_t fileLimit,
                            const std::function<base::Status(std::size_t index, std::string_view contents)>& fn);

}  // namespace velmor::sourcesnapshot
