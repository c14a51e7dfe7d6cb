// The writing side of package layers: a POSIX tar stream of regular files
// inside one gzip member, both byte-exact for the same input. Header
// fields are fixed (owner 0, no names, time 0) so that a layer's digest
// depends on paths, modes and contents alone.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::archiveutil {

// Where compressed bytes go; an error stops the writer for good.
using ByteSink = std::function<base::Status(std::string_view data)>;

// One gzip member at the best compression level with a header that names
// no file, carries no time and says "unknown" for the system, so packing
// the same bytes twice gives the same member.
class GzipWriter {
 public:
  explicit GzipWriter(ByteSink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  base::Status Write(std::string_view data);
  // Ends the member (deflate's end, CRC-32 and length).
  base::Status Close();

 private:
  base::Status Pump(std::string_view data, int flush);

  ByteSink sink_;
  z_stream zs_{};
  gz_header header_{};
  bool init_ = false;
  bool closed_ = false;
  base::Error err_;
};

// Regular-file entries only. A path ustar cannot hold (not ASCII, or no
// split into a 155-byte prefix and a 100-byte name) travels in a PAX
// "path" record, as does a size past ustar's eleven octal digits.
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& out) : out_(out) {}

  // Starts an entry; the previous one must have been written in full.
  base::Status WriteHeader(std::string_view path, uint32_t mode, int64_t size);
  // Entry data; more than the declared size is refused and nothing of the
  // excess is written.
  base::Status Write(std::string_view data);
  // Pads the last entry and writes the two zero blocks of the end.
  base::Status Close();

 private:
  base::Status FinishEntry();
  base::Status WriteBlock(std::string_view path, uint32_t mode, int64_t size, char type);

  GzipWriter& out_;
  int64_t left_ = 0;  // data the current entry still expects
  int64_t pad_ = 0;   // zeros after the current entry's data
  bool closed_ = false;
};

// Whether path fits a ustar header without an extended record, and where
// the prefix ends when it needs one (npos: the name field alone).
struct USTARSplit {
  bool fits = false;
  std::size_t prefix_end = std::string_view::npos;
};
USTARSplit SplitUSTARPath(std::string_view path);

}  // namespace velmor::archiveutil
