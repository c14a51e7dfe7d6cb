// References and reference journals: compare-and-swap changes of one
// reference file, each bracketed by a journal that recovery rolls back.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "oci/digest.h"
#include "repository/commit_internal.h"
#include "repository/repository.h"
#include "repository/transactions.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace refs_cpp {

// Callers pass the canonical form, so that short and full spellings of a reference, such as
// "tool:1" and "reg.example/acme/tool:1", lead to one file.
std::string RefPath(std::string_view canonical) { return "refs/" + Key(canonical) + ".json"; }

// Both member names are part of the stored format; the recovery tests write the same two by hand.
std::string EncodeRefFile(std::string_view canonical, std::string_view digest) {
  base::JSON v = base::JSON::object();
  v["Reference"] = std::string(canonical);
  v["Digest"] = std::string(digest);
  return base::Write(v);
}

// Picks the reference out of a journal without judging the rest, so that the strict reader can be
// pointed at the right path.
struct JournalRef {
  std::string Reference;
};

base::Status DecodeJSON(base::ObjectReader& r, JournalRef& j) {
  r.Field("reference", j.Reference);
  return r.Finish();
}

// Removes the reference file and makes the removal durable.
base::Status RemoveRefFile(const Repository& repo, std::string_view canonical, bool missing_ok) {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo.Root));
  // A named step at which tests can stop or fail the operation just before the removal.
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(RefPath(canonical));
  if (!st) {
    // Roll-back passes missing_ok because the file may already be gone. Nothing was removed then,
    // so there is nothing to flush.
    if (!(missing_ok && base::IsNotExist(st.error()))) return st;
    return root.Close();
  }
  // Without this flush a crash could bring the reference back after its journal is gone, and
  // nothing would remove it again.
  VELMOR_TRY(rootreplace::SyncDirectory(root, "refs"));
  return root.Close();
}

// The aliases a reference moving between two targets touches, or nothing
// when a target cannot be read (the caller then rebuilds everything).
bool TouchedAliases(const Repository& repo, std::string_view canonical, std::initializer_list<std::string_view> digests,
                    std::vector<std::string>& out) {
  for (auto d : digests) {
    // An empty digest stands for "no reference" on that side of the change, as when one is
    // created.
    if (d.empty()) continue;
    auto rec = repo.loadRecordMetadataMode(d, false, true);
    // out may already hold aliases from earlier digests at this point; the caller drops the
    // partial list.
    if (!rec) return false;
    auto a = RecordAliases(*rec, canonical);
    out.insert(out.end(), a.begin(), a.end());
  }
  return true;
}

// Updates just the aliases the change can affect, and falls back to a full rebuild when one of the
// targets cannot be read.
base::Status UpdateAliases(const Repository& repo, std::string_view canonical,
                           std::initializer_list<std::string_view> digests, const std::vector<std::string>& extra) {
  std::vector<std::string> touched = extra;
  if (!TouchedAliases(repo, canonical, digests, touched)) return repo.rebuildAliases();
  // The targets are every record whose membership can change (the extra
  // aliases belong to the new target), which bounds the update's work.
  std::vector<std::string> changed;
  for (auto d : digests) {
    if (!d.empty()) changed.emplace_back(d);
  }
  // Two versions of one package can share aliases, so the combined list is reduced to distinct
  // entries first.
  return repo.updateAliasesFor(Unique(std::move(touched)), changed, {std::string(canonical)});
}

}  // namespace refs_cpp

using refs_cpp::RefPath;

// One static object serves all callers, which lets them recognize a failed comparison among other
// errors.
const base::Error& ErrReferenceChanged() {
  static const base::Error e = base::Error::Sentinel("reference changed");
  return e;
}

// Callers also pass empty errors and then test the result with empty(), so joining two empty
// errors has to give an empty one.
base::Error JoinErr(base::Error first, base::Error second) { return blobsource::JoinErrors(std::move(first), std::move(second)); }

