// The Git index reader over any bytes. The input is the index without its
// trailing checksum: the target appends the right one, so that the reader
// goes past its checksum check into the entries and extensions, and reads
// it with both object id lengths. The bytes go through a file because the
// reader opens one; the listing and the trusted stats are built from
// whatever it accepts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sourcesnapshot/git_index.h"

using namespace velmor;

namespace {

std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), n);
}

// One scratch file for the life of the process.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::string p = "/tmp/velmor-fuzz-git-index-XXXXXX";
    const int fd = ::mkstemp(p.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(scratchPath().c_str()); });
    return p;
  }();
  return path;
}

void writeScratch(std::string_view bytes) {
  const int fd = ::open(scratchPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& [md, hexLen] : {std::pair{EVP_sha1(), std::size_t{40}}, std::pair{EVP_sha256(), std::size_t{64}}}) {
    std::string file(body);
    file += digest(md, body);
    writeScratch(file);
    auto index = sourcesnapshot::readGitIndex(scratchPath(), hexLen);
    if (!index) continue;
    (void)sourcesnapshot::stageListing(*index);
    (void)sourcesnapshot::trustedStats(*index);
    if (!sourcesnapshot::indexUnchanged(scratchPath(), *index)) std::abort();
  }
  return 0;
}
