// The Git index reader over any bytes. The input is the index without its
// trailing checksum: the target appends the right one, so that the reader
// goes past its checksum check into the entries and extensions, and reads
// it with both object id lengths. The listing and the trusted stats are
// built from whatever it accepts, which must list its entries in order.
#include <openssl/evp.h>

#include <climits>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& [md, hexLen] : {std::pair{EVP_sha1(), std::size_t{40}}, std::pair{EVP_sha256(), std::size_t{64}}}) {
    std::string file(body);
    file += digest(md, body);
    auto index = sourcesnapshot::parseGitIndex(file, hexLen);
    if (!index) continue;
    if (index->fileSize != static_cast<int64_t>(file.size()) || !file.ends_with(index->checksum)) std::abort();
    // An index written long after its entries: every entry may be trusted.
    index->fileMtime.tv_sec = INT_MAX;
    const std::string listing = sourcesnapshot::stageListing(*index);
    std::size_t records = 0;
    for (char c : listing) records += c == '\0';
    if (records != index->entries.size()) std::abort();
    (void)sourcesnapshot::trustedStats(*index);
  }
  return 0;
}
