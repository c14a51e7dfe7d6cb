// A tar reader over the first member of a gzip stream, for the formats
// real writers produce: ustar with its prefix, GNU long names, PAX
// extended headers. Every decompressed byte is counted: file data against
// the caller's limits, everything else against a fixed allowance.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmor::archiveutil::tarinternal {

// Inflates the first gzip member of a file descriptor; bytes after that
// member's trailer are never read as data.
class GzipStream {
 public:
  explicit GzipStream(int fd);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills up to len bytes; 0 at the end of the member (whose checksum and
  // length were then verified).
  base::Result<std::size_t> Read(char* buf, std::size_t len);

 private:
  int fd_;
  z_stream zs_{};
  bool init_ = false;
  bool end_ = false;
  char in_[32768];
};

struct Entry {
  std::string name;
  char type = 0;
  int64_t size = 0;
  uint32_t mode = 0;
};

class TarReader {
 public:
  TarReader(const base::Context& ctx, GzipStream& gz, int64_t metadata_allowance)
      : ctx_(ctx), gz_(gz), meta_left_(metadata_allowance) {}

  // The next entry with its extended headers applied; false at the end
  // marker.
  base::Result<bool> Next(Entry& e);
  // Reads file data of the current entry (at most what remains of it);
  // 0 when the entry's data is used up or the stream ended early.
  base::Result<std::size_t> ReadData(char* buf, std::size_t len);
  // Reads the rest of the gzip member and discards it.
  base::Status Drain();

 private:
  base::Status ReadExact(char* buf, std::size_t len, bool metadata);
  base::Status Skip(int64_t n);
  base::Status Charge(int64_t n);
  base::Result<std::string> ReadExtended(int64_t size);

  const base::Context& ctx_;
  GzipStream& gz_;
  int64_t meta_left_;
  int64_t data_left_ = 0;  // file data of the current entry still unread
  int64_t pad_ = 0;        // padding after the current entry's data
};

}  // namespace velmor::archiveutil::tarinternal