// Flushes in the order given and stops at the first failure. Order can matter to callers:
// quarantining flushes the destination directory before the one the entry left.
base::Status SyncDirs(const base::ConfinedRoot& root, std::initializer_list<std::string_view> dirs) {
  for (auto d : dirs) VELMOR_TRY(rootreplace::SyncDirectory(root, d));
  return base::Ok();
}

std::vector<std::string> RecordAliases(const Record& rec, std::string_view reference) {
  return Aliases(reference, rec.Name, rec.Version);
}

// Taking away the journal is what makes a change final, so callers do this last. removed turns
// true once the unlink succeeds, even if the flush after it fails, which tells the caller that the
// journal's name is already gone. It stays false when there was no journal to remove.
base::Status RemoveJournalDurably(const Repository& repo, std::string_view path, bool* removed) {
  if (removed) *removed = false;
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo.Root));
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(path);
  if (!st) {
    if (!base::IsNotExist(st.error())) return base::Fail(JoinErr(st.error(), ErrOf(root.Close())));
  } else if (removed) {
    *removed = true;
  }
  // Flushed even when the journal was already missing, because an earlier unlink may not have
  // reached the disk.
  auto sync = rootreplace::SyncDirectory(root, "transactions");
  auto close = root.Close();
  if (!sync) return base::Fail(JoinErr(sync.error(), ErrOf(close)));
  return close;
}

std::string EncodeRefMutationJournal(const RefMutationJournal& j) { return base::Write(base::EncodeValue(j)); }

// Refuses duplicate keys, non-objects and unknown members, while still matching member names
// without regard to case. What the values mean is checked by the callers.
base::Result<RefMutationJournal> DecodeRefMutationJournalStrict(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data, {.reject_duplicate_keys = true}));
  if (!v.is_object()) return base::Fail("reference journal is not a JSON object");
  RefMutationJournal j;
  // Clears whatever default the struct has, so a journal without a version fails the callers'
  // check for version 1.
  j.Version = 0;
  VELMOR_TRY(base::Decode(v, j, {.fold_case = true, .strict = true}));
  return j;
}

// Returns an empty string for anything unreadable, which refMutationJournals reports as malformed.
// The result serves only to find the journal's path and proves nothing about its content.
std::string LenientJournalReference(std::string_view data) {
  auto v = base::Parse(data);
  refs_cpp::JournalRef j;
  if (!v || !v->is_object() || !base::Decode(*v, j)) return {};
  return j.Reference;
}

// The path depends on the reference alone, so a reference has at most one journal and saving
// replaces any earlier one. BeginChange therefore rolls back open journals before a new one is
// written.
base::Status Repository::saveRefMutationJournal(const RefMutationJournal& j) const {
  return atomic(RefMutationJournalPath(j.Reference), EncodeRefMutationJournal(j));
}

base::Result<RefMutationJournal> Repository::readRefMutationJournal(std::string_view reference) const {
  VELMOR_ASSIGN(std::string data, read(RefMutationJournalPath(reference)));
  auto j = DecodeRefMutationJournalStrict(data);
  // Version and reference must match, and exactly one shape is allowed per kind: a deletion has no
  // next digest, an update must have one.
  if (!j || j->Version != 1 || j->Reference != reference || (j->Delete && !j->Next.empty()) ||
      (!j->Delete && j->Next.empty())) {
    return base::Fail("malformed reference transaction journal");
  }
  auto canonical = canonicalRef(j->Reference);
  if (!canonical || *canonical != j->Reference) return base::Fail("reference transaction journal is not canonical");
  // Both ends of the change must still load as records, because a roll-back may have to write the
  // previous digest back. Previous is empty when the change creates the reference, and next is
  // empty for a deletion.
  for (auto [digest, what] : {std::pair{j->Previous, "previous"}, std::pair{j->Next, "next"}}) {
    if (digest.empty()) continue;
    VELMOR_TRY(oci::ParseDigest(digest));
    if (auto rec = loadRecordMode(digest, true, true); !rec) {
      return base::Wrapped(rec.error(), fmt::format("invalid {} reference target", what));
    }
  }
  return std::move(*j);
}

