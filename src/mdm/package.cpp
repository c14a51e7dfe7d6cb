/*
 * Verifies the signature of a managed package and unpacks its single runtime. For the signature,
 * the key and the signature are decoded and checked against the message built from label, version
 * and hash. For the unpacking, bytes flow from the gzip stream through a byte counter into the tar
 * reader and on to a new file, which is removed if any step fails. The two paths do not call each
 * other: extraction looks at no signature, so the caller has to verify first.
 */
#include "mdm/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "archiveutil/tar.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace velmor::mdm {
namespace package {
namespace {

constexpr std::string_view kKeyPrefix = "ed25519:";

// Returns the 32 raw key bytes, not their base64 text.
base::Result<std::string> identityKey(std::string_view identity) {
  if (!identity.starts_with(kKeyPrefix)) return base::Fail("not an ed25519 identity");
  VELMOR_ASSIGN(std::string key, base::Base64Decode(identity.substr(kKeyPrefix.size()), base::Base64Variant::kStd));
  if (key.size() != 32) return base::Fail("not an ed25519 key");
  return key;
}

// Counts what the gzip member expands to, so that padding or a huge
// header cannot make the reader work without end.
class BoundedStream : public archiveutil::tarinternal::ByteStream {
 public:
  // Keeps a reference, so the inner stream must outlive this one.
  explicit BoundedStream(archiveutil::tarinternal::ByteStream& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t len) override {
    VELMOR_ASSIGN(std::size_t n, in_.Read(buf, len));
    total_ += static_cast<int64_t>(n);
    // The extra 1 MiB leaves room for tar headers and padding around a runtime of full size: 128 +
    // 1 = 129 MiB in all.
    if (total_ > kMaxRuntimeBytes + (int64_t{1} << 20)) return base::Fail("package exceeds size limit");
    return n;
  }

 private:
  archiveutil::tarinternal::ByteStream& in_;
  int64_t total_ = 0;
};

// Copies exactly size bytes in pieces of at most 64 KiB. Short reads are fine, but an end of data
// before size is reached is an error.
base::Status copyMember(archiveutil::tarinternal::TarReader& tar, int out, int64_t size) {
  std::string buf(1 << 16, '\0');
  int64_t left = size;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    VELMOR_ASSIGN(std::size_t n, tar.ReadData(buf.data(), want));
    if (n == 0) return base::Fail("package is truncated");
    VELMOR_TRY(base::WriteAll(out, std::string_view(buf.data(), n)));
    left -= static_cast<int64_t>(n);
  }
  return base::Ok();
}

base::Status extractInto(const base::Context& ctx, int package_fd, int dir) {
  // The descriptor may have been read before, so its offset can be anywhere.
  if (::lseek(package_fd, 0, SEEK_SET) < 0) return base::Fail(base::Error::Errno("seek package", errno));
  archiveutil::tarinternal::GzipStream gz(package_fd);
  BoundedStream bounded(gz);
  archiveutil::tarinternal::TarReader tar(ctx, bounded, int64_t{1} << 20);
  archiveutil::tarinternal::Entry e;
  VELMOR_ASSIGN(bool any, tar.Next(e));
  if (!any) return base::Fail("package holds no runtime");
  // Tar marks a regular file by '0' or, in old archives, by a NUL byte.
  bool regular = e.type == '0' || e.type == '\0';
  if (e.name != "velmor" || !regular) return base::Failf("package member {} is not the runtime", base::Quote(e.name));
  if (e.size < 1) return base::Fail("package runtime is empty");
  if (e.size > kMaxRuntimeBytes) return base::Fail("package runtime exceeds size limit");

  // O_EXCL refuses an existing file or link, and the mode stays 0700 until the content is
  // complete.
  int raw = ::openat(dir, "velmor", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (raw < 0) return base::Fail(base::Error::Errno("create", "incoming/velmor", errno));
  base::UniqueFd out(raw);
  VELMOR_TRY(copyMember(tar, out.get(), e.size));
  archiveutil::tarinternal::Entry next;
  // Reading on for a second member also makes the reader go past the first one's data before the
  // package is accepted.
  VELMOR_ASSIGN(bool more, tar.Next(next));
  if (more) return base::Fail("package holds more than the runtime");
  // Root's whatever umask or member mode said, so the next start passes
  // its own path check.
  if (::fchown(out.get(), 0, 0) != 0) return base::Fail(base::Error::Errno("chown", "incoming/velmor", errno));
  if (::fchmod(out.get(), 0755) != 0) return base::Fail(base::Error::Errno("chmod", "incoming/velmor", errno));
  // Comes after the owner and mode changes, so that they are flushed together with the data.
  if (::fsync(out.get()) != 0) return base::Fail(base::Error::Errno("fsync", "incoming/velmor", errno));
  return base::Ok();
}

}  // namespace
}  // namespace package

std::string PackageSignedMessage(std::string_view version, std::string_view sha256_hex) {
  return fmt::format("{}\n{}\n{}\n", kPackageSignatureLabel, version, sha256_hex);
}

// The hash enters the message as given: upper-case hex would make another message and fail the
// check.
bool TrustedPackageSignature(std::string_view identity, std::string_view version, std::string_view sha256_hex,
                             std::string_view signature_b64) {
  auto key = package::identityKey(identity);
  if (!key) return false;
  auto sig = base::Base64Decode(base::TrimSpace(signature_b64), base::Base64Variant::kStd);
  if (!sig || sig->size() != 64) return false;
  return base::Ed25519Verify(*key, PackageSignedMessage(version, sha256_hex), *sig);
}

base::Status ExtractPackageRuntime(const base::Context& ctx, int package_fd, const std::string& incoming_dir) {
  // Creation and removal both go through this descriptor, so they act on the same directory even
  // if its path changes meanwhile.
  VELMOR_ASSIGN(base::UniqueFd dir, base::OpenNoFollow(incoming_dir, O_RDONLY | O_DIRECTORY));
  auto st = package::extractInto(ctx, package_fd, dir.get());
  if (!st) {
    // A half-written runtime must never be taken for a staged one.
    (void)::unlinkat(dir.get(), "velmor", 0);  // absent already when the refusal came first
    return st;
  }
  return base::Ok();
}

}  // namespace velmor::mdm
