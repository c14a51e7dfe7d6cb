/*
 * Reads a stream in steps of up to 16 KiB until it ends or the limit is reached.
 */
#include "cmd/standard_input.h"

#include <algorithm>

namespace velmor::cmd {

base::Result<std::string> readBoundedInput(std::istream& in, std::size_t limit) {
  constexpr std::size_t kStep = 16 * 1024;
  std::string data;
  while (data.size() < limit) {
    const std::size_t at = data.size();
    data.resize(std::min(limit, at + kStep));
    in.read(data.data() + at, static_cast<std::streamsize>(data.size() - at));
    // The last read usually comes up short, so the text is cut back to the bytes that arrived.
    data.resize(at + static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return base::Fail("read standard input: input/output error");
    if (in.eof()) break;
  }
  return data;
}

}  // namespace velmor::cmd