// Returns the digest the reference holds now, or an empty string if it does not exist. With
// previous A and next B, finding A means the file was not yet changed and B that it was. Finding C
// means another change took over, and rolling back would destroy it, so that is an error.
base::Result<std::string> Repository::validateRefMutationCurrent(const RefMutationJournal& j) const {
  std::string current;
  auto raw = referenceDigestRaw(j.Reference);
  if (raw) {
    current = *raw;
  } else if (!base::IsNotExist(raw.error())) {
    return base::Fail(raw.error());
  }
  const std::string target = j.Delete ? std::string() : j.Next;
  if (current == j.Previous || current == target) return current;
  return base::Fail(JoinErr(ErrReferenceChanged(), base::Error::New("reference transaction ownership changed")));
}

base::Result<std::map<std::string, RefMutationJournal>> Repository::refMutationJournals() const {
  std::map<std::string, RefMutationJournal> out;
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  auto names = ListTransactions(root);
  if (!names) {
    // A repository without transactions/ simply has no open changes.
    if (base::IsNotExist(names.error())) return out;
    return base::Fail(names.error());
  }
  for (const auto& name : *names) {
    if (IsAtomicWriteTemp(name)) {
      // Never read as a journal; a reader that cannot remove it loses nothing.
      (void)root.Unlink("transactions/" + name);
      continue;
    }
    if (!name.starts_with("ref-")) continue;
    auto data = ReadTransactionEntry(*this, root, name);
    if (!data) {
      // A change that ended between the listing and the read: its
      // reference file already shows the outcome.
      if (base::IsNotExist(data.error())) continue;
      return base::Fail(data.error());
    }
    std::string reference = LenientJournalReference(*data);
    if (reference.empty()) return base::Failf("malformed reference transaction journal {}", base::Quote(name));
    auto j = readRefMutationJournal(reference);
    // The journal was read from the path its reference leads to, which need not be the listed
    // file, so the two names are compared.
    if (!j || RefMutationJournalPath(j->Reference) != "transactions/" + name) {
      return base::Failf("malformed reference transaction journal {}", base::Quote(name));
    }
    out.emplace(j->Reference, std::move(*j));
  }
  return out;
}

// Can be repeated after an interruption: once the old value is back, a second run finds current
// equal to previous, skips the file change and goes on with the indexes and the journal.
base::Status Repository::rollbackRefMutation(const RefMutationJournal& j) const {
  VELMOR_ASSIGN(std::string current, validateRefMutationCurrent(j));
  const std::string target = j.Delete ? std::string() : j.Next;
  if (current == target && current != j.Previous) {
    // An empty previous digest means that the change created the reference, so undoing it means
    // removing the file.
    if (j.Previous.empty()) {
      VELMOR_TRY(refs_cpp::RemoveRefFile(*this, j.Reference, true));
    } else {
      VELMOR_TRY(atomic(RefPath(j.Reference), refs_cpp::EncodeRefFile(j.Reference, j.Previous)));
    }
  }
  // The rebuild comes before the journal's removal. If it fails or is cut off, the journal is
  // still there and the next recovery tries again.
  VELMOR_TRY(rebuildAliases());
  return RemoveJournalDurably(*this, RefMutationJournalPath(j.Reference), nullptr);
}

// The reference file is already in its new state, so dropping the journal is all that makes it
// permanent.
base::Status Repository::commitRefMutation(const RefMutationJournal& j) const {
  return RemoveJournalDurably(*this, RefMutationJournalPath(j.Reference), nullptr);
}

