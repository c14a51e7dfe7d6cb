// Request body sources and the file sink for answer bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "http/http.h"

namespace velmor::http {

namespace {

class stringBodyReader : public BodyReader {
 public:
  explicit stringBodyReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    // pos_ stays within the data, so the subtraction can't wrap. At the end n is 0, which marks
    // the end of the body just as read does for a file.
    size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

class fileBodyReader : public BodyReader {
 public:
  fileBodyReader(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      // Zero is the end of the file and is passed on as such. A read interrupted by a signal is
      // repeated instead of failing the body.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::Error::Errno("read", path_, errno));
    }
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// Opens path for reading as a regular file: a symbolic link as the last
// component is refused, and a FIFO cannot hang the open.
base::Result<base::UniqueFd> openRegular(const std::string& path, uint64_t* size) {
  struct stat st {};
  auto fd = base::OpenRegularFile(path, &st);
  if (!fd && fd.error().Is(base::ErrNotRegular())) return base::Failf("open {}: not a regular file", path);
  if (!fd) return fd;
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

BodySource StringBody(std::string data) {
  // The readers share one immutable string, and each Open starts a new reader at position 0, so
  // the same body can be sent again after a 307 or 308.
  auto shared = std::make_shared<const std::string>(std::move(data));
  BodySource src;
  src.Length = shared->size();
  src.Open = [shared]() -> base::Result<std::unique_ptr<BodyReader>> {
    return std::make_unique<stringBodyReader>(shared);
  };
  return src;
}

BodySource FileBody(std::string path) {
  BodySource src;
  uint64_t size = 0;
  // The length is taken now; a file that is unusable now fails at Open.
  if (auto fd = openRegular(path, &size)) src.Length = size;
  // Opens by path on each call, so a repeated send reads from the start and the file is checked
  // again.
  src.Open = [path]() -> base::Result<std::unique_ptr<BodyReader>> {
    uint64_t ignored = 0;
    VELMOR_ASSIGN(base::UniqueFd fd, openRegular(path, &ignored));
    return std::make_unique<fileBodyReader>(path, std::move(fd));
  };
  return src;
}

// ---------------------------------------------------------------- FileSink

FileSink::FileSink(int fd, uint64_t limit) : fd_(fd), start_(::lseek(fd, 0, SEEK_CUR)), limit_(limit) {
  // lseek gives -1 for a descriptor without a position; the offsets used later must not be
  // negative.
  if (start_ < 0) start_ = 0;
}

// Tells whether the sink takes the body. For a status outside 200 to 299 it answers false and
// leaves file, size and hash as they were.
base::Result<bool> FileSink::Begin(const Response& head) {
  if (head.StatusCode < 200 || head.StatusCode > 299) return false;
  // Cuts off what an earlier answer wrote but keeps the bytes before start_.
  if (size_ > 0 && ::ftruncate(fd_, start_) != 0) return base::Fail(base::Error::Errno("truncate", errno));
  size_ = 0;
  hasher_ = base::Sha256Hasher();
  return true;
}

base::Status FileSink::Write(std::string_view chunk) {
  // The inner min keeps the remainder from wrapping. With a limit of 100 and 95 bytes stored, 5
  // remain, so a chunk of 6 fails before it is hashed or written.
  if (chunk.size() > limit_ - std::min(size_, limit_)) return base::Failf("body exceeds {} byte limit", limit_);
  hasher_.Update(chunk);
  while (!chunk.empty()) {
    // The offset comes from start_ and size_, not from the descriptor's own position. pwrite may
    // take fewer bytes than asked, hence the loop.
    ssize_t n = ::pwrite(fd_, chunk.data(), chunk.size(), start_ + static_cast<int64_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("write", errno));
    }
    size_ += static_cast<uint64_t>(n);
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace velmor::http
