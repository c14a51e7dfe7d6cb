/*
 * Loads per-file stat records and digests from one sealed file, answers lookups from them, and
 * writes back the set gathered during this run. Load fills loaded_, which find reads and which
 * stays as loaded; put collects into met_ and counts how far that differs from loaded_. From those
 * counts save decides whether a rewrite is worth it, so the puts must come before it. The byte
 * layout save emits is the one Load parses field by field, so the two must change together.
 */
#include "sourcesnapshot/worktree_facts.h"

#include "sourcesnapshot/hex_bytes.h"
#include "sourcesnapshot/sealed_file.h"

namespace velmor::sourcesnapshot {
namespace worktree_facts_cpp {

constexpr std::string_view kMagic = "velmor worktree files 1\n";
constexpr std::size_t kDigestLen = 32;
// Room for every file of the largest snapshot, and more.
constexpr std::size_t kMaxEntries = 200000;
// Must stay below 65536, as a record stores the path length in two bytes.
constexpr std::size_t kMaxPath = 4096;
// Learnt files of at most this much in all may wait for a later write.
constexpr int64_t kFewLearntBytes = 1 << 20;
// Per entry: path length, seven stat fields, size, flags, id length, digest.
constexpr std::size_t kFixed = 2 + 7 * 4 + 8 + 1 + 1 + kDigestLen;
// Allows 72 + 64 + 256 = 392 bytes an entry on average, about 78 MB in all.
constexpr std::size_t kMaxBytes = kMagic.size() + kMaxEntries * (kFixed + 64 + 256) + kDigestLen;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads little-endian fields off the front of a record, failing once the
// record runs short.
struct reader {
  std::string_view rest;
  // Once false it stays false, so a caller can read a whole record and check once at the end.
  bool ok = true;

