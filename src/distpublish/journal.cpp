/*
 * Keeps a publication's progress record as one small JSON file, and makes and checks the random
 * names the publication uses. Writing goes to a temporary file that is flushed, closed and renamed
 * over the journal, so a reader finds the old text or the new one, not a part. Errors before the
 * rename remove the temporary file; reading returns a missing journal as an empty optional and a
 * damaged one as an error.
 */
#include "distpublish/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/json.h"
#include "buildstate/state_dir.h"
#include "distpublish/durability.h"
#include "paths/paths.h"
#include "rootreplace/failpoint.h"

namespace velmor::distpublish {

namespace journal_cpp {

constexpr std::size_t kRandomBytes = 16;
// A journal is five short fields; anything larger is not one of ours.
constexpr std::size_t kJournalLimit = 64 * 1024;

// True for an empty string too, so the caller checks the length first. Upper case passes although
// randomBuildName writes lower case only.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace journal_cpp

std::string encodeBuildJournal(const BuildJournal& journal) { return base::Write(base::EncodeValue(journal)); }

base::Result<std::string> randomBuildName(std::string_view prefix) {
  VELMOR_ASSIGN(std::string bytes, base::RandomBytes(journal_cpp::kRandomBytes));
  return std::string(prefix) + base::HexEncode(bytes);
}

bool validBuildTemp(std::string_view name, std::string_view prefix) {
  // A name with a directory part differs from its own last element.
  if (name.find('/') != std::string_view::npos || !name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  // Each random byte becomes two digits, so 16 bytes need exactly 32 characters after the prefix.
  return rest.size() == 2 * journal_cpp::kRandomBytes && journal_cpp::IsHex(rest);
}

base::Status writeBuildJournal(const base::ConfinedRoot& state, const BuildJournal& journal) {
  std::string data = encodeBuildJournal(journal);
  VELMOR_ASSIGN(std::string temp, randomBuildName(kJournalTempPrefix));
  // O_EXCL makes the open fail on a name already taken instead of writing over that file.
  VELMOR_ASSIGN(base::UniqueFd fd, state.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  auto discard = [&](base::Error err) -> base::Status {
    (void)state.Unlink(temp);  // best effort: the first failure is what matters
    return base::Fail(std::move(err));
  };
  base::Status written = base::WriteAll(fd.get(), data);
  if (written) {
    written = rootreplace::Failpoint("journal-fsync");
    if (written && ::fsync(fd.get()) != 0) written = base::Fail(base::Error::Errno("fsync", temp, errno));
  }
  // Closed by hand so that an error reported at close stops the rename; an earlier write or fsync
  // error takes precedence.
  base::Status closed = fd.Close();
  if (!written) return discard(written.error());
  if (!closed) return discard(closed.error());
  if (auto s = rootreplace::Failpoint("journal-rename"); !s) return discard(s.error());
  if (auto s = state.Rename(temp, kJournalName); !s) return discard(s.error());
  // The rename has already happened here, so a failure returns with the new journal in place and
  // no temporary file to discard.
  return syncRootDurable(state, "state-" + journal.State);
}

base::Status removeBuildJournal(const base::ConfinedRoot& state) {
  VELMOR_TRY(rootreplace::Failpoint("journal-remove"));
  if (auto s = state.Unlink(kJournalName); !s) {
    if (base::IsNotExist(s.error())) return base::Ok();
    return s;
  }
  return syncProjectRoot(state);
}

base::Result<std::optional<BuildJournal>> readBuildJournal(const base::ConfinedRoot& state) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
  // check below then refuses it.
  auto fd = state.OpenFile(kJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return std::optional<BuildJournal>();
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::Error::Errno("stat", kJournalName, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::Wrap(base::ErrNotRegular(), kJournalName));
  VELMOR_ASSIGN(std::string data, base::ReadAll(fd->get(), journal_cpp::kJournalLimit));
  BuildJournal journal;
  if (auto s = base::Unmarshal(data, journal); !s) return base::Wrapped(s.error(), "invalid build journal");
  return std::optional<BuildJournal>(std::move(journal));
}

std::string projectCorrelation(const base::ConfinedRoot& project) {
  std::string path = project.path();
  if (auto resolved = paths::ResolveLinks(path)) {
    path = *resolved;
    if (auto absolute = paths::Absolute(path)) path = *absolute;
  }
  return buildstate::ProjectKey(path);
}

}  // namespace velmor::distpublish
