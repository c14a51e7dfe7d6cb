// The source snapshot document: two sides of a source tree (sorted lists of
// files with their SHA-256 and mode) and the contents both sides name, its
// byte-exact encoding, strict decoding and validation, and the hashes that
// identify snapshot content.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sourcesnapshot {

// Contents a manifest names without holding them: a capture keeps their
// sizes and the facts validation needs, and reads a content again (from
// the worktree or from Git, checked against its hash) only when it is
// needed, so that its memory does not grow with the tree.
class ContentStore {
 public:
  struct Info {
    int64_t size = 0;
    bool lfsPointer = false;
  };
  virtual ~ContentStore() = default;
  virtual std::optional<Info> Find(std::string_view hash) const = 0;
  virtual std::size_t Count() const = 0;
  // Calls fn for every hash the store holds, in no particular order.
  virtual void ForEach(const std::function<void(const std::string& hash, const Info&)>& fn) const = 0;
  // Reads the contents of the hashes (each held here), on a few threads;
  // fn gets each (hash, contents) on the calling thread, in the given order.
  virtual base::Status Read(const base::Context& ctx, const std::vector<std::string>& hashes,
                            const std::function<base::Status(const std::string& hash, std::string contents)>& fn) const = 0;
};

struct Entry {
  std::string Path;
  std::string Hash;  // lower-case hex SHA-256 of the content, a key of Blobs
  std::string Mode;  // "100644" or "100755"

  bool operator==(const Entry&) const = default;
};

struct Manifest {
  int64_t Version = 0;
  std::string Scope;
  std::string BaseRef;
  std::string HeadRef;
  std::vector<Entry> Base;
  std::vector<Entry> Target;
  // Content by hash; std::map keeps the keys in byte order, the order the
  // encoding writes them in.
  std::map<std::string, std::string> Blobs;
  // Contents named but not held in Blobs (no hash is in both), or null.
  std::shared_ptr<const ContentStore> Stored;
  // Set by decoding when the document had null (or nothing) for the member;
  // such a manifest never validates. Encoding writes null for them.
  bool BaseNull = false;
  bool TargetNull = false;
  bool BlobsNull = false;
};

struct Limits {
  int64_t EncodedBytes;
  int64_t FileBytes;
  int64_t TotalBytes;  // each distinct blob counted once
  int64_t Entries;     // per side
  int64_t Blobs;
  int64_t RefBytes;
  int64_t PathBytes;
};

// The format's defaults (used by Validate) and the set every reader and
// writer of the program uses.
const Limits& StandardLimits();
const Limits& WorkspaceLimits();
inline const Limits& limitsFor(bool workspace) { return workspace ? WorkspaceLimits() : StandardLimits(); }

// "snapshot contains no changes": both sides are equal. Compared by
// identity (Is) through any wrapping.
const base::Error& ErrNoChanges();

// Decodes and validates an encoded snapshot with the workspace limits: the
// program's one entry for reading a snapshot back.
base::Result<Manifest> DecodeWorkspace(std::string_view data);
// The shared body of decoding; workspace selects the limit set.
base::Result<Manifest> decode(std::string_view data, bool workspace);

// Validation with the standard limits.
base::Status Validate(const Manifest& m);
base::Status validate(const Manifest& m, bool workspace);
// As validate, for a manifest whose every blob was stored under its own
// Digest by the caller: the blobs are not hashed again.
base::Status validateWithKnownHashes(const Manifest& m, bool workspace);

// The compact encoding: members in declaration order, blob keys sorted,
// HTML characters and U+2028/U+2029 escaped. Equal manifests encode to equal
// bytes.
std::string Encode(const Manifest& m);
// The exact length Encode would give, without encoding.
int64_t EncodedSize(const Manifest& m);
// Encodes while releasing each blob as soon as it is written, so the raw
// contents and their encoding are not held whole at the same time. m keeps
// everything but its blobs. digest receives Digest of the result.
std::string EncodeReleasingBlobs(Manifest& m, std::string* digest = nullptr);

// The total size of the distinct contents, held or stored.
int64_t ContentBytes(const Manifest& m);
// Moves the stored contents that want selects into Blobs (all when want is
// empty); the rest stays stored.
base::Status Materialize(const base::Context& ctx, Manifest& m,
                         const std::function<bool(const std::string& hash)>& want = {});
// Encode of a manifest whose contents may be stored, read for the purpose.
base::Result<std::string> EncodeReading(const base::Context& ctx, const Manifest& m);
// As Encode for a manifest with stored contents, without building the
// document: the SHA-256 of its encoding, reading each stored content once
// more in the order the encoding names them.
base::Result<std::string> EncodedDigest(const base::Context& ctx, const Manifest& m);

// Whether path obeys the snapshot path rule (relative, clean, UTF-8, no
// ".git" segment, no backslash, NUL or colon, 1 to 4096 bytes).
bool ValidPath(std::string_view path);

// Lower-case hex SHA-256 of data.
std::string Digest(std::string_view data);

// Fingerprint of one side's (validated) entry list.
std::string TreeHash(const std::vector<Entry>& entries);

}  // namespace velmor::sourcesnapshot
