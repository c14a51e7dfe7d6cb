/*
 * Packs regular files into 512-byte tar blocks and deflates them into one gzip member that leaves
 * through the caller's sink. WriteHeader settles the previous entry, puts a PAX block first when
 * the path or size does not fit, then starts counting down the declared size, which Write uses up.
 * Everything the tar side emits goes through GzipWriter, where Pump keeps the first zlib or sink
 * error and refuses further work. Close the tar before the gzip stream, because the two end blocks
 * still have to be compressed.
 */
#include "archiveutil/tar_writer.h"

#include <cstring>

#include <fmt/format.h>

namespace velmor::archiveutil {

namespace tar_writer {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kOutChunk = 32768;
// Eleven octal digits: the largest size a ustar header can carry.
constexpr int64_t kMaxOctalSize = 077777777777;

base::Error ZlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return base::Error::New(std::string("gzip: ") + zs.msg);
  return base::Error::New(fmt::format("gzip: error {}", rc));
}

// For len 8, 0644 becomes "0000644" and a NUL. The value must be non-negative and fit len-1
// digits, since only that many leading characters are copied.
void PutOctal(char* field, std::size_t len, int64_t value) {
  // len-1 digits, zero padded, NUL terminated.
  std::string digits = fmt::format("{:0{}o}", value, len - 1);
  std::memcpy(field, digits.data(), len - 1);
  field[len - 1] = '\0';
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || c == 0) return false;
  }
  return true;
}

// One "<len> <key>=<value>\n" record; len counts the whole record,
// its own digits included.
std::string PaxRecord(std::string_view key, std::string_view value) {
  std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // The length's own digits can push it over a power of ten, so it is raised until it agrees with
  // itself. A body of 98 tries 99, then 100, and settles at 101: three digits plus 98.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

}  // namespace tar_writer

using namespace tar_writer;

GzipWriter::GzipWriter(ByteSink sink) : sink_(std::move(sink)) {
  // Adding 16 to the 15 window bits makes zlib write a gzip wrapper instead of its own.
  int rc = deflateInit2(&zs_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    err_ = ZlibError(zs_, rc);
    return;
  }
  init_ = true;
  // All zero: no name, no comment, no extra field, time 0; zlib writes
  // XFL 2 for level 9 itself.
  header_.os = 255;
  // zlib keeps this pointer and reads the header during later deflate calls, so header_ has to be
  // a member, not a local.
  rc = deflateSetHeader(&zs_, &header_);
  if (rc != Z_OK) err_ = ZlibError(zs_, rc);
}

GzipWriter::~GzipWriter() {
  if (init_) deflateEnd(&zs_);
}

base::Status GzipWriter::Pump(std::string_view data, int flush) {
  if (err_) return base::Fail(err_);
  if (closed_) return base::Fail("gzip: write after close");
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_.avail_in = static_cast<uInt>(data.size());
  char out[kOutChunk];
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = sizeof out;
    int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR is let through: it only means no progress, as when the previous round filled the
    // buffer exactly and nothing was left over.
    if (rc == Z_STREAM_ERROR) {
      err_ = ZlibError(zs_, rc);
      return base::Fail(err_);
    }
    std::size_t have = sizeof out - zs_.avail_out;
    if (have > 0) {
      if (auto st = sink_(std::string_view(out, have)); !st) {
        err_ = st.error();
        return st;
      }
    }
    // Finishing must loop until Z_STREAM_END. Otherwise, spare room in the buffer shows that
    // deflate has no more output waiting.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return base::Ok();
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return base::Ok();
    }
  }
}

base::Status GzipWriter::Write(std::string_view data) {
  // deflate takes at most 4 GiB a call.
  while (!data.empty()) {
    // Pieces of 1 GiB also keep Pump's cast to uInt from cutting the size.
    std::string_view piece = data.substr(0, std::size_t{1} << 30);
    VELMOR_TRY(Pump(piece, Z_NO_FLUSH));
    data.remove_prefix(piece.size());
  }
  return base::Ok();
}

base::Status GzipWriter::Close() {
  if (closed_) return base::Ok();
  auto st = Pump({}, Z_FINISH);
  // Set only after the final Pump, which would refuse to run on a closed writer.
  closed_ = true;
  return st;
}

