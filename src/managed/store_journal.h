// A task record read past its journal: the diffs a submission keeps so
// that a resend repeats it are most of a large record, and an agent hook
// event, which runs on every tool call, has no use for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where a journal string's contents lie in a record's bytes.
struct JournalString {
  std::string_view key;  // "diff" or "agent_diff"
  std::size_t begin = 0;
  std::size_t end = 0;  // the offset of the closing quote
};

// Every journal string of text, empty or not, in order. The whole text is
// tokenized: for records whose journal strings are short (cut out, or
// stand-ins); nullopt when text is no document.
std::optional<std::vector<JournalString>> JournalStrings(std::string_view text);

// The offset of the quote closing the JSON string whose contents begin s,
// provided those contents are written exactly as the record writer writes
// them (so decoding and encoding them again gives the same bytes); nullopt
// for any other string, or when s ends first.
std::optional<std::size_t> WriterStringEnd(std::string_view s);

// The journal strings of record, a record's whole bytes, that omitted
// (what ReadRecordWithoutJournal gave for the same record) cut out: the
// same journals in order, with their contents in record. nullopt unless
// record is exactly omitted with contents in those strings, each written
// as WriterStringEnd requires.
std::optional<std::vector<JournalString>> JournalsAgainst(std::string_view record, std::string_view omitted);

}  // namespace velmor::managed