// Checks and loads the target before taking the reference lock, then compares and writes under
// that lock, so that no other holder can move the reference in between. Writes no journal: that is
// left to the caller.
base::Status UpdateRefLocked(const Repository& repo, const base::Context& ctx, std::string_view reference,
                             std::string_view expected, std::string_view next,
                             const std::vector<std::string>& extra_aliases) {
  VELMOR_ASSIGN(std::string canonical, repo.canonicalRef(reference));
  if (canonical.empty() || next.empty()) return base::Fail("nonempty canonical reference and target digest required");
  VELMOR_TRY(oci::ParseDigest(next));
  if (auto rec = repo.loadRecordMode(next, true, true); !rec) {
    return base::Wrapped(rec.error(), "reference target does not exist");
  }
  VELMOR_ASSIGN(HeldLock ref_lock, repo.lock(ctx, LockKind::kRef, canonical));
  std::string current;
  if (auto raw = repo.referenceDigestRaw(canonical); raw) {
    current = *raw;
  } else if (!base::IsNotExist(raw.error())) {
    return base::Fail(raw.error());
  }
  // Tested before the comparison with expected, so repeating a finished update succeeds and just
  // refreshes the alias indexes.
  if (current == next) return refs_cpp::UpdateAliases(repo, canonical, {next}, extra_aliases);
  if (current != expected) return base::Fail(ErrReferenceChanged());
  VELMOR_TRY(repo.atomic(RefPath(canonical), refs_cpp::EncodeRefFile(canonical, next)));
  // Both digests are passed because the old target may lose aliases while the new one gains them.
  auto aliases = refs_cpp::UpdateAliases(repo, canonical, {current, next}, extra_aliases);
  if (aliases) return base::Ok();
  // Put the reference back; the caller's roll-back rebuilds the indexes
  // again and reports what still fails.
  auto root = base::ConfinedRoot::Open(repo.Root);
  if (root) {
    // An empty current means this call created the reference, so it is removed instead of
    // rewritten.
    if (!current.empty()) {
      (void)repo.atomic(RefPath(canonical), refs_cpp::EncodeRefFile(canonical, current));  // best effort, see above
    } else {
      (void)refs_cpp::RemoveRefFile(repo, canonical, true);  // best effort, see above
    }
    (void)root->Close();           // read-only handle
    (void)repo.rebuildAliases();  // best effort, see above
  }
  return base::Fail(JoinErr(aliases.error(), root ? base::Error() : root.error()));
}

// Runs the locked update without extra aliases; no hook is called.
base::Status Repository::updateRefWithHook(const base::Context& ctx, std::string_view canonical,
                                           std::string_view expected, std::string_view next) const {
  return UpdateRefLocked(*this, ctx, canonical, expected, next, {});
}

// Expects a reference that is already canonical. A missing reference is an error here, both when
// its digest is read and when the file is removed.
base::Status Repository::deleteRefLocked(const base::Context& ctx, std::string_view canonical,
                                         std::string_view expected) const {
  VELMOR_ASSIGN(HeldLock ref_lock, lock(ctx, LockKind::kRef, canonical));
  VELMOR_ASSIGN(std::string current, referenceDigestRaw(canonical));
  if (current != expected) return base::Fail(ErrReferenceChanged());
  VELMOR_TRY(refs_cpp::RemoveRefFile(*this, canonical, false));
  auto aliases = refs_cpp::UpdateAliases(*this, canonical, {current}, {});
  if (aliases) return base::Ok();
  // Restores the file so that the old reference stands again; a failure to do so is joined to the
  // alias error.
  auto back = atomic(RefPath(canonical), refs_cpp::EncodeRefFile(canonical, current));
  (void)rebuildAliases();  // the caller's roll-back rebuilds again and reports
  return base::Fail(JoinErr(aliases.error(), ErrOf(back)));
}

