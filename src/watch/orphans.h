// Temporary files of state writers that were killed between the write and
// the rename. Agents kill hooks that overrun their time-out, so without a
// sweep these pile up in a state directory for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/text.h"

namespace velmor::watch {

// A writer renames its temporary file within moments; one this old has
// no writer left.
inline constexpr std::chrono::minutes kOrphanTemporaryAge{5};

// Removes the writers' temporary files (".watch-*" of the record writer,
// ".snapshot-*" of the snapshot writer) that are regular files last
// modified before now - kOrphanTemporaryAge, in the state directory dir
// and in its immediate subdirectories. No link is followed and nothing
// else is touched; an unreadable directory is passed over. Returns how
// many went.
std::size_t SweepOrphanTemporaries(const std::string& dir, const base::Time& now);

}  // namespace velmor::watch
