/*
 * Serves blobs as sources with a size and digest, where opening one yields a reader over memory, a
 * regular file or whatever the caller's function supplies. An owned source wraps another and holds
 * back its cleanup until the readers it handed out are released; source and readers share one
 * locked state for this. Opening does not check content: Verify does, by streaming a source
 * through CopyExactAndProbe into a hasher and comparing length and digest with the declared ones.
 */
#include "blobsource/blobsource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::blobsource {

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("file already closed");
  return e;
}
const base::Error& ErrShortWrite() {
  static const base::Error e = base::Error::Sentinel("short write");
  return e;
}
const base::Error& ErrNoProgress() {
  static const base::Error e = base::Error::Sentinel("multiple Read calls return no data or error");
  return e;
}

// An empty error counts as success, so a single failure passes through unchanged. With two, the
// first is wrapped and the second survives only as text on a new line.
base::Error JoinErrors(base::Error first, base::Error second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  std::string text = first.message() + "\n" + second.message();
  return base::Error::Wrapf(std::move(first), std::move(text));
}

namespace {

class PlainSource final : public Source {
 public:
  PlainSource(int64_t size, std::string digest, OpenFunc open)
      : size_(size), digest_(std::move(digest)), open_(std::move(open)) {}
  std::string Digest() const override { return digest_; }
  base::Result<ReaderPtr> Open() const override { return open_(); }
  int64_t Size() const override { return size_; }

