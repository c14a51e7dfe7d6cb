// Reading and hashing many worktree files at once: each directory is
// opened once (refusing links on the way) and each file costs about four
// system calls (open relative to its directory, fstat, read, close) on a
// few threads, each with one reused buffer through which the file streams
// once for every digest it needs. Contents are kept only when asked for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "sourcesnapshot/git_index.h"

namespace velmor::sourcesnapshot {

// What a scan asks about one file.
struct scanRequest {
  std::string_view path;
  // Also Git's blob id, in the object format of this many hex digits
  // (0: none).
  std::size_t oidLen = 0;
  // Keep the contents in the result.
  bool keep = false;
  // Git's stat information of the file: when the file still matches it,
  // the file needs no reading, and the result has matched set and no
  // digest.
  const indexStat* unchangedIf = nullptr;
  // Git's stat information of the file, when the contents are read
  // anyway: a file that still matches it holds the entry's object, whose
  // id then needs no hashing.
  const indexStat* objectIf = nullptr;
};

// One file as read (or, matched, as found unchanged).
struct scannedFile {
  int64_t size = 0;
  std::string mode;    // "100644" or "100755"
  std::string digest;  // hex SHA-256 of the contents
  std::string oid;     // hex Git blob id, when asked for
  bool binary = false;
  bool lfsPointer = false;
  bool matched = false;
  // The contents hold a CRLF line end (Git's check-in may change them).
  bool crlf = false;
  // The stat information the file had when it was read (mode 0 when not
  // taken, or when matched).
  indexStat stat;
  std::string contents;  // when kept
};

// Scans every request (at most limit bytes a file; workspace adds the
// binary test) into out, indexed like requests. Errors per file are those
// of readWorktreeFile; a cancelled context leaves the rest unscanned, with
// its error.
void scanWorktreeFiles(const base::Context& ctx, const base::ConfinedRoot& root,
                       const std::vector<scanRequest>& requests, int64_t limit, bool workspace,
                       std::vector<base::Result<scannedFile>>& out);

}  // namespace velmor::sourcesnapshot
