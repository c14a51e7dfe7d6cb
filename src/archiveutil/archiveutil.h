// Sealed trees: a gzip-compressed tar layer extracted defensively under a
// directory handle, prepared and sealed so that nobody can change it, and
// published under its final name by a rename that never replaces.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blobsource/blobsource.h"

namespace velmor::archiveutil {

struct Limits {
  int64_t compressed = 0;  // bytes of gzip input
  int64_t expanded = 0;    // total declared size of all regular files
  int64_t file = 0;        // declared size of one regular file
  int64_t entries = 0;     // files and directories together
  int64_t name = 0;        // bytes of one entry name
  int64_t ratio = 0;       // expanded total over compressed size
};

// The limits the repository applies to package layers.
Limits PackageLayerLimits();

// Decompressed bytes that are not file data (headers, padding, extended
// records, whatever follows the end marker in the first gzip member) may
// add up to this much; real writers stay far below it.
inline constexpr int64_t kMetadataAllowance = int64_t{64} << 20;
// One extended header (PAX records or a GNU long name) may be this large.
inline constexpr int64_t kExtendedHeaderLimit = int64_t{1} << 20;

// 0555 when mode has any execute bit, else 0444.
mode_t SealedFileMode(mode_t mode);

// Extracts the first gzip member of in as a tar stream below dest (a
// directory descriptor). Never follows or creates a symbolic link, never
// writes outside dest, never overwrites. The caller removes dest on error.
base::Status ExtractGzipTar(const base::Context& ctx, blobsource::Reader& in, int dest, const Limits& limits);

// A regular file as an extraction wrote it.
struct ExtractedFile {
  std::string path;  // cleaned, slash-separated
  int64_t size = 0;
  mode_t mode = 0;  // the sealed mode it was given
  std::string sha256;  // lower-case hex
};

// What an extraction can tell its caller on the way, so that nobody has
// to read the input or the written tree a second time.
struct ExtractObserver {
  // Called once the whole input has been read, before any entry is
  // written; an error ends the extraction with that error.
  std::function<base::Status()> spooled;
  // Every regular file written, hashed as it is written.
  bool hash_files = false;
  std::vector<ExtractedFile> files;
  // The first capture_limit+1 bytes of the file at capture_path.
  std::string capture_path;
  int64_t capture_limit = 0;
  std::string captured;
};
base::Status ExtractGzipTar(const base::Context& ctx, blobsource::Reader& in, int dest, const Limits& limits,
                            ExtractObserver* observer);

// Reads a tar stream held in memory, the first gzip member of bytes when
// gzip is set, else bytes as they are, through every check ExtractGzipTar
// makes and refusing what it refuses, but writes nothing: file data is
// read and dropped. Costs no file or directory, so fuzzing reaches the
// reader and its checks thousands of times a second.
base::Status CheckTar(const base::Context& ctx, std::string_view bytes, bool gzip, const Limits& limits);

// Top 0755, directories below 0555, files at their sealed mode.
base::Status PreparePublish(int dir);
base::Status ValidatePrepared(int dir);
base::Status ValidateSealed(int dir);
// Makes a sealed tree deletable again; errors are ignored.
void Unseal(int dir);

struct PublishResult {
  bool moved = false;
  base::Error err;
};
// Moves the prepared tree at stage to target (both relative to the
// repository root) without replacing anything, then seals it.
PublishResult PublishSealed(const std::string& root_path, int root, std::string_view stage, std::string_view target);

namespace internal {
// Lexical cleaning of a slash-separated path.
std::string CleanPath(std::string_view p);
base::Result<std::vector<std::string>> SafeParts(std::string_view p);
}  // namespace internal

}  // namespace velmor::archiveutil
