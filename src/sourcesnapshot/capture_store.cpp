/*
 * Remembers, for content digests, where the bytes can be found again (a worktree path, a Git
 * object id or both) instead of holding the bytes. `add` fills the `origins_` map, `retain` prunes
 * it, and `Read` later walks a list of digests in batches and hands each content to a callback in
 * list order. Worktree files are tried first, and Git serves what has no path or no longer
 * matches. Contents are hashed again before they are handed over. The two free functions below
 * talk to `git cat-file` and check its answers strictly, object by object.
 */
#include "sourcesnapshot/capture_store.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "base/text.h"
#include "sourcesnapshot/hex_bytes.h"
#include "sourcesnapshot/worktree_scan.h"

namespace velmor::sourcesnapshot {
namespace capture_store_cpp {

// Contents read ahead of the caller at most: reading again must not hold
// the whole tree either. Worktree files come in small batches, whose
// memory the next batch takes over, so that a tree read again is not a
// tree's worth of fresh pages; contents only Git holds come in larger
// ones, each a `git` start.
constexpr int64_t kReadBatchFileBytes = 8 * 1024 * 1024;
constexpr int64_t kReadBatchGitBytes = 64 * 1024 * 1024;

}  // namespace capture_store_cpp

namespace capture_store_cpp {

// Lower-case hex of at most room bytes into out; false for anything else
// (out then holds no meaningful bytes).
bool rawOf(std::string_view hex, unsigned char* out, std::size_t room, std::size_t& len) {
  // Two digits make one byte, so an odd length is refused, and the room check must come before
  // decoding because `DecodeHexInto` gets no bound. A 40-digit id yields a `len` of 20.
  if (hex.size() % 2 != 0 || hex.size() / 2 > room) return false;
  len = hex.size() / 2;
  return DecodeHexInto(hex, out);
}

}  // namespace capture_store_cpp

std::string captureStore::rawId::hex() const { return EncodeLowerHex(b.data(), len); }

// Only a digest of exactly 64 hex digits (32 bytes) becomes a key. Anything else gives nullopt,
// which `lookup` reports as not stored and `add` silently ignores.
std::optional<captureStore::digestKey> captureStore::keyOf(std::string_view hash) {
  digestKey k;
  std::size_t len = 0;
  if (hash.size() != 64 || !capture_store_cpp::rawOf(hash, k.b.data(), k.b.size(), len)) return std::nullopt;
  return k;
}

const captureStore::origin* captureStore::lookup(std::string_view hash) const {
  auto k = keyOf(hash);
  if (!k) return nullptr;
  auto it = origins_.find(*k);
  return it == origins_.end() ? nullptr : &it->second;
}

// Calls for the same digest merge: the first `info`, the first non-empty path and the first
// decodable object id win. A file added by path and later by object id thus has both, which lets
// `Read` fall back to Git when the file has changed.
void captureStore::add(std::string_view hash, const Info& info, std::string_view path, std::string_view oid) {
  auto k = keyOf(hash);
  if (!k) return;
  auto [it, fresh] = origins_.try_emplace(*k, origin{info, {}, {}});
  origin& o = it->second;
  if (o.path.empty()) o.path = path;
  if (o.oid.len == 0 && !oid.empty()) {
    std::size_t len = 0;
    if (capture_store_cpp::rawOf(oid, o.oid.b.data(), o.oid.b.size(), len)) {
      o.oid.len = static_cast<uint8_t>(len);
    } else {
      // A failed decode may have left bytes behind; resetting restores the rule that `len` 0 means
      // no object id, so a later call can still supply one.
      o.oid = {};
    }
  }
}

bool captureStore::has(std::string_view hash) const { return lookup(hash) != nullptr; }

void captureStore::retain(const std::function<bool(const std::string&)>& keep) {
  std::erase_if(origins_, [&](const auto& kv) { return !keep(EncodeLowerHex(kv.first.b.data(), 32)); });
}

std::optional<ContentStore::Info> captureStore::Find(std::string_view hash) const {
  const origin* o = lookup(hash);
  if (!o) return std::nullopt;
  return o->info;
}

void captureStore::ForEach(const std::function<void(const std::string&, const Info&)>& fn) const {
  for (const auto& [key, o] : origins_) fn(EncodeLowerHex(key.b.data(), 32), o.info);
}

// Contents reach `fn` in the order of `hashes`, a batch at a time and only once the whole batch is
// in hand. An error ends the read, but batches delivered before it stay delivered.
base::Status captureStore::Read(const base::Context& ctx, const std::vector<std::string>& hashes,
                                const std::function<base::Status(const std::string&, std::string)>& fn) const {
  using capture_store_cpp::kReadBatchFileBytes;
  using capture_store_cpp::kReadBatchGitBytes;
  // This method is const and `reader_` carries a context of its own, so a copy takes the caller's.
  gitReader r = reader_;
  r.ctx = ctx;
  // The objects only Git holds are read for a stretch of the hashes at a
  // time, one `git` each, ahead of the batches of files that reach them:
  // position in hashes → contents, for positions before gitAheadEnd.
  std::unordered_map<std::size_t, std::string> gitAhead;
  std::size_t gitAheadEnd = 0;
  auto gitOnly = [](const origin* o) { return o->path.empty() && o->oid.len != 0; };
  auto readGitAhead = [&](std::size_t start) -> base::Status {
    gitAhead.clear();
    std::vector<std::size_t> at;
    std::vector<std::string> oids;
    std::vector<int64_t> sizes;
    int64_t bytes = 0;
    std::size_t k = start;
    // The limit is tested before an object is added, so a stretch may overshoot by one object:
    // with three of 30 MiB the third is still taken at 60 MiB, and the loop stops at 90. Entries
    // with a path are passed over without counting.
    for (; k < hashes.size() && (at.empty() || bytes < kReadBatchGitBytes); k++) {
      const origin* o = lookup(hashes[k]);
      if (!o) return base::Failf("snapshot content {} is not stored", hashes[k]);
      if (!gitOnly(o)) continue;
      at.push_back(k);
      oids.push_back(o->oid.hex());
      sizes.push_back(o->info.size);
      bytes += o->info.size;
    }
    gitAheadEnd = k;
    return readGitObjects(r, oids, sizes, fileLimit_, [&](std::size_t i, std::string_view contents) -> base::Status {
      if (Digest(contents) != hashes[at[i]]) return base::Fail("baseline object does not match its snapshot hash");
      gitAhead.emplace(at[i], std::string(contents));
      return base::Ok();
    });
  };
  for (std::size_t from = 0; from < hashes.size();) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    std::size_t to = from;
    int64_t fileBytes = 0;
    std::vector<const origin*> batch;
    // Only files with a path count towards the limit, and the first entry is taken whatever its
    // size, so that each round advances.
    while (to < hashes.size() && (to == from || fileBytes < kReadBatchFileBytes)) {
      const origin* o = lookup(hashes[to]);
      if (!o) return base::Failf("snapshot content {} is not stored", hashes[to]);
      // Reading the next stretch clears `gitAhead`, which may still hold contents for entries
      // already in this batch. It therefore waits until a new batch starts here, when the earlier
      // ones have been moved out.
      if (gitOnly(o) && to >= gitAheadEnd) {
        // A batch ends where the stretch read from Git does.
        if (to != from) break;
        VELMOR_TRY(readGitAhead(to));
      }
      batch.push_back(o);
      if (!o->path.empty()) fileBytes += o->info.size;
      to++;
    }
    std::vector<std::optional<std::string>> got(batch.size());
    for (std::size_t k = 0; k < batch.size(); k++) {
      if (!gitOnly(batch[k])) continue;
      // Keyed by position rather than digest, so a digest listed twice has its own copy for each
      // place.
      auto it = gitAhead.find(from + k);
      if (it == gitAhead.end()) return base::Fail("incomplete baseline object");
      got[k] = std::move(it->second);
      gitAhead.erase(it);
    }
    // Worktree files side by side; what changed in the worktree since the
    // capture comes from Git after, when Git holds the same content.
    std::vector<scanRequest> files;
    std::vector<std::size_t> fileAt;
    for (std::size_t k = 0; k < batch.size(); k++) {
      if (batch[k]->path.empty()) continue;
      files.push_back({.path = batch[k]->path, .keep = true});
      fileAt.push_back(k);
    }
    auto fromGit = [&](const std::vector<std::size_t>& at) -> base::Status {
      std::vector<std::string> oids;
      std::vector<int64_t> sizes;
      for (std::size_t k : at) {
        oids.push_back(batch[k]->oid.hex());
        sizes.push_back(batch[k]->info.size);
      }
      return readGitObjects(r, oids, sizes, fileLimit_, [&](std::size_t i, std::string_view contents) -> base::Status {
        const std::size_t k = at[i];
        if (Digest(contents) != hashes[from + k]) return base::Fail("baseline object does not match its snapshot hash");
        got[k] = std::string(contents);
        return base::Ok();
      });
    };
    if (!files.empty()) {
      std::vector<base::Result<scannedFile>> read;
      scanWorktreeFiles(ctx, *root_, files, fileLimit_, false, read);
      for (std::size_t j = 0; j < read.size(); j++) {
        const std::string& want = hashes[from + fileAt[j]];
        // A failed read or a different digest is not an error yet: the slot stays empty and the
        // loop below decides whether Git can fill it.
        if (read[j] && read[j]->digest == want) got[fileAt[j]] = std::move(read[j]->contents);
      }
    }
    std::vector<std::size_t> changed;
    for (std::size_t k = 0; k < batch.size(); k++) {
      if (got[k]) continue;
      if (batch[k]->oid.len == 0) {
        // A cancelled scan also leaves slots empty, so the context is asked first; otherwise
        // cancellation would be reported as a changed file.
        if (base::Error e = ctx.Err()) return base::Fail(e);
        return base::Fail(base::Error::Wrapf(ErrFileChanged(), fmt::format("capture {}: {}",
                                                                           base::Quote(batch[k]->path),
                                                                           ErrFileChanged().message())));
      }
      changed.push_back(k);
    }
    if (!changed.empty()) VELMOR_TRY(fromGit(changed));
    for (std::size_t k = 0; k < batch.size(); k++) VELMOR_TRY(fn(hashes[from + k], std::move(*got[k])));
    from = to;
  }
  return base::Ok();
}

