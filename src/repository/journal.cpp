// Import journals and the journal helpers shared by imports, reference
// changes and recovery.
#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
#include "base/text.h"
#include "repository/repository.h"
#include "repository/transactions.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace journal_cpp {

// Holds just what pendingImport looks at. Version starts at 0, so a journal that names no version
// fails the check for version 1 there.
struct LenientImportJournal {
  int Version = 0;
  std::string Digest;
  std::string Reference;
};

base::Status DecodeJSON(base::ObjectReader& r, LenientImportJournal& j) {
  r.Field("version", j.Version);
  r.Field("digest", j.Digest);
  r.Field("reference", j.Reference);
  return r.Finish();
}

}  // namespace journal_cpp

// The NUL byte keeps the pair unambiguous: without it, digest "ab" with reference "c" and digest
// "a" with reference "bc" would both give the text "abc". One digest imported under two references
// has a journal for each.
std::string ImportJournalPath(std::string_view digest, std::string_view reference) {
  std::string text(digest);
  text.push_back('\0');
  text.append(reference);
  return "transactions/import-" + Key(text) + ".json";
}

std::string RefMutationJournalPath(std::string_view reference) {
  return "transactions/ref-" + Key(reference) + ".json";
}

std::string EncodeImportJournal(const ImportJournal& j) { return base::Write(base::EncodeValue(j)); }

// Unlike the decoding in pendingImport, this refuses duplicate keys and decodes strictly. Version
// is zeroed first, so a journal without one comes back as 0; checking the value is left to the
// caller.
base::Result<ImportJournal> DecodeImportJournalStrict(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data, {.reject_duplicate_keys = true}));
  if (!v.is_object()) return base::Fail("import journal is not a JSON object");
  ImportJournal j;
  j.Version = 0;
  VELMOR_TRY(base::Decode(v, j, {.fold_case = true, .strict = true}));
  return j;
}

// A file that is already gone counts as removed, so a removal can be repeated after an
// interruption. The failpoint comes before the unlink: a failure injected there leaves the file in
// place.
base::Status RemoveWithRoot(const base::ConfinedRoot& root, std::string_view rel) {
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(rel);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

base::Result<std::vector<std::string>> ListTransactions(const base::ConfinedRoot& root) {
  VELMOR_ASSIGN(std::vector<std::string> names, root.ReadDir("transactions"));
  if (names.size() > kDirectoryListingLimit) return base::Fail("repository transaction journal exceeds lifecycle limit");
  return names;
}

// The type check comes before the read, so a directory or other special entry is refused by name.
// Errors of the stat and the read are passed on unchanged, since pendingImport must still
// recognise a file that has vanished.
base::Result<std::string> ReadTransactionEntry(const Repository& repo, const base::ConfinedRoot& root,
                                               const std::string& name) {
  const std::string path = "transactions/" + name;
  VELMOR_ASSIGN(struct stat st, root.Stat(path));
  if (!S_ISREG(st.st_mode)) return base::Failf("invalid transaction journal {}", base::Quote(name));
  return repo.read(path);
}

base::Status Repository::saveImportJournal(const ImportJournal& j) const {
  return atomic(ImportJournalPath(j.Digest, j.Reference), EncodeImportJournal(j));
}

// Stops at the first journal for the digest, whatever its reference. Entries listed after a match
// are not examined, while an unknown or malformed one met before it fails the call instead of
// being taken for "nothing pending".
base::Result<bool> Repository::pendingImport(std::string_view digest) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  auto names = ListTransactions(root);
  if (!names) {
    // Without a transactions directory no journal can exist, so nothing is pending.
    if (base::IsNotExist(names.error())) return false;
    return base::Fail(names.error());
  }
  for (const auto& name : *names) {
    if (IsAtomicWriteTemp(name)) {
      // A leftover of an interrupted journal write, never read as one; a
      // reader that cannot remove it has lost nothing.
      (void)root.Unlink("transactions/" + name);
      continue;
    }
    auto data = ReadTransactionEntry(*this, root, name);
    if (!data) {
      // A journal removed between the listing and the read: its import
      // is over, committed or rolled back, and the files show which.
      if (base::IsNotExist(data.error())) continue;
      return base::Fail(data.error());
    }
    if (name.starts_with("ref-")) continue;
    if (!name.starts_with("import-")) return base::Failf("unknown transaction journal {}", base::Quote(name));
    journal_cpp::LenientImportJournal j;
    auto v = base::Parse(*data);
    // The name is rebuilt from the decoded digest and reference, so a journal copied or renamed to
    // another import's file name is refused even when its content decodes.
    if (!v || !v->is_object() || !base::Decode(*v, j) || j.Version != 1 ||
        "transactions/" + name != ImportJournalPath(j.Digest, j.Reference)) {
      return base::Failf("malformed transaction journal {}", base::Quote(name));
    }
    if (j.Digest == digest) return true;
  }
  return false;
}

}  // namespace velmor::repository