  uint64_t take(int bytes) {
    if (!ok || rest.size() < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    // Runs from the last byte down, so the first ends up lowest: bytes 34 12 (hex) give 0x12, then
    // 0x1234.
    for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(static_cast<std::size_t>(bytes));
    return v;
  }
  std::string_view bytes(std::size_t n) {
    if (!ok || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
};

}  // namespace worktree_facts_cpp

worktreeFacts worktreeFacts::Load(std::string path) {
  using namespace worktree_facts_cpp;
  worktreeFacts w;
  w.path_ = std::move(path);
  if (w.path_.empty()) return w;
  auto file = readSealedFile(w.path_, kMagic, kMaxBytes);
  // path_ is already set here, so a later save can still replace a file that could not be read.
  if (!file) return w;
  // Racily clean: a file changed in the second this one was written, or
  // later, may have changed again without its stat information showing.
  const auto writtenSec = static_cast<int64_t>(file->modified.tv_sec);
  // Filled apart from loaded_, so that a bad record further on leaves no entries at all rather
  // than the first few.
  byPath entries;
  reader r{file->records()};
  while (r.ok && !r.rest.empty()) {
    if (entries.size() >= kMaxEntries) return w;
    const std::size_t pathLen = r.take(2);
    std::string_view p = r.bytes(pathLen);
    knownWorktreeFile f;
    f.stat.ctimeSec = static_cast<uint32_t>(r.take(4));
    f.stat.ctimeNsec = static_cast<uint32_t>(r.take(4));
    f.stat.mtimeSec = static_cast<uint32_t>(r.take(4));
    f.stat.mtimeNsec = static_cast<uint32_t>(r.take(4));
    f.stat.ino = static_cast<uint32_t>(r.take(4));
    f.stat.mode = static_cast<uint32_t>(r.take(4));
    f.stat.size = static_cast<uint32_t>(r.take(4));
    const uint64_t size = r.take(8);
    const uint64_t flags = r.take(1);
    const std::size_t oidLen = r.take(1);
    std::string_view digest = r.bytes(kDigestLen);
    std::string_view oid = r.bytes(oidLen);
    // After a short read the fields above are zero or empty, so none is used before this check.
    if (!r.ok || pathLen == 0 || pathLen > kMaxPath || size > static_cast<uint64_t>(INT64_MAX) || flags > 3 ||
        (oidLen != 0 && oidLen != 20 && oidLen != 32)) {
      return w;
    }
    f.facts = {EncodeLowerHex(reinterpret_cast<const unsigned char*>(digest.data()), kDigestLen),
               static_cast<int64_t>(size), (flags & 1) != 0, (flags & 2) != 0};
    f.oid = EncodeLowerHex(reinterpret_cast<const unsigned char*>(oid.data()), oidLen);
    // With the file written in second 1000, an mtime of 999 is kept and 1000 dropped. A dropped
    // entry is missing from loaded_, so putting that file again counts as a change.
    if (static_cast<int64_t>(f.stat.mtimeSec) >= writtenSec) continue;
    entries.insert_or_assign(std::string(p), std::move(f));
  }
  if (r.ok) w.loaded_ = std::move(entries);
  return w;
}

// The pointer leads into loaded_, which put doesn't touch, so it survives later puts; files put in
// this run are not found.
const knownWorktreeFile* worktreeFacts::find(std::string_view path) const {
  auto it = loaded_.find(path);
  return it == loaded_.end() ? nullptr : &it->second;
}

void worktreeFacts::put(std::string_view path, knownWorktreeFile file) {
  if (path_.empty() || path.empty() || path.size() > worktree_facts_cpp::kMaxPath) return;
  std::string key(path);
  auto was = loaded_.find(key);
  // Compared with what was loaded, not with an earlier put: a new path, other stat information,
  // digest or id each count.
  if (was == loaded_.end() || !sameStatRecord(was->second.stat, file.stat) ||
      was->second.facts.digest != file.facts.digest || was->second.oid != file.oid) {
    changed_ = true;
    changes_++;
    changedBytes_ += file.facts.size;
  }
  met_.insert_or_assign(std::move(key), std::move(file));
}

// Only met_ is written, without merging loaded_, so an entry not put again disappears at the next
// rewrite. A skipped write returns Ok and leaves the old file in place.
base::Status worktreeFacts::save() {
  using namespace worktree_facts_cpp;
  // Unchanged, or only a few entries fewer: not worth a write.
  const bool fewDropped = met_.size() + met_.size() / 8 >= loaded_.size();
  // With 64 entries loaded, 4 changes wait (4 * 16 = 64) and 5 cause a write; likewise 57 files
  // met pass above (57 + 7 = 64) but 56 don't. With none loaded, a single change is enough.
  const bool fewLearnt = changes_ * 16 <= loaded_.size() && changedBytes_ <= kFewLearntBytes;
  if (path_.empty() || (fewLearnt && fewDropped)) return base::Ok();
  if (met_.size() > kMaxEntries) return base::Ok();
  std::string out(kMagic);
  for (const auto& [path, f] : met_) {
    unsigned char digest[kDigestLen];
    unsigned char oid[32];
    const std::size_t oidLen = f.oid.size() / 2;
    // The lengths are checked before decoding, so the ids fit their buffers. Halving rounds down,
    // so an odd length such as 41 fails against 2 * 20. An unfit entry is left out and the others
    // are still written; an empty id is allowed.
    if (f.facts.digest.size() != 2 * kDigestLen || !DecodeHexInto(f.facts.digest, digest) ||
        f.oid.size() != 2 * oidLen || (oidLen != 0 && oidLen != 20 && oidLen != 32) ||
        (oidLen != 0 && !DecodeHexInto(f.oid, oid))) {
      continue;
    }
    out.push_back(static_cast<char>(path.size()));
    out.push_back(static_cast<char>(path.size() >> 8));
    out += path;
    for (uint32_t v : {f.stat.ctimeSec, f.stat.ctimeNsec, f.stat.mtimeSec, f.stat.mtimeNsec, f.stat.ino, f.stat.mode,
                       f.stat.size}) {
      putU32(out, v);
    }
    const auto size = static_cast<uint64_t>(f.facts.size);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(size >> (8 * i)));
    // Bit 0 is binary and bit 1 the LFS pointer, hence at most 3, the limit Load enforces.
    out.push_back(static_cast<char>((f.facts.binary ? 1 : 0) | (f.facts.lfsPointer ? 2 : 0)));
    out.push_back(static_cast<char>(oidLen));
    out.append(reinterpret_cast<const char*>(digest), kDigestLen);
    out.append(reinterpret_cast<const char*>(oid), oidLen);
  }
  return writeSealedFile(path_, std::move(out));
}

}  // namespace velmor::sourcesnapshot
