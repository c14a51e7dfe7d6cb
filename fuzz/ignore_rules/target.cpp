// A project's .ziruvovodignore and its shell-style patterns. The input is
// the file, then after a NUL a path asked about. Every pattern must end
// its match within its bound whatever the name; a name with each of its
// characters quoted is a pattern that matches the name itself, and "*"
// matches any name without a slash.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "common/scratch.h"
#include "pack/ignore.h"

using namespace velmor;

namespace {

std::string quoted(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto [r, w] = base::DecodeRune(name.substr(i));
    const std::size_t n = w == 0 ? 1 : w;
    out += '\\';
    out.append(name.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [file, path] = fuzz::splitNUL(in);
  const std::string dir = fuzz::freshDir();
  fuzz::writeFile(dir + "/" + std::string(pack::kIgnoreFileName), file);
  auto root = base::ConfinedRoot::Open(dir);
  if (!root) std::abort();
  auto rules = pack::LoadIgnore(*root);
  if (!rules) std::abort();
  (void)rules->Ignored(path, false);
  (void)rules->Ignored(path, true);
  for (const auto& rule : rules->rules) (void)pack::MatchPattern(rule, path);

  if (!pack::MatchPattern(quoted(path), path)) std::abort();
  if (path.find('/') == std::string_view::npos && !pack::MatchPattern("*", path)) std::abort();
  return 0;
}