namespace refs_cpp {

// Rolls back after a failure in process. A journal whose name already went
// (its removal failed at the flush) is written again first, so that the
// roll-back itself stays recoverable; if that fails the change stands.
base::Error RollBackAfter(const Repository& repo, base::Error cause, const RefMutationJournal& j, bool journal_removed) {
  // Without its journal on disk, a roll-back cut off halfway could not be resumed by a later
  // recovery.
  if (journal_removed) {
    if (auto st = repo.saveRefMutationJournal(j); !st) return JoinErr(std::move(cause), st.error());
  }
  return JoinErr(std::move(cause), ErrOf(repo.rollbackRefMutation(j)));
}

struct Begun {
  std::string canonical;
  std::string current;  // empty when the reference does not exist
  base::Error missing;  // its not-exist error then
};

// The start of UpdateRef and DeleteRef under the lifecycle lock.
base::Result<Begun> BeginChange(const Repository& repo, std::string_view reference) {
  // Earlier unfinished changes are settled first. Otherwise the new journal could overwrite an
  // open one for the same reference and lose the digest it would restore. An error found there,
  // such as a quarantined entry, ends this call too.
  VELMOR_TRY(repo.recoverImportsLocked());
  auto canonical = repo.canonicalRef(reference);
  if (!canonical || canonical->empty()) return base::Fail("canonical reference required");
  Begun b{.canonical = *canonical};
  if (auto d = repo.referenceDigest(b.canonical); d) {
    b.current = *d;
  } else if (base::IsNotExist(d.error())) {
    // Kept and not returned, because the callers differ: UpdateRef may create the reference, while
    // DeleteRef reports this error.
    b.missing = d.error();
  } else {
    return base::Fail(d.error());
  }
  return b;
}

}  // namespace refs_cpp

// Saves a journal, changes the reference and its aliases, then removes the journal, all under the
// lifecycle lock. An empty expected digest asks for a reference that must not exist yet, since
// current is empty in that case.
base::Status Repository::UpdateRef(const base::Context& ctx, std::string_view reference, std::string_view expected,
                                   std::string_view next) const {
  VELMOR_TRY(init());
  VELMOR_ASSIGN(HeldLock life, lock(ctx, LockKind::kLifecycle));
  VELMOR_ASSIGN(refs_cpp::Begun begun, refs_cpp::BeginChange(*this, reference));
  const std::string& canonical = begun.canonical;
  const std::string& current = begun.current;
  if (current != expected) return base::Fail(ErrReferenceChanged());
  // The reference file will not change, so there is nothing to roll back and no journal is needed.
  if (current == next) return updateRefWithHook(ctx, canonical, expected, next);
  RefMutationJournal j{.Version = 1, .Reference = canonical, .Previous = current, .Next = std::string(next)};
  // A failed save may still have left a journal behind. The roll-back finds the reference at its
  // previous digest and clears the journal away.
  if (auto st = saveRefMutationJournal(j); !st) return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, false));
  if (auto st = updateRefWithHook(ctx, canonical, expected, next); !st) {
    return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, false));
  }
  bool removed = false;
  if (auto st = RemoveJournalDurably(*this, RefMutationJournalPath(canonical), &removed); !st) {
    // If the unlink worked and only the flush failed, removed is true and the journal is written
    // again before the roll-back.
    return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, removed));
  }
  return base::Ok();
}

// Follows the same steps as UpdateRef, with a journal that has no next digest.
base::Status Repository::DeleteRef(const base::Context& ctx, std::string_view reference,
                                   std::string_view expected) const {
  VELMOR_TRY(init());
  VELMOR_ASSIGN(HeldLock life, lock(ctx, LockKind::kLifecycle));
  VELMOR_ASSIGN(refs_cpp::Begun begun, refs_cpp::BeginChange(*this, reference));
  const std::string& canonical = begun.canonical;
  const std::string& current = begun.current;
  // Comes before the comparison, so deleting a missing reference with an empty expected digest
  // gives the not-exist error and not a success.
  if (!begun.missing.empty()) return base::Fail(begun.missing);
  if (current != expected) return base::Fail(ErrReferenceChanged());
  RefMutationJournal j{.Version = 1, .Reference = canonical, .Previous = current, .Delete = true};
  if (auto st = saveRefMutationJournal(j); !st) return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, false));
  if (auto st = deleteRefLocked(ctx, canonical, expected); !st) {
    return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, false));
  }
  bool removed = false;
  // Until this removal succeeds the deletion can still be undone, and a failure here puts the
  // reference back from j.Previous.
  if (auto st = RemoveJournalDurably(*this, RefMutationJournalPath(canonical), &removed); !st) {
    return base::Fail(refs_cpp::RollBackAfter(*this, st.error(), j, removed));
  }
  return base::Ok();
}

}  // namespace velmor::repository