// Returns one size per id, in the order of `oids`. Git answers a line for each id, such as "<oid>
// blob 12"; an absent object's line ends in "missing", which does not parse as a number and fails
// the whole call.
base::Result<std::vector<int64_t>> gitBlobSizes(const gitReader& r, const std::vector<std::string>& oids) {
  std::string query;
  for (const auto& id : oids) query += id + "\n";
  VELMOR_ASSIGN(std::string sizesOut, r.runGit(query, false, {"cat-file", "--batch-check"}));
  std::vector<int64_t> sizes;
  sizes.reserve(oids.size());
  std::string_view sv = sizesOut;
  for (const auto& id : oids) {
    auto nl = sv.find('\n');
    if (nl == std::string_view::npos) return base::Fail("incomplete baseline object sizes");
    std::string_view line = sv.substr(0, nl);
    sv.remove_prefix(nl + 1);
    auto sp = line.rfind(' ');
    int64_t n = -1;
    std::string_view digits = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!line.starts_with(id + " blob ") || ec != std::errc() || p != digits.data() + digits.size() || n < 0) {
      return base::Fail("invalid baseline object size");
    }
    sizes.push_back(n);
  }
  return sizes;
}

// `sizes` must be as long as `oids`; it only shapes the batches, while the length used for cutting
// comes from Git's header. The view passed to `fn` points into this batch's output, so a callback
// that keeps the contents must copy them.
base::Status readGitObjects(const gitReader& r, const std::vector<std::string>& oids, const std::vector<int64_t>& sizes,
                            int64_t fileLimit,
                            const std::function<base::Status(std::size_t index, std::string_view contents)>& fn) {
  const int64_t batchLimit = limitsForWorkspace(r.workspace).batch;
  for (std::size_t from = 0; from < oids.size();) {
    std::size_t to = from;
    int64_t bytes = 0;
    std::string in;
    // With a limit of 100, sizes 60, 30 and 20 give a batch of two (90) and then one of the last.
    // An object above the limit goes alone, since `to == from` admits it.
    while (to < oids.size() && (to == from || bytes + sizes[to] <= batchLimit)) {
      bytes += sizes[to];
      in += oids[to] + "\n";
      to++;
    }
    VELMOR_ASSIGN(std::string out, r.runGit(in, false, {"cat-file", "--batch"}));
    std::string_view rest = out;
    for (std::size_t k = from; k < to; k++) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) return base::Fail("incomplete baseline object");
      std::string_view header = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      // "<oid> blob <size>"
      auto sp1 = header.find(' ');
      auto sp2 = sp1 == std::string_view::npos ? sp1 : header.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || header.substr(0, sp1) != oids[k] ||
          header.substr(sp1 + 1, sp2 - sp1 - 1) != "blob") {
        return base::Fail("invalid baseline object");
      }
      std::string_view digits = header.substr(sp2 + 1);
      int64_t n = -1;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Starting from -1 and requiring the digits to be used up rejects an empty, partly numeric
      // or overflowing size.
      if (ec != std::errc() || p != digits.data() + digits.size() || n < 0 || n > fileLimit) {
        return base::Fail("invalid baseline object size");
      }
      if (static_cast<int64_t>(rest.size()) < n) return base::Fail("unexpected EOF");
      std::string_view contents = rest.substr(0, static_cast<std::size_t>(n));
      rest.remove_prefix(static_cast<std::size_t>(n));
      // Contents may themselves hold newlines, so they are cut by length and the newline Git puts
      // after them is checked. For "<oid> blob 3", then "abc" and a newline, this confirms the
      // next header starts where expected.
      if (rest.empty() || rest.front() != '\n') return base::Fail("invalid baseline object framing");
      rest.remove_prefix(1);
      VELMOR_TRY(fn(k, contents));
    }
    from = to;
  }
  return base::Ok();
}

}  // namespace velmor::sourcesnapshot