 private:
  const int64_t size_;
  const std::string digest_;
  const OpenFunc open_;
};

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  ReadResult Read(char* buf, std::size_t len) override {
    // The end is reported by a read of its own: on 3 bytes, a read of 8 gives n = 3 without eof,
    // and the next gives n = 0 with eof.
    if (pos_ >= data_->size()) return {.n = 0, .eof = true};
    const std::size_t n = std::min(len, data_->size() - pos_);
    std::memcpy(buf, data_->data() + pos_, n);
    pos_ += n;
    return {.n = static_cast<int64_t>(n)};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

class FileReader final : public Reader {
 public:
  FileReader(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ReadResult Read(char* buf, std::size_t len) override {
    if (!fd_.valid()) return {.err = base::Error::Errno("read", path_, EBADF)};
    for (;;) {
      ssize_t r = ::read(fd_.get(), buf, len);
      if (r > 0) return {.n = r};
      // A read of length 0 also returns 0, which says nothing about the end.
      if (r == 0) return {.n = 0, .eof = len > 0};
      if (errno == EINTR) continue;
      return {.err = base::Error::Errno("read", path_, errno)};
    }
  }
  base::Status Close() override { return fd_.Close(); }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

base::Error NotRegular(const std::string& path) {
  return base::Error::New(fmt::format("blob source {} is not a regular file", base::Quote(path)));
}

// Opens path for reading without ever blocking in open(2): a FIFO or
// device put in its place is refused before anything waits on it.
base::Result<ReaderPtr> OpenRegular(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::Open(path, O_RDONLY | O_NONBLOCK));
  struct stat st;
  // Asks the descriptor rather than the path, so the answer holds for the file that was opened
  // even if the path now leads elsewhere.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is cleared.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(base::Error::Errno("fcntl", path, errno));
  }
  return ReaderPtr(std::make_unique<FileReader>(std::move(fd), path));
}

// The shared state of an owned source; its readers keep it alive.
struct OwnedState {
  SourcePtr source;
  std::function<base::Status()> cleanup;
  std::mutex mu;
  // Set by the first Close, even a refused one, and not reset: from then on no new reader is
  // handed out.
  bool closing = false;
  // Set once cleanup has succeeded; after a failed cleanup it stays false, so the next Close runs
  // cleanup again.
  bool closed = false;
  int64_t active = 0;
  base::Error closeErr;
};

class TrackedReader final : public Reader {
 public:
  TrackedReader(ReaderPtr inner, std::shared_ptr<OwnedState> owner) : inner_(std::move(inner)), owner_(std::move(owner)) {}
  ~TrackedReader() override {
    // A reader dropped without Close still gives its place back, so that
    // the owner can be closed; the underlying reader closes itself.
    release();
  }
  ReadResult Read(char* buf, std::size_t len) override { return inner_->Read(buf, len); }
  // The underlying reader is closed before the place is given back, and the place is given back
  // even if that close fails.
  base::Status Close() override {
    base::Status st = inner_->Close();
    release();
    return st;
  }

 private:
  void release() {
    // Close followed by the destructor, or a second Close, must lower the count only once. The
    // flag has no lock, so a reader is for one thread at a time.
    if (released_) return;
    released_ = true;
    std::lock_guard lk(owner_->mu);
    --owner_->active;
  }
  ReaderPtr inner_;
  std::shared_ptr<OwnedState> owner_;
  bool released_ = false;
};

class OwnedSource final : public SourceCloser {
 public:
  explicit OwnedSource(std::shared_ptr<OwnedState> st) : st_(std::move(st)) {}
  std::string Digest() const override { return st_->source->Digest(); }
  int64_t Size() const override { return st_->source->Size(); }
  base::Result<ReaderPtr> Open() const override {
    // Held across the underlying Open, so that Close cannot run cleanup between the check and the
    // count.
    std::lock_guard lk(st_->mu);
    if (st_->closing || st_->closed) return base::Fail(ErrClosed());
    // A failed open returns here, before the count goes up, and so takes no place.
    VELMOR_ASSIGN(ReaderPtr r, st_->source->Open());
    ++st_->active;
    return ReaderPtr(std::make_unique<TrackedReader>(std::move(r), st_));
  }
  // With one reader open, the first Close sets closing and fails. Once that reader is released, a
  // second Close finds active at 0 and runs cleanup. Nothing else runs it, so the owner has to
  // repeat a refused Close.
  base::Status Close() override {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return st_->closeErr.empty() ? base::Ok() : base::Fail(st_->closeErr);
    st_->closing = true;
    if (st_->active > 0) return base::Fail("blob source has active readers");
    // Runs with mu held: cleanup must not call Open or Close on this source or release one of its
    // readers, as each of them locks mu.
    base::Status st = st_->cleanup ? st_->cleanup() : base::Ok();
    st_->closeErr = st ? base::Error() : st.error();
    if (st) st_->closed = true;
    return st;
  }

 private:
  std::shared_ptr<OwnedState> st_;
};

}  // namespace

// Checks the declaration only; the content is not opened. A size of 0 is allowed.
base::Result<SourcePtr> New(int64_t size, std::string digest, OpenFunc open) {
  if (size < 0) return base::Fail("blob size must be non-negative");
  if (!ocigrammar::CheckDigest(digest)) return base::Failf("invalid or unsupported blob digest {}", base::Quote(digest));
  if (!open) return base::Fail("blob open function is required");
  return SourcePtr(std::make_shared<PlainSource>(size, std::move(digest), std::move(open)));
}

SourcePtr Bytes(std::shared_ptr<const std::string> data) {
  if (!data) data = std::make_shared<const std::string>();
  std::string digest = "sha256:" + base::Sha256Hex(*data);
  const auto size = static_cast<int64_t>(data->size());
  // Size and digest come from the data itself, so the checks in New are not needed. Each reader
  // shares the string and starts at its own position 0.
  return std::make_shared<PlainSource>(size, std::move(digest),
                                       [data]() -> base::Result<ReaderPtr> { return std::make_unique<BytesReader>(data); });
}

SourcePtr Bytes(std::string data) { return Bytes(std::make_shared<const std::string>(std::move(data))); }

base::Result<SourcePtr> File(const std::string& path, std::string digest) {
  VELMOR_ASSIGN(struct stat st, base::Stat(path));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotRegular(path));
  // The size is fixed now, while each Open goes back to the path, so a file that later grows or
  // shrinks fails in Verify. OpenRegular repeats the file type test for the same reason.
  return New(static_cast<int64_t>(st.st_size), std::move(digest), [path] { return OpenRegular(path); });
}

SourceCloserPtr Owned(SourcePtr source, std::function<base::Status()> cleanup) {
  auto st = std::make_shared<OwnedState>();
  st->source = std::move(source);
  st->cleanup = std::move(cleanup);
  return std::make_shared<OwnedSource>(std::move(st));
}

