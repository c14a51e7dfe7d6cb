// A tar reader over the first member of a gzip stream, for the formats
// real writers produce: ustar with its prefix, GNU long names, PAX
// extended headers. Every decompressed byte is counted: file data against
// the caller's limits, everything else against a fixed allowance.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::archiveutil::tarinternal {

// The bytes a TarReader reads.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills up to len bytes; 0 at the end.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t len) = 0;
};

// Inflates the first gzip member of a file descriptor, or of bytes held in
// memory; bytes after that member's trailer are never read as data.
class GzipStream : public ByteStream {
 public:
  explicit GzipStream(int fd);
  // compressed must outlive the stream.
  explicit GzipStream(std::string_view compressed);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Fills up to len bytes; 0 at the end of the member (whose checksum and
  // length were then verified).
  base::Result<std::size_t> Read(char* buf, std::size_t len) override;

 private:
  int fd_ = -1;
  std::string_view memory_;
  z_stream zs_{};
  bool init_ = false;
  bool end_ = false;
  char in_[32768];
};

// Bytes held in memory, as they are: a tar stream that was never
// compressed.
class MemoryStream : public ByteStream {
 public:
  // data must outlive the stream.
  explicit MemoryStream(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(char* buf, std::size_t len) override;

 private:
  std::string_view data_;
};

struct Entry {
  std::string name;
  char type = 0;
  int64_t size = 0;
  uint32_t mode = 0;
};

class TarReader {
 public:
  TarReader(const base::Context& ctx, ByteStream& gz, int64_t metadata_allowance)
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
  ByteStream& gz_;
  int64_t meta_left_;
  int64_t data_left_ = 0;  // file data of the current entry still unread
  int64_t pad_ = 0;        // padding after the current entry's data
};

}  // namespace velmor::archiveutil::tarinternal
