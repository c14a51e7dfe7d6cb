// Steps shared by the import commit, reference changes and recovery.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "repository/repository.h"

namespace velmor::repository {

base::Error JoinErr(base::Error first, base::Error second);
inline base::Error ErrOf(const base::Status& st) { return st ? base::Error() : st.error(); }

// The locked reference write; extra names alias texts the caller changed
// besides the reference's own (an import's new record).
base::Status UpdateRefLocked(const Repository& repo, const base::Context& ctx, std::string_view reference,
                             std::string_view expected, std::string_view next,
                             const std::vector<std::string>& extra_aliases);

// Unlinks a journal and flushes transactions/, so that a committed change
// cannot come back as an open journal after a crash. removed tells whether
// the name went, also when the flush then failed.
base::Status RemoveJournalDurably(const Repository& repo, std::string_view path, bool* removed);

// Flushes each directory, first error returned.
base::Status SyncDirs(const base::ConfinedRoot& root, std::initializer_list<std::string_view> dirs);

// The alias texts a record's name and version and, with a reference, that
// reference give it.
std::vector<std::string> RecordAliases(const Record& rec, std::string_view reference);

}  // namespace velmor::repository
