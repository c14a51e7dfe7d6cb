// Blob sources: the exact length and digest of one blob and a way to open
// a fresh reader over it whenever asked. Consumers that must not trust a
// source run Verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::blobsource {

// What one read gives: a count from 0 to the buffer's length, and end of
// data or an error beside it (end of data may come with the last bytes).
struct ReadResult {
  int64_t n = 0;
  bool eof = false;
  base::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* buf, std::size_t len) = 0;
  virtual base::Status Close() = 0;
};
using ReaderPtr = std::unique_ptr<Reader>;

// Open may be called any number of times, also while earlier readers are
// open; every reader yields exactly Size() bytes hashing to Digest().
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Digest() const = 0;
  virtual base::Result<ReaderPtr> Open() const = 0;
  virtual int64_t Size() const = 0;
};
using SourcePtr = std::shared_ptr<const Source>;

// A source holding a resource that Close releases.
class SourceCloser : public Source {
 public:
  virtual base::Status Close() = 0;
};
using SourceCloserPtr = std::shared_ptr<SourceCloser>;

using OpenFunc = std::function<base::Result<ReaderPtr>()>;

// A plain source. "blob size must be non-negative", "invalid or
// unsupported blob digest %q", "blob open function is required".
base::Result<SourcePtr> New(int64_t size, std::string digest, OpenFunc open);

// In-memory content with its SHA-256 digest. The buffer is shared, never
// copied, and stays alive as long as the source or any of its readers.
SourcePtr Bytes(std::shared_ptr<const std::string> data);
SourcePtr Bytes(std::string data);

// A regular file (symbolic links followed) with the given digest; its size
// is taken now and every Open reopens the path, refusing anything that is
// not a regular file by then, so a path swapped for a FIFO cannot block.
base::Result<SourcePtr> File(const std::string& path, std::string digest);

// Wraps source so that Close runs cleanup once no reader is open; from the
// first Close on, Open is refused with "file already closed".
SourceCloserPtr Owned(SourcePtr source, std::function<base::Status()> cleanup = nullptr);

// One complete pass over the content: size and digest must hold and no
// byte may follow.
base::Status Verify(const Source* source);
inline base::Status Verify(const SourcePtr& source) { return Verify(source.get()); }

// A destination of CopyExactAndProbe: accepts some or all of data.
using WriteFunc = std::function<std::pair<std::size_t, base::Error>(std::string_view data)>;

struct CopyResult {
  int64_t written = 0;
  bool overrun = false;  // a byte was found beyond n
  bool eof = false;      // the copy stopped at end of data
  base::Error err;       // the status that stopped it, if an error
};

// Copies exactly n bytes from reader to write through one 32 KiB buffer,
// then probes with 1-byte reads for a byte beyond n. Takes at most n + 1
// bytes; 100 empty reads in a row are an error.
CopyResult CopyExactAndProbe(const WriteFunc& write, Reader& reader, int64_t n);

// "file already closed", "short write" and "multiple Read calls return no
// data or error".
const base::Error& ErrClosed();
const base::Error& ErrShortWrite();
const base::Error& ErrNoProgress();

// The members' texts joined by line feeds, first first; the first member
// is the cause. Empty members are dropped.
base::Error JoinErrors(base::Error first, base::Error second);

}  // namespace velmor::blobsource
