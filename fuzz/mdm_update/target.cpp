// The device-management updater's downloads: the first byte picks the
// channel feed, the checksum manifest (given the digest of its own bytes,
// so that its reading is reached) with a package signature, or the
// package, a gzip tar staged into a real directory. A manifest read names
// a lower-case SHA-256; a package refused leaves nothing staged, one
// accepted leaves exactly the runtime.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "common/scratch.h"
#include "mdm/package.h"
#include "mdm/updater.h"

using namespace velmor;

namespace {

void package(std::string_view bytes) {
  const std::string incoming = fuzz::freshDir();
  const int fd = ::memfd_create("velmor-fuzz-package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (!base::WriteAll(fd, bytes)) std::abort();
  const bool ok = static_cast<bool>(mdm::ExtractPackageRuntime(base::Context::Background(), fd, incoming));
  ::close(fd);
  struct stat st;
  const bool staged = ::lstat((incoming + "/velmor").c_str(), &st) == 0;
  if (ok != staged || (ok && (!S_ISREG(st.st_mode) || st.st_size < 1))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)mdm::DecodeFeed(body);
      break;
    case 1: {
      auto digest = mdm::DecodeManifest(body, base::Sha256Hex(body));
      if (digest) {
        if (digest->size() != 64 || digest->find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
        // The signature check over what a manifest names, with the text's
        // lines as identity and signature.
        (void)mdm::TrustedPackageSignature("ed25519:" + std::string(body.substr(0, 44)), "2026.11.20.1", *digest,
                                           body.substr(body.size() / 2));
      }
      break;
    }
    default:
      package(body);
      break;
  }
  return 0;
}