USTARSplit SplitUSTARPath(std::string_view path) {
  if (!IsASCII(path)) return {};
  if (path.size() <= 100) return {.fits = true};
  // The name part must be non-empty and at most 100 bytes, the prefix at
  // most 155: any slash between those bounds will do; take the first.
  for (std::size_t i = 0; i < path.size() && i <= 155; i++) {
    if (path[i] != '/') continue;
    // In 50 bytes, a slash and 60 bytes, the slash at 50 leaves a name of 60, so the prefix ends
    // at 50.
    std::size_t name = path.size() - i - 1;
    if (name > 0 && name <= 100) return {.fits = true, .prefix_end = i};
  }
  return {};
}

base::Status TarWriter::WriteBlock(std::string_view path, uint32_t mode, int64_t size, char type) {
  char h[kBlock];
  std::memset(h, 0, sizeof h);
  USTARSplit split = SplitUSTARPath(path);
  if (split.fits && split.prefix_end != std::string_view::npos) {
    std::string_view prefix = path.substr(0, split.prefix_end);
    std::string_view name = path.substr(split.prefix_end + 1);
    std::memcpy(h, name.data(), name.size());
    std::memcpy(h + 345, prefix.data(), prefix.size());
  } else {
    // Either it fits whole, or a PAX record carries the path and the
    // name field holds a readable, ASCII-only stand-in.
    std::string name(path.substr(0, 100));
    for (char& c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    std::memcpy(h, name.data(), name.size());
  }
  PutOctal(h + 100, 8, mode);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  // An oversized value is written as 0 here; the PAX "size" record before this header carries the
  // real one.
  PutOctal(h + 124, 12, size > kMaxOctalSize ? 0 : size);
  PutOctal(h + 136, 12, 0);
  h[156] = type;
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  PutOctal(h + 329, 8, 0);
  PutOctal(h + 337, 8, 0);
  // The checksum is taken with its own field read as eight spaces, so this must come after every
  // other field is set. The sum is at most 512 * 255, octal 377000, so six digits are enough.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(h + 148, chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return out_.Write(std::string_view(h, sizeof h));
}

base::Status TarWriter::FinishEntry() {
  if (left_ > 0) return base::Failf("tar: entry is missing {} bytes of its declared size", left_);
  static const char zeros[kBlock] = {};
  if (pad_ > 0) VELMOR_TRY(out_.Write(std::string_view(zeros, static_cast<std::size_t>(pad_))));
  pad_ = 0;
  return base::Ok();
}

base::Status TarWriter::WriteHeader(std::string_view path, uint32_t mode, int64_t size) {
  if (closed_) return base::Fail("tar: write after close");
  if (size < 0) return base::Fail("tar: negative entry size");
  // Padding goes out before anything of the new entry, or its header would not start on a block
  // boundary.
  VELMOR_TRY(FinishEntry());
  std::string records;
  if (!SplitUSTARPath(path).fits) records += PaxRecord("path", path);
  if (size > kMaxOctalSize) records += PaxRecord("size", std::to_string(size));
  if (!records.empty()) {
    VELMOR_TRY(WriteBlock("PaxHeader", 0644, static_cast<int64_t>(records.size()), 'x'));
    VELMOR_TRY(out_.Write(records));
    static const char zeros[kBlock] = {};
    std::size_t rem = records.size() % kBlock;
    if (rem != 0) VELMOR_TRY(out_.Write(std::string_view(zeros, kBlock - rem)));
  }
  VELMOR_TRY(WriteBlock(path, mode, size, '0'));
  left_ = size;
  // Size 3 gives 509 zeros; for size 512 the outer remainder turns 512 into 0.
  pad_ = static_cast<int64_t>((kBlock - static_cast<std::size_t>(size % kBlock)) % kBlock);
  return base::Ok();
}

base::Status TarWriter::Write(std::string_view data) {
  if (closed_) return base::Fail("tar: write after close");
  if (static_cast<int64_t>(data.size()) > left_) return base::Fail("tar: write past the entry's declared size");
  VELMOR_TRY(out_.Write(data));
  left_ -= static_cast<int64_t>(data.size());
  return base::Ok();
}

base::Status TarWriter::Close() {
  if (closed_) return base::Ok();
  // Set before the entry is checked, so a failed Close still bars later headers and data.
  closed_ = true;
  VELMOR_TRY(FinishEntry());
  static const char zeros[2 * kBlock] = {};
  return out_.Write(std::string_view(zeros, sizeof zeros));
}

}  // namespace velmor::archiveutil
