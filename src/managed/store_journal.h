// A task record read past its journal: the diffs a submission keeps so
// that a resend repeats it are most of a large record, and an agent hook
// event, which runs on every tool call, has no use for them.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmor::managed {

// The bytes of the task record at path with the contents of the
// submission's "diff" and "agent_diff" strings cut out (each left as "").
// The record is read forward in bounded steps; a journal string is only
// searched for its closing quote, never kept or decoded, so what it holds
// is checked when the record is next loaded whole. A record whose file
// holds more than limit bytes is ErrTaskTooLarge; one that ends inside a
// journal string is ErrInvalidRecord; any other fault is left to the
// parser of what this returns.
base::Result<std::string> ReadRecordWithoutJournal(const std::string& path, std::size_t limit);

// The members of the task record at path written before its submission,
// as a document of their own, read no further into the file than they
// go. Limits and faults as ReadRecordWithoutJournal.
base::Result<std::string> ReadRecordHead(const std::string& path, std::size_t limit);

}  // namespace velmor::managed
