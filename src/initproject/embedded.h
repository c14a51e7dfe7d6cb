// The project templates carried inside the program, one directory per
// SDK ("typescript/..."), generated at build time from template/.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmor::initproject {

struct EmbeddedFile {
  std::string_view path;  // "<sdk>/<path in the template>"
  std::string_view content;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace velmor::initproject
