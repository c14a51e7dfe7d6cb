/*
 * Reads the repository's directories entry by entry and returns their checked contents in sorted
 * order. DirReader supplies the entries; ListSorted, the record scan and the reference snapshot
 * consume them under a size limit and fail on a bad entry instead of dropping it. In the non-raw
 * modes, unfinished work is kept out of the result: records of pending imports are skipped, and a
 * reference under change shows its previous digest.
 */
#include "repository/scans.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "repository/repository.h"

namespace velmor::repository {

// stream_ uses the descriptor now held by fd_, so fd_ has to be declared, and thereby initialised,
// before it.
DirReader::DirReader(base::UniqueFd fd, std::string_view dir)
    : fd_(std::move(fd)), stream_(fd_.get(), std::string(dir), "readdirent") {}

base::Result<DirReader> DirReader::Open(const base::ConfinedRoot& root, std::string_view dir) {
  // O_NOFOLLOW refuses a symbolic link in place of the directory, and O_DIRECTORY refuses any
  // other kind of file.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return DirReader(std::move(fd), dir);
}

base::Result<std::optional<DirEntry>> DirReader::Next() {
  VELMOR_ASSIGN(std::optional<base::DirEntryView> d, stream_.Next());
  if (!d) return std::optional<DirEntry>();
  DirEntry e{.name = std::string(d->name), .regular = d->type == DT_REG};
  // Some filesystems do not report the type, so it is looked up. Links are not followed, which
  // keeps a link to a regular file non-regular, as it is when the type is reported.
  if (d->type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(fd_.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::Error::Errno("lstat", stream_.path() + "/" + e.name, errno));
    }
    e.regular = S_ISREG(st.st_mode);
  }
  return std::optional<DirEntry>(std::move(e));
}

base::Result<std::vector<DirEntry>> ListSorted(const base::ConfinedRoot& root, std::string_view dir, std::size_t limit,
                                               std::string_view over_limit_text) {
  VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, dir));
  std::vector<DirEntry> out;
  for (;;) {
    VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
    if (!e) break;
    // Checked before adding: with a limit of 3, three entries succeed and a fourth fails the
    // listing.
    if (out.size() == limit) return base::Fail(std::string(over_limit_text));
    out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// raw leaves out the pending-import check, and full adds a complete load of each record. Either
// way one bad entry fails the scan.
base::Result<std::vector<Record>> Repository::scanRecordsMode(bool full, bool raw) const {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, "records"));
  std::vector<Record> out;
  for (;;) {
    VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
    if (!e) break;
    if (!e->regular) return base::Failf("invalid reference index entry {}", base::Quote(e->name));
    if (out.size() >= kDirectoryListingLimit) return base::Fail("repository exceeds bounded lifecycle limit");
    VELMOR_ASSIGN(std::string data, readLimit("records/" + e->name, kMetadataReadLimit));
    auto rec = DecodeRecord(data);
    // The file name must follow from the digest inside, so a record stored under another record's
    // name is rejected.
    if (!rec || rec->Digest.empty() || e->name != Key(rec->Digest) + ".json") {
      return base::Fail("malformed repository record");
    }
    if (!raw) {
      // Must come before the loads below, where a half-finished import could fail as corrupt.
      VELMOR_ASSIGN(bool pending, pendingImport(rec->Digest));
      if (pending) continue;
    }
    // The record is read again through the regular loader and must equal the one decoded here.
    auto again = loadRecordMetadataMode(rec->Digest, false, raw);
    if (!again || *again != *rec) return base::Failf("corrupt repository record {}", rec->Digest);
    if (full && !loadRecordMode(rec->Digest, false, raw)) {
      return base::Failf("corrupt repository record {}", rec->Digest);
    }
    out.push_back(std::move(*rec));
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.Digest < b.Digest; });
  return out;
}

namespace scans {

// The content of one file in refs/. The snapshot requires both fields to be non-empty and the file
// name to be derived from Reference.
struct RefFile {
  std::string Reference;
  std::string Digest;
};

base::Status DecodeJSON(base::ObjectReader& r, RefFile& f) {
  r.Field("Reference", f.Reference);
  r.Field("Digest", f.Digest);
  return r.Finish();
}

}  // namespace scans

// With raw the files are taken as they stand, without journals. Otherwise a journal overrides its
// file: if the file says B and Previous is A, the result holds A.
base::Result<std::map<std::string, std::string>> Repository::referenceSnapshotMode(bool raw) const {
  std::map<std::string, RefMutationJournal> journals;
  if (!raw) {
    VELMOR_ASSIGN(journals, refMutationJournals());
  }
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, "refs"));
  std::map<std::string, std::string> out;
  std::size_t count = 0;
  for (;;) {
    VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
    if (!e) break;
    // Tested before the type check and the count, so leftovers neither fail the snapshot nor use
    // up its limit.
    if (IsAtomicWriteTemp(e->name)) {
      // Never read as a reference; a reader that cannot remove it loses
      // nothing.
      (void)root.Unlink("refs/" + e->name);
      continue;
    }
    if (!e->regular) return base::Failf("invalid reference index entry {}", base::Quote(e->name));
    if (++count > kDirectoryListingLimit) return base::Fail("repository exceeds bounded reference limit");
    VELMOR_ASSIGN(std::string data, readLimit("refs/" + e->name, kMetadataReadLimit));
    auto v = base::Parse(data);
    scans::RefFile f;
    if (!v || !v->is_object() || !base::Decode(*v, f) || f.Reference.empty() || f.Digest.empty() ||
        e->name != Key(f.Reference) + ".json") {
      return base::Fail("corrupt reference index");
    }
    std::string digest = f.Digest;
    if (auto j = journals.find(f.Reference); j != journals.end()) {
      VELMOR_TRY(validateRefMutationCurrent(j->second));
      // Copied first because erase destroys the journal. Erasing leaves only journals without a
      // file for the loop after this one.
      std::string previous = j->second.Previous;
      journals.erase(j);
      // No previous digest means the reference did not exist before the change, so it stays
      // hidden.
      if (previous.empty()) continue;
      digest = previous;
    }
    if (auto rec = loadRecordMode(digest, true, raw); !rec) {
      if (!raw) {
        // A target that is still being imported hides its reference. If the pending check itself
        // fails, the load error is what gets reported.
        auto pending = pendingImport(digest);
        if (pending && *pending) continue;
      }
      return base::Fail(base::Error::Wrap(rec.error(), "corrupt reference target"));
    }
    out[f.Reference] = digest;
  }
  // These references have no file in refs/ but do have a journal, so a previous digest is put back
  // into the result. Its record must load; pending imports are not excused here.
  for (const auto& [reference, j] : journals) {
    VELMOR_TRY(validateRefMutationCurrent(j));
    if (j.Previous.empty()) continue;
    if (auto rec = loadRecordMode(j.Previous, true, false); !rec) {
      return base::Fail(base::Error::Wrap(rec.error(), "corrupt previous reference target"));
    }
    out[reference] = j.Previous;
  }
  return out;
}

}  // namespace velmor::repository
