/*
 * Scans the stored records into pages ordered by digest, joins them with references for listings,
 * answers lookups, and keeps named checkpoints that mark how far a pass has come. Enumerate,
 * enumerateAll, List, Entries, Reconcile and MigrationStatus all rest on one scan, Pass, which
 * returns a record only if its commit marker agrees. Pages and checkpoints share the digest order,
 * so the last digest of a page serves as the cursor of the next. Checkpoint writers hold that
 * checkpoint's lock across reading, comparing and writing; the scan takes no lock here and
 * therefore tolerates records that vanish while it runs.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "oci/digest.h"
#include "repository/repository.h"
#include "repository/scans.h"

namespace velmor::repository {

namespace listing_cpp {

constexpr int kListDefault = 10000;
constexpr std::size_t kCheckpointNameLimit = 256;

// Carries ENOENT, so callers can test for it with IsNotExist just as for a missing file.
base::Error NotExist(std::string_view what) { return base::Error::Errno("open", what, ENOENT); }

// One pass over records/: the committed records whose digest sorts after
// cursor, the smallest limit of them (all when limit is 0, failing past
// the lifecycle bound), sorted by digest.
base::Result<std::vector<Record>> Pass(const Repository& repo, std::string_view cursor, std::size_t limit) {
  // The directory comes in no useful order, so the map sorts and at most limit + 1 records are
  // held at once. With limit 2 and digests read as c, a, b, the map goes from {a, c} to {a, b, c}
  // and then drops c.
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo.Root));
  VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, "records"));
  std::map<std::string, Record> kept;
  for (;;) {
    VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
    if (!e) break;
    // Only directories are passed over. Another entry that is not reported as regular goes on to
    // the read and the checks below.
    if (!e->regular) {
      VELMOR_ASSIGN(struct stat st, root.Stat("records/" + e->name));
      if (S_ISDIR(st.st_mode)) continue;
    }
    VELMOR_ASSIGN(std::string data, repo.readLimit("records/" + e->name, kMetadataReadLimit));
    auto rec = DecodeRecord(data);
    if (!rec || rec->Digest.empty()) return base::Failf("malformed repository record {}", base::Quote(e->name));
    // The digest inside decides which marker is looked up, so it must also be the one the file is
    // named for.
    if (e->name != Key(rec->Digest) + ".json") {
      return base::Failf("record filename identity mismatch {}", base::Quote(e->name));
    }
    // A record without a marker is not committed and is left out silently. A marker that exists
    // must hold exactly the digest; even a trailing newline would make it corrupt.
    auto marker = repo.read("commits/" + Key(rec->Digest) + ".json");
    if (!marker) {
      if (base::IsNotExist(marker.error())) continue;
      return base::Failf("corrupt committed record {}", rec->Digest);
    }
    if (*marker != rec->Digest) return base::Failf("corrupt committed record {}", rec->Digest);
    // Loaded again by digest, through the same call other lookups use. A record gone by now was
    // removed during the scan and is skipped.
    auto loaded = repo.record(rec->Digest);
    if (!loaded) {
      if (base::IsNotExist(loaded.error())) continue;
      return base::Fail(loaded.error());
    }
    // The cursor is applied after the checks, so a malformed record fails every page, even one
    // that sorts before the cursor. The comparison is strict: the cursor's own record is not
    // returned again.
    if (!(loaded->Digest > cursor)) continue;
    std::string digest = loaded->Digest;
    kept.emplace(std::move(digest), std::move(*loaded));
    // An unlimited scan fails when there are too many records, since a shortened result would look
    // complete. A limited one drops the largest digest, which may be the record just added.
    if (limit == 0) {
      if (kept.size() > kDirectoryListingLimit) return base::Fail("repository exceeds bounded lifecycle limit");
    } else if (kept.size() > limit) {
      kept.erase(std::prev(kept.end()));
    }
  }
  std::vector<Record> out;
  out.reserve(kept.size());
  for (auto& [_, r] : kept) out.push_back(std::move(r));
  return out;
}

std::string CheckpointPath(std::string_view name) { return "checkpoints/" + Key(name) + ".json"; }

// A name of nothing but white space is refused, yet the length limit counts the bytes of the name
// as given, untrimmed.
base::Status ValidateName(std::string_view name) {
  if (base::TrimSpace(name).empty() || name.size() > kCheckpointNameLimit) return base::Fail("checkpoint name required");
  return base::Ok();
}

// An empty LastDigest is valid and stands for a pass that has not reached a record yet; it sorts
// before every digest.
base::Status ValidateCheckpoint(std::string_view name, const Checkpoint& cp) {
  VELMOR_TRY(ValidateName(name));
  if (cp.Imported < 0) return base::Fail("checkpoint imported count cannot be negative");
  if (!cp.LastDigest.empty()) {
    if (auto d = oci::ParseDigest(cp.LastDigest); !d) {
      return base::Fail(base::Error::Wrapf(d.error(), "invalid checkpoint digest: " + d.error().message()));
    }
  }
  return base::Ok();
}

// One of the two going back is enough: a count rising from 4 to 5 still regresses if the digest
// becomes smaller. Equal values do not, so saving the same checkpoint twice is allowed.
bool Regresses(const Checkpoint& next, const Checkpoint& against) {
  return next.Imported < against.Imported || next.LastDigest < against.LastDigest;
}

// Wraps the error UpdateCheckpoint also returns for a stale expected value, with a message that
// tells the two apart.
base::Error Regression() {
  return base::Error::Wrapf(ErrReferenceChanged(), "checkpoint regression: " + ErrReferenceChanged().message());
}

}  // namespace listing_cpp

// Found by argument lookup for base::Decode.
base::Status DecodeJSON(base::ObjectReader& r, Checkpoint& cp) {
  r.Field("lastDigest", cp.LastDigest);
  r.Field("imported", cp.Imported);
  return r.Finish();
}

// An empty digest is left out and decodes back to empty; the count is written even when it is 0.
std::string EncodeCheckpoint(const Checkpoint& cp) {
  base::JSON v = base::JSON::object();
  if (!cp.LastDigest.empty()) v["lastDigest"] = cp.LastDigest;
  v["imported"] = cp.Imported;
  return base::Write(v);
}

// Checks the form only. LoadCheckpoint validates the values afterwards.
base::Result<Checkpoint> DecodeCheckpoint(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data));
  if (!v.is_object()) return base::Fail("checkpoint is not a JSON object");
  Checkpoint cp;
  VELMOR_TRY(base::Decode(v, cp));
  return cp;
}

base::Result<std::vector<Record>> Repository::Enumerate(std::string_view cursor, int limit) const {
  // Zero has to be refused here because Pass takes it to mean no limit, and a negative value would
  // turn into a huge unsigned one.
  if (limit <= 0) return base::Fail("positive enumeration limit required");
  return listing_cpp::Pass(*this, cursor, static_cast<std::size_t>(limit));
}

base::Result<std::vector<Record>> Repository::enumerateAll() const { return listing_cpp::Pass(*this, "", 0); }

// The limit is applied in digest order, before the sort by name. A listing cut short therefore
// holds the records with the smallest digests, not the first names.
base::Result<std::vector<Record>> Repository::List(int limit) const {
  if (limit <= 0) limit = listing_cpp::kListDefault;
  auto recs = Enumerate("", limit);
  if (!recs) {
    // A repository or records directory that does not exist yet lists as empty; Enumerate reports
    // the same case as an error.
    if (base::IsNotExist(recs.error())) return std::vector<Record>();
    return base::Fail(recs.error());
  }
  // Stable, so records equal in name and version keep the digest order they arrive in and the
  // listing is repeatable.
  std::stable_sort(recs->begin(), recs->end(), [](const Record& a, const Record& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Version < b.Version;
  });
  return std::move(*recs);
}

// Records that no reference names are dropped after the limit was applied, so the result can be
// shorter than the limit even when more referenced records exist.
base::Result<std::vector<Entry>> Repository::Entries(int limit) const {
  VELMOR_ASSIGN(std::vector<Record> recs, List(limit));
  if (recs.empty()) return std::vector<Entry>();
  // One snapshot for the whole listing: each record's canonical reference
  // is the smallest reference naming it, as CanonicalReference answers.
  VELMOR_ASSIGN(auto snap, committedReferences());
  std::unordered_map<std::string, std::string> smallest;
  // The map is sorted: the first reference seen per digest is the smallest.
  for (const auto& [ref, digest] : snap) smallest.emplace(digest, ref);
  std::vector<Entry> out;
  for (auto& r : recs) {
    auto it = smallest.find(r.Digest);
    if (it == smallest.end()) continue;
    // Copied before the record is moved: the record member is initialized first, so r.Digest could
    // be empty by the time the digest member is set.
    std::string digest = r.Digest;
    out.push_back(Entry{.record = std::move(r), .canonicalReference = it->second, .digest = std::move(digest)});
  }
  return out;
}

// Gives one entry per reference, in the order of the snapshot, and loads each record once however
// many references share it. A reference whose record cannot be read fails the whole call, a
// missing record included.
base::Result<std::vector<Entry>> Repository::ReferenceEntries() const {
  VELMOR_ASSIGN(auto snap, committedReferences());
  std::unordered_map<std::string, Record> loaded;
  std::vector<Entry> out;
  for (const auto& [ref, digest] : snap) {
    auto it = loaded.find(digest);
    if (it == loaded.end()) {
      auto rec = record(digest);
      if (!rec) {
        return base::Fail(base::Error::Wrapf(
            rec.error(), fmt::format("read record for reference {}: {}", base::Quote(ref), rec.error().message())));
      }
      it = loaded.emplace(digest, std::move(*rec)).first;
    }
    // The record is copied, not moved, since a later reference may need the cached one.
    out.push_back(Entry{.record = it->second, .canonicalReference = ref, .digest = digest});
  }
  return out;
}

base::Result<std::string> Repository::CanonicalReference(std::string_view digest) const {
  VELMOR_ASSIGN(auto snap, referenceSnapshotMode(false));
  for (const auto& [ref, target] : snap) {
    if (target == digest) return ref;
  }
  return base::Fail(listing_cpp::NotExist(fmt::format("reference to {}", digest)));
}

// Confirms a reference the caller already has: it must resolve to this digest, and its canonical
// spelling is returned. CanonicalReference instead searches for a reference by digest.
base::Result<std::string> Repository::CanonicalReferenceFor(std::string_view digest, std::string_view reference) const {
  VELMOR_ASSIGN(std::string canonical, canonicalRef(reference));
  VELMOR_ASSIGN(std::string target, referenceDigest(canonical));
  if (target != digest) return base::Fail("committed reference identity mismatch");
  return canonical;
}

// Tries the readings of the text from most to least specific. A content digest is settled by its
// record alone; an explicit reference is looked up as such and then as an alias; other text is
// tried as an alias and then as a stored shorthand. Two or more matches are an error, not a yes.
base::Result<bool> Repository::HasExact(std::string_view text) const {
  if (IsContentDigest(text)) {
    auto rec = record(text);
    if (rec) return true;
    if (base::IsNotExist(rec.error())) return false;
    return base::Fail(rec.error());
  }
  const bool explicit_ref = ExplicitReference(text);
  if (explicit_ref) {
    auto canonical = canonicalRef(text);
    // Text that looks explicit but has no canonical form cannot name anything stored, so the
    // answer is no and not an error.
    if (!canonical) return false;
    auto target = referenceDigest(*canonical);
    if (target) return true;
    if (!base::IsNotExist(target.error())) return base::Fail(target.error());
  }
  auto targets = readAlias(text);
  if (targets) {
    if (targets->size() > 1) return base::Fail(ErrAmbiguousArtifactAlias());
    return true;
  }
  // Both a missing alias and a legacy index leave the question open and fall through to the steps
  // below. Other failures must surface, or a read error would pass for absence.
  if (!base::IsNotExist(targets.error()) && !targets.error().Is(ErrLegacyAliasIndex())) {
    return base::Fail(targets.error());
  }
  if (explicit_ref) return false;
  VELMOR_ASSIGN(std::vector<std::string> digests, storedShorthandDigests(text));
  if (digests.empty()) return false;
  if (digests.size() == 1) return true;
  return base::Fail(ErrAmbiguousArtifactAlias());
}

// A record that fails verification is reported through its own result and does not stop the page.
// Cancellation is checked before each record and discards the results gathered so far. The
// greatest key returned is the cursor for the next page.
base::Result<std::map<std::string, VerifyResult>> Repository::Reconcile(const base::Context& ctx,
                                                                       std::string_view cursor, int limit) const {
  VELMOR_ASSIGN(std::vector<Record> page, Enumerate(cursor, limit));
  std::map<std::string, VerifyResult> out;
  for (const auto& r : page) {
    if (auto e = ctx.Err(); !e.empty()) return base::Fail(e);
    out[r.Digest] = Verify(ctx, r);
  }
  return out;
}

base::Result<Checkpoint> Repository::LoadCheckpoint(std::string_view name) const {
  VELMOR_TRY(listing_cpp::ValidateName(name));
  VELMOR_ASSIGN(std::string data, read(listing_cpp::CheckpointPath(name)));
  VELMOR_ASSIGN(Checkpoint cp, DecodeCheckpoint(data));
  // A file that decodes may still hold a negative count or a bad digest, so stored values face the
  // same checks as values about to be saved.
  VELMOR_TRY(listing_cpp::ValidateCheckpoint(name, cp));
  return cp;
}

// The stored value is read under the lock; otherwise two savers could both compare with the same
// old value and the lower one could be written last. A missing checkpoint makes this the first
// save, while an unreadable one blocks it.
base::Status Repository::SaveCheckpoint(const base::Context& ctx, std::string_view name, const Checkpoint& cp) const {
  VELMOR_TRY(listing_cpp::ValidateCheckpoint(name, cp));
  VELMOR_ASSIGN(HeldLock held, lock(ctx, LockKind::kCheckpoint, name));
  auto run = [&]() -> base::Status {
    auto stored = LoadCheckpoint(name);
    if (stored) {
      if (listing_cpp::Regresses(cp, *stored)) return base::Fail(listing_cpp::Regression());
    } else if (!base::IsNotExist(stored.error())) {
      return base::Fail(stored.error());
    }
    return atomic(listing_cpp::CheckpointPath(name), EncodeCheckpoint(cp));
  };
  // The lock is closed whatever run returned, and the error of run takes precedence. An error from
  // the close alone can therefore come back although the checkpoint was written.
  auto st = run();
  auto released = held.Close();
  if (!st) return st;
  return released;
}

// Compare and swap: the write happens only if the stored checkpoint still equals expected. Unlike
// SaveCheckpoint it cannot create one, because a missing checkpoint fails the load. Once the two
// are known to be equal, checking next against expected also checks it against what is stored.
base::Status Repository::UpdateCheckpoint(const base::Context& ctx, std::string_view name, const Checkpoint& expected,
                                          const Checkpoint& next) const {
  VELMOR_TRY(listing_cpp::ValidateCheckpoint(name, next));
  VELMOR_ASSIGN(HeldLock held, lock(ctx, LockKind::kCheckpoint, name));
  auto run = [&]() -> base::Status {
    VELMOR_ASSIGN(Checkpoint stored, LoadCheckpoint(name));
    if (stored != expected) return base::Fail(ErrReferenceChanged());
    if (listing_cpp::Regresses(next, expected)) return base::Fail(listing_cpp::Regression());
    return atomic(listing_cpp::CheckpointPath(name), EncodeCheckpoint(next));
  };
  auto st = run();
  auto released = held.Close();
  if (!st) return st;
  return released;
}

// Without a saved checkpoint LastDigest is empty, so every committed record counts as remaining.
// With records a, b and c and LastDigest b, only c remains. Imported plays no part in the result.
base::Result<repository::MigrationStatus> Repository::MigrationStatus(std::string_view name) const {
  repository::MigrationStatus out;
  out.Name = std::string(name);
  auto cp = LoadCheckpoint(name);
  if (cp) {
    out.Checkpoint = *cp;
  } else if (!base::IsNotExist(cp.error())) {
    return base::Fail(cp.error());
  }
  VELMOR_ASSIGN(std::vector<Record> all, enumerateAll());
  for (const auto& r : all) {
    if (r.Digest > out.Checkpoint.LastDigest) out.Remaining++;
  }
  out.Complete = out.Remaining == 0;
  return out;
}

// Works on the text alone and does not touch the file system, so symbolic links are not resolved.
// "/a/./b/../c" becomes "/a/c", and "a/.." becomes ".".
std::string Repository::RootPath() const {
  if (Root.empty()) return ".";
  const bool absolute = Root[0] == '/';
  std::vector<std::string> parts;
  for (const auto& p : base::Split(Root, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." removes the part before it unless that is itself a kept "..", so "../../a" stays as
      // it is. With nothing to remove, a relative path keeps the ".." and an absolute one drops
      // it, as "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(p);
      }
      continue;
    }
    parts.push_back(p);
  }
  std::string joined = base::Join(parts, "/");
  if (absolute) return "/" + joined;
  return joined.empty() ? "." : joined;
}

}  // namespace velmor::repository
