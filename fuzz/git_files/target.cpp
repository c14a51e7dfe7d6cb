// What the program reads of Git's own files and output without git: the
// first byte picks a plain configuration file, the output of `git config
// -z`, or packed-refs (then after a NUL the ref asked for,
// "refs/heads/main" when absent). The listing printed again reads back the
// same; a plain file's names have their section and key lower-cased; an
// id found in packed-refs is an object id on the ref's own line.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/scratch.h"
#include "git/config_file.h"
#include "git/objects.h"
#include "sourcesnapshot/git_reader.h"

using namespace velmor;

namespace {

bool lower(std::string_view s) {
  for (char c : s) {
    if (std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void plainConfig(std::string_view text) {
  auto file = git::ReadPlainConfig(text);
  if (!file) return;
  for (const auto& e : file->entries) {
    const auto first = e.key.find('.');
    const auto last = e.key.rfind('.');
    // Git itself takes "[.core]", giving ".core.<key>": the section may be
    // empty, never the key.
    if (first == std::string::npos || last + 1 == e.key.size()) std::abort();
    if (!lower(std::string_view(e.key).substr(0, first)) || !lower(std::string_view(e.key).substr(last + 1))) {
      std::abort();
    }
  }
}

void listing(std::string_view out) {
  const auto entries = git::ParseConfigListing(out);
  std::string again;
  for (const auto& [name, value] : entries) {
    if (name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) std::abort();
    again += name;
    if (value) again += "\n" + *value;
    again += '\0';
  }
  if (git::ParseConfigListing(again) != entries) std::abort();
}

void packedRefs(std::string_view in) {
  auto [packed, name] = fuzz::splitNUL(in);
  const std::string ref = name.empty() ? "refs/heads/main" : std::string(name);
  const std::string id = sourcesnapshot::packedRefId(packed, ref);
  if (id.empty()) return;
  if (!git::IsObjectId(id)) std::abort();
  const std::string line = id + " " + ref + "\n";
  const auto at = packed.find(line);
  if (at == std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: plainConfig(body); break;
    case 1: listing(body); break;
    default: packedRefs(body); break;
  }
  return 0;
}
