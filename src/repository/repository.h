// The local artifact repository: one directory tree holding imported
// packages content-addressed with their records, references, aliases and
// journals. Processes meet only through its files and its named locks; the
// value itself holds nothing but three texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "publock/publock.h"

namespace velmor::repository {

// Read bounds.
inline constexpr std::size_t kMetadataReadLimit = 4194304;
inline constexpr std::size_t kConfigReadLimit = 1048576;
inline constexpr int64_t kLayerLimit = 268435456;
inline constexpr std::size_t kDirectoryListingLimit = 100000;

// "v1-" and the lower-case hex SHA-256 of the bytes of x.
std::string Key(std::string_view x);
// 32 lower-case hex digits of 16 random bytes.
base::Result<std::string> Nonce();
// Without empty texts and repeats, sorted by bytes.
std::vector<std::string> Unique(std::vector<std::string> list);
bool IsAtomicWriteTemp(std::string_view name);
// The alias texts of a record named name at version under reference.
std::vector<std::string> Aliases(std::string_view reference, std::string_view name, std::string_view version);

// The repository's lock kinds, in their nesting order.
enum class LockKind { kLifecycle, kDigest, kMaterialize, kContent, kRef, kCheckpoint };

// The lock name: a fixed word, for all but the lifecycle lock one NUL byte
// and the variable part. The bytes are an on-disk format shared with every
// runtime on the machine.
std::string LockName(LockKind kind, std::string_view part = {});

// One held repository lock. Closing (or destroying) releases it and forgets
// it in the order check.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&&) noexcept;
  HeldLock& operator=(HeldLock&&) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();
  base::Status Close();
  bool held() const { return lock_.held(); }

 private:
  friend class Repository;
  publock::Lock lock_;
  uint64_t serial_ = 0;
};

struct Repository {
  std::string Root;
  std::string DefaultRegistry;
  std::string DefaultNamespace;

  // Checks the root (it must exist and not be a symbolic link) and makes
  // the fixed directories, then flushes the root.
  base::Status init() const;
  // Writes bytes whole to path below the root: replacing, or create-once
  // (an existing path is an error and stays untouched).
  base::Status writeAtomic(std::string_view path, bool create_once, std::string_view bytes) const;
  base::Status atomic(std::string_view path, std::string_view bytes) const { return writeAtomic(path, false, bytes); }
  base::Status atomicImmutable(std::string_view path, std::string_view bytes) const { return writeAtomic(path, true, bytes); }
  // At most limit bytes of a regular file below the root. Opened without
  // blocking and refused unless regular, so a planted pipe cannot hang a
  // reader.
  base::Result<std::string> readLimit(std::string_view path, std::size_t limit) const;
  base::Result<std::string> read(std::string_view path) const { return readLimit(path, kMetadataReadLimit); }
  std::pair<std::string, std::string> registryDefaults() const;

  // Takes a named lock on the root, waiting. Refused with an error, before
  // any wait, when this thread already holds the same lock or the nesting
  // order forbids it: the locks are not re-entrant, and a wrong order can
  // deadlock against another process.
  base::Result<HeldLock> lock(const base::Context& ctx, LockKind kind, std::string_view part = {}, bool shared = false) const;
};

// The directories init makes, in order.
const std::vector<std::string>& FixedDirectories();

}  // namespace velmor::repository
