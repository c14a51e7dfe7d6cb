// Git's check-in conversion of line ends. Git compares a worktree file with
// its index and commits by the form `git add` would store: with
// core.autocrlf, or the text, eol or crlf attributes, CRLF line ends become
// LF. A capture compares both sides in that same form, so a file Git calls
// unchanged is unchanged in the snapshot too. Only contents holding CRLF
// can change, so a worktree without them never asks Git anything here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sourcesnapshot/git_reader.h"

namespace velmor::sourcesnapshot {

// Whether contents hold a CRLF line end, the only thing the conversion
// changes.
bool hasCRLF(std::string_view contents);

// One file whose contents hold CRLF line ends.
struct checkinFile {
  std::string_view path;
  std::string* contents;                   // replaced by Git's form
  const gitTreeEntry* tracked = nullptr;   // its index entry, if any
  bool converted = false;                  // set when the contents changed
};

// Converts each file as Git's check-in would: the attributes asked of Git
// in one call for all of them, core.autocrlf as configured (nullopt:
// unset). Where "auto" keeps a file as it is because its index object
// holds CRLF, that object is read from Git, in one call for all such
// files, unless its id settles it.
base::Status convertForCheckin(const gitReader& r, const std::optional<std::string>* autocrlf,
                               std::vector<checkinFile>& files, int64_t fileLimit);

}  // namespace velmor::sourcesnapshot
