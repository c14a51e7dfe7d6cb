// The framing of the small state files a capture keeps between runs (the
// learnt object digests, the worktree facts): a magic line, the records,
// and the SHA-256 of both; written whole in place of the old file, read as
// outside input, all or nothing.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::sourcesnapshot {

struct sealedFile {
  std::string data;  // the whole file
  std::size_t magicLen = 0;
  struct timespec modified {};

  // What stands between the magic line and the checksum.
  std::string_view records() const;
};

// The file at path when it is a regular file of at most limit bytes that
// starts with magic and whose checksum holds; nullopt otherwise.
std::optional<sealedFile> readSealedFile(const std::string& path, std::string_view magic, std::size_t limit);
// Replaces the file at path (mode 0600, its directory made 0700) with
// contents, which start with the magic line, and their checksum.
base::Status writeSealedFile(const std::string& path, std::string contents);

}  // namespace velmor::sourcesnapshot
