/*
 * Builds plan entries whose actions carry everything they need to run later: the path, the bytes
 * seen at discovery and, for an edit, the replacement and permissions. An action hands the
 * remembered bytes to the guarded write or removal, so a file that has changed since is refused.
 * Refusals that another run explains are turned into the two sentinel errors, which the run counts
 * as success.
 */
#include "onboardreset/plan.h"

#include <utility>

#include "agentfiles/guarded_file.h"
#include "base/userfile.h"

namespace velmor::onboardreset {

// One shared object, built on first use, that callers recognise with Error::Is rather than by its
// text.
const base::Error& ErrAlreadyGone() {
  static const base::Error e = base::Error::Sentinel("already gone");
  return e;
}

const base::Error& ErrAlreadyDone() {
  static const base::Error e = base::Error::Sentinel("already done");
  return e;
}

namespace plan_cpp {
namespace {

// A refused compare-and-swap is another run's change when the file is
// now gone or already holds what this one would have written.
base::Status settled(base::Status st, const std::string& path, std::string_view replacement) {
  if (st) return st;
  if (base::IsNotExist(st.error())) return base::Fail(ErrAlreadyGone());
  // The file is read again because the refusal alone does not tell a foreign edit from the same
  // edit made by another run. Any other content leaves the original error standing.
  auto now = agentfiles::ResetReadFile(path);
  if (!now && base::IsNotExist(now.error())) return base::Fail(ErrAlreadyGone());
  if (now && now->bytes == replacement) return base::Fail(ErrAlreadyDone());
  return st;
}

}  // namespace
}  // namespace plan_cpp

void Plan::Add(Entry entry) { entries.push_back(std::move(entry)); }

void Plan::Problem(std::string kind, std::string path, std::string error) {
  // With no action the run never touches this entry, so its manual status lasts, and a non-empty
  // error makes the plan incomplete.
  Add({std::move(kind), std::move(path), "", std::string(kStatusManual), std::move(error), {}});
}

void Plan::Edit(std::string kind, std::string path, std::string detail, agentfiles::ResetRead read,
                std::string replacement) {
  if (auto ok = base::CheckReplaceable(path, read.uid, read.gid); !ok) {
    Problem(std::move(kind), std::move(path), ok.error().message());
    return;
  }
  // path is copied into the action because the entry below takes the original by move.
  Action apply = [path, bytes = std::move(read.bytes), replacement = std::move(replacement),
                  perm = read.perm](const base::Context&) {
    return plan_cpp::settled(agentfiles::ResetWriteFile(path, bytes, replacement, perm), path, replacement);
  };
  Add({std::move(kind), std::move(path), std::move(detail), std::string(kStatusFound), "", std::move(apply)});
}

void Plan::Remove(std::string kind, std::string path) {
  base::Result<agentfiles::ResetRead> read = agentfiles::ResetReadFile(path);
  if (!read) {
    if (base::IsNotExist(read.error())) return;
    Problem(std::move(kind), std::move(path), read.error().message());
    return;
  }
  // An edit since discovery keeps the file.
  Action apply = [path, bytes = std::move(read->bytes)](const base::Context&) -> base::Status {
    base::Status st = agentfiles::ResetRemoveFile(path, bytes);
    if (!st && base::IsNotExist(st.error())) return base::Fail(ErrAlreadyGone());
    return st;
  };
  Add({std::move(kind), std::move(path), std::string(kDetailRemoveFile), std::string(kStatusFound), "",
       std::move(apply)});
}

bool Plan::HasEntryFor(std::string_view path) const {
  for (const Entry& e : entries) {
    if (e.path == path) return true;
  }
  return false;
}

}  // namespace velmor::onboardreset
