#include "archiveutil/tar.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "archiveutil/archiveutil.h"

namespace velmor::archiveutil::tarinternal {

namespace {

constexpr std::size_t kBlock = 512;

base::Error GzipError(const z_stream& zs, int rc) {
  if (rc == Z_DATA_ERROR && zs.msg) return base::Error::New(std::string("gzip: ") + zs.msg);
  if (rc == Z_MEM_ERROR) return base::Error::New("gzip: out of memory");
  if (zs.msg) return base::Error::New(std::string("gzip: ") + zs.msg);
  return base::Error::New(fmt::format("gzip: error {}", rc));
}

std::string_view Field(const char* hdr, std::size_t off, std::size_t len) {
  std::string_view f(hdr + off, len);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Octal (space or NUL padded) or, with the high bit of the first byte set,
// big-endian base-256 with a sign taken from the 0x40 bit.
std::optional<int64_t> Number(const char* hdr, std::size_t off, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(hdr + off);
  if (p[0] & 0x80) {
    const unsigned char inv = (p[0] & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (std::size_t i = 0; i < len; i++) {
      unsigned char c = p[i] ^ inv;
      if (i == 0) c &= 0x7f;
      if (x >> 56) return std::nullopt;
      x = (x << 8) | c;
    }
    if (x >> 63) return std::nullopt;
    return inv ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  std::size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) i++;
  if (i == len) return 0;
  int64_t v = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; i++) {
    if (v > (INT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + (p[i] - '0');
  }
  for (; i < len; i++) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return v;
}

bool ChecksumOk(const char* hdr) {
  auto stored = Number(hdr, 148, 8);
  if (!stored) return false;
  int64_t u = 0, s = 0;
  for (std::size_t i = 0; i < kBlock; i++) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(hdr[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  return *stored == u || *stored == s;
}

bool AllZero(const char* b) {
  for (std::size_t i = 0; i < kBlock; i++) {
    if (b[i]) return false;
  }
  return true;
}

base::Error Malformed(std::string_view what) { return base::Error::New(fmt::format("archive {}", what)); }

// Applies PAX records "<len> <key>=<value>\n" that bear on extraction.
base::Status ApplyPax(std::string_view data, std::optional<std::string>& path, std::optional<int64_t>& size) {
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 8) return base::Fail(Malformed("has a malformed extended header record"));
    int64_t n = 0;
    for (std::size_t i = 0; i < sp; i++) {
      if (data[i] < '0' || data[i] > '9') return base::Fail(Malformed("has a malformed extended header record"));
      n = n * 10 + (data[i] - '0');
    }
    if (n <= static_cast<int64_t>(sp) + 1 || n > static_cast<int64_t>(data.size()) || data[n - 1] != '\n') {
      return base::Fail(Malformed("has a malformed extended header record"));
    }
    std::string_view rec = data.substr(sp + 1, n - sp - 2);
    data.remove_prefix(n);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Fail(Malformed("has a malformed extended header record"));
    std::string_view key = rec.substr(0, eq), val = rec.substr(eq + 1);
    if (key == "path") {
      path = std::string(val);
    } else if (key == "size") {
      if (val.empty() || val.size() > 18) return base::Fail(Malformed("has an invalid extended size"));
      int64_t v = 0;
      for (char c : val) {
        if (c < '0' || c > '9') return base::Fail(Malformed("has an invalid extended size"));
        v = v * 10 + (c - '0');
      }
      size = v;
    }
  }
  return base::Ok();
}

}  // namespace

GzipStream::GzipStream(int fd) : fd_(fd) {}

GzipStream::GzipStream(std::string_view compressed) : memory_(compressed) {}

GzipStream::~GzipStream() {
  if (init_) inflateEnd(&zs_);
}

base::Result<std::size_t> GzipStream::Read(char* buf, std::size_t len) {
  if (end_ || len == 0) return std::size_t{0};
  if (!init_) {
    if (int rc = inflateInit2(&zs_, 16 + MAX_WBITS); rc != Z_OK) return base::Fail(GzipError(zs_, rc));
    init_ = true;
  }
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(len);
  while (zs_.avail_out == len) {
    if (zs_.avail_in == 0 && fd_ < 0) {
      // zlib reads its input through a non-const pointer but never writes.
      if (memory_.empty()) return base::Fail("gzip: unexpected end of compressed data");
      std::size_t n = std::min<std::size_t>(memory_.size(), std::numeric_limits<uInt>::max());
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(memory_.data()));
      zs_.avail_in = static_cast<uInt>(n);
      memory_.remove_prefix(n);
    } else if (zs_.avail_in == 0) {
      ssize_t n;
      do {
        n = ::read(fd_, in_, sizeof in_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(base::Error::Errno("read archive", errno));
      if (n == 0) return base::Fail("gzip: unexpected end of compressed data");
      zs_.next_in = reinterpret_cast<Bytef*>(in_);
      zs_.avail_in = static_cast<uInt>(n);
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      end_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail(GzipError(zs_, rc));
  }
  return len - zs_.avail_out;
}

base::Result<std::size_t> MemoryStream::Read(char* buf, std::size_t len) {
  std::size_t n = std::min(len, data_.size());
  if (n > 0) std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

base::Status TarReader::Charge(int64_t n) {
  meta_left_ -= n;
  if (meta_left_ < 0) return base::Fail("archive metadata exceeds size limit");
  return base::Ok();
}

base::Status TarReader::ReadExact(char* buf, std::size_t len, bool metadata) {
  if (metadata) VELMOR_TRY(Charge(static_cast<int64_t>(len)));
  std::size_t got = 0;
  while (got < len) {
    VELMOR_ASSIGN(std::size_t n, gz_.Read(buf + got, len - got));
    if (n == 0) return base::Fail("archive is truncated");
    got += n;
  }
  return base::Ok();
}

base::Status TarReader::Skip(int64_t n) {
  char buf[32768];
  while (n > 0) {
    if (auto e = ctx_.Err()) return base::Fail(e);
    std::size_t chunk = static_cast<std::size_t>(std::min<int64_t>(n, sizeof buf));
    VELMOR_TRY(ReadExact(buf, chunk, true));
    n -= static_cast<int64_t>(chunk);
  }
  return base::Ok();
}

base::Result<std::string> TarReader::ReadExtended(int64_t size) {
  if (size < 0 || size > kExtendedHeaderLimit) return base::Fail("archive extended header exceeds size limit");
  std::string data(static_cast<std::size_t>(size), '\0');
  VELMOR_TRY(ReadExact(data.data(), data.size(), true));
  int64_t pad = (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
  VELMOR_TRY(Skip(pad));
  return data;
}

base::Result<bool> TarReader::Next(Entry& e) {
  // Whatever the caller left of the previous entry.
  if (data_left_ > 0 || pad_ > 0) {
    // Data nobody wrote out counts against the metadata allowance.
    VELMOR_TRY(Skip(data_left_));
    data_left_ = 0;
    VELMOR_TRY(Skip(pad_));
    pad_ = 0;
  }
  std::optional<std::string> pax_path, gnu_name;
  std::optional<int64_t> pax_size;
  bool pending = false;
  char hdr[kBlock];
  for (;;) {
    if (auto err = ctx_.Err()) return base::Fail(err);
    VELMOR_TRY(ReadExact(hdr, kBlock, true));
    if (AllZero(hdr)) {
      if (pending) return base::Fail("archive ends after an extended header");
      return false;
    }
    if (!ChecksumOk(hdr)) return base::Fail("archive header has an invalid checksum");
    char type = hdr[156];
    auto size = Number(hdr, 124, 12);
    if (!size) return base::Fail("archive header has an invalid size field");
    if (type == 'x' || type == 'L' || type == 'K') {
      VELMOR_ASSIGN(std::string data, ReadExtended(*size));
      pending = true;
      if (type == 'x') {
        VELMOR_TRY(ApplyPax(data, pax_path, pax_size));
      } else if (type == 'L') {
        auto nul = data.find('\0');
        gnu_name = nul == std::string::npos ? data : data.substr(0, nul);
      }
      // A GNU long link name only matters for link entries, which are
      // refused; it is read so that its size meets the same bound.
      continue;
    }
    std::string name;
    std::string_view magic(hdr + 257, 8);
    if (magic.substr(0, 6) == std::string_view("ustar\0", 6)) {
      auto prefix = Field(hdr, 345, 155);
      if (!prefix.empty()) {
        name.assign(prefix);
        name += '/';
      }
    }
    name += Field(hdr, 0, 100);
    if (gnu_name) name = *gnu_name;
    if (pax_path) name = *pax_path;
    int64_t sz = pax_size ? *pax_size : *size;
    auto mode = Number(hdr, 100, 8);
    if (!mode) return base::Fail("archive header has an invalid mode field");
    e.name = std::move(name);
    e.type = type;
    e.size = sz;
    e.mode = static_cast<uint32_t>(*mode & 07777);
    // Links and devices carry no data whatever their size field says.
    bool has_data = type == '0' || type == '\0' || type == '7' || type == '5';
    data_left_ = has_data && sz > 0 ? sz : 0;
    pad_ = (static_cast<int64_t>(kBlock) - data_left_ % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    return true;
  }
}

base::Result<std::size_t> TarReader::ReadData(char* buf, std::size_t len) {
  if (data_left_ <= 0) return std::size_t{0};
  if (static_cast<int64_t>(len) > data_left_) len = static_cast<std::size_t>(data_left_);
  std::size_t got = 0;
  while (got < len) {
    VELMOR_ASSIGN(std::size_t n, gz_.Read(buf + got, len - got));
    if (n == 0) break;
    got += n;
  }
  data_left_ -= static_cast<int64_t>(got);
  if (got < len) data_left_ = 0, pad_ = 0;
  return got;
}

base::Status TarReader::Drain() {
  char buf[32768];
  for (;;) {
    if (auto e = ctx_.Err()) return base::Fail(e);
    VELMOR_ASSIGN(std::size_t n, gz_.Read(buf, sizeof buf));
    if (n == 0) return base::Ok();
    VELMOR_TRY(Charge(static_cast<int64_t>(n)));
  }
}

}  // namespace velmor::archiveutil::tarinternal
