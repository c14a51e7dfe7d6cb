/*
 * Appends a SHA-256 to the contents on writing and, on reading, returns the file only if the same
 * digest comes out again, so a damaged file reads as none.
 */
#include "sourcesnapshot/sealed_file.h"

#include <sys/stat.h>

#include "base/crypto.h"
#include "base/files.h"

namespace velmor::sourcesnapshot {

namespace {
constexpr std::size_t kChecksumLen = 32;
}  // namespace

std::string_view sealedFile::records() const {
  // Cannot wrap for a file from readSealedFile, which checked the length: 100 bytes with a 25-byte
  // magic leave 43.
  return std::string_view(data).substr(magicLen, data.size() - magicLen - kChecksumLen);
}

std::optional<sealedFile> readSealedFile(const std::string& path, std::string_view magic, std::size_t limit) {
  struct stat info;
  auto fd = base::OpenRegularFile(path, &info);
  if (!fd) return std::nullopt;
  auto data = base::ReadAll(fd->get(), limit);
  if (!data || data->size() < magic.size() + kChecksumLen || !data->starts_with(magic)) return std::nullopt;
  std::string_view all = *data;
  std::string_view body = all.substr(0, all.size() - kChecksumLen);
  if (base::Sha256(body) != all.substr(body.size())) return std::nullopt;
  return sealedFile{std::move(*data), magic.size(), info.st_mtim};
}

base::Status writeSealedFile(const std::string& path, std::string contents) {
  // The digest is taken before the append, so it covers magic and records but not itself.
  contents += base::Sha256(contents);
  return base::WriteFileAtomic(path, contents, {.mode = 0600, .create_dir = true, .dir_mode = 0700});
}

}  // namespace velmor::sourcesnapshot