// Passes up to n bytes to write, then tries to read one more to learn whether the blob ends there.
// On return eof or overrun is set, or err says why the copy stopped; overrun can come with an err
// too.
CopyResult CopyExactAndProbe(const WriteFunc& write, Reader& reader, int64_t n) {
  constexpr std::size_t kBuffer = 32768;
  constexpr int kMaxEmptyReads = 100;
  auto buffer = std::make_unique<char[]>(kBuffer);
  char* buf = buffer.get();
  CopyResult out;
  // Counts empty reads in a row, not in total: data sets it back to 0, and the 100th gives up on a
  // reader that neither delivers nor ends.
  int empty = 0;
  auto invalidCount = [](int64_t count) {
    return base::Error::New(fmt::format("blob reader returned invalid byte count {}", count));
  };
  while (out.written < n) {
    // For n = 40000 the first read asks for 32768 bytes and, if that is filled, the second for
    // 7232, so this loop takes no byte beyond n.
    const auto want = static_cast<std::size_t>(std::min<int64_t>(n - out.written, kBuffer));
    ReadResult r = reader.Read(buf, want);
    // Must come before the count is used, or the view passed to write could reach past the buffer.
    if (r.n < 0 || r.n > static_cast<int64_t>(want)) {
      out.err = invalidCount(r.n);
      return out;
    }
    if (r.n > 0) {
      auto [accepted, werr] = write(std::string_view(buf, static_cast<std::size_t>(r.n)));
      // Capped at what was offered, so written stays within n even if write claims more.
      out.written += static_cast<int64_t>(std::min<std::size_t>(accepted, static_cast<std::size_t>(r.n)));
      if (!werr.empty()) {
        out.err = JoinErrors(std::move(werr), r.err);
        return out;
      }
      if (accepted < static_cast<std::size_t>(r.n)) {
        out.err = JoinErrors(ErrShortWrite(), r.err);
        return out;
      }
      empty = 0;
      // A read may deliver data together with the end or an error; the data has been written by
      // now. An eof that comes with the last expected byte makes the probe unnecessary.
      if (r.eof || !r.err.empty()) {
        out.eof = r.eof && r.err.empty();
        out.err = r.err;
        return out;
      }
      continue;
    }
    if (r.eof || !r.err.empty()) {
      out.eof = r.eof && r.err.empty();
      out.err = r.err;
      return out;
    }
    if (++empty >= kMaxEmptyReads) {
      out.err = ErrNoProgress();
      return out;
    }
  }
  for (;;) {
    ReadResult r = reader.Read(buf, 1);
    if (r.n < 0 || r.n > 1) {
      out.err = invalidCount(r.n);
      return out;
    }
    if (r.n == 1) {
      // The extra byte is neither written nor counted: 5 bytes with n = 3 give written = 3 and
      // overrun.
      out.overrun = true;
      out.err = r.err;
      return out;
    }
    if (r.eof || !r.err.empty()) {
      out.eof = r.eof && r.err.empty();
      out.err = r.err;
      return out;
    }
    if (++empty >= kMaxEmptyReads) {
      out.err = ErrNoProgress();
      return out;
    }
  }
}

base::Status Verify(const Source* source) {
  if (source == nullptr) return base::Fail("nil blob source");
  const std::string digest = source->Digest();
  // Checked here as well, because a Source need not come from New.
  auto algorithm = ocigrammar::CheckDigest(digest);
  if (!algorithm) return base::Failf("invalid or unsupported blob digest {}", base::Quote(digest));
  VELMOR_ASSIGN(ReaderPtr reader, source->Open());
  const int64_t n = source->Size();
  base::Hasher hasher(*algorithm);
  CopyResult copy = CopyExactAndProbe(
      [&hasher](std::string_view data) {
        hasher.Update(data);
        return std::pair<std::size_t, base::Error>(data.size(), base::Error());
      },
      *reader, n);
  base::Error content;
  // Content stays empty only if the blob ended after exactly n bytes. With n = 10 and 7 bytes, the
  // second case reports read 7, expected 10.
  if (copy.overrun) {
    content = JoinErrors(base::Error::New(fmt::format("blob size exceeds declared {} bytes", n)), copy.err);
  } else if (copy.eof && copy.written < n) {
    content = base::Error::New(fmt::format("blob size mismatch: read {}, expected {}", copy.written, n));
  } else if (!copy.eof) {
    content = copy.err;
  }
  base::Status closed = reader->Close();
  // After a size or read error the hash covers only part of the blob, so it is not compared.
  if (content.empty()) {
    std::string got(ocigrammar::AlgorithmName(*algorithm));
    got += ':';
    got += base::HexEncode(hasher.Final());
    if (got != digest) content = base::Error::New(fmt::format("blob digest mismatch for {}", digest));
  }
  // A failed Close makes Verify fail even when the content matched.
  base::Error result = JoinErrors(std::move(content), closed ? base::Error() : closed.error());
  if (result.empty()) return base::Ok();
  return base::Fail(std::move(result));
}

}  // namespace velmor::blobsource
