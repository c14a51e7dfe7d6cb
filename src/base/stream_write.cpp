/*
 * Turns the state of a stream after a flush into an error value.
 */
#include "base/stream_write.h"

#include <cerrno>

namespace velmor::base {

Status WriteAll(std::ostream& out, std::string_view text) {
  // Without this, an errno left by an earlier call would be reported.
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    const int err = errno != 0 ? errno : EIO;
    out.clear();
    return Fail(Error::Errno("write", err));
  }
  return Ok();
}

Status FlushOutput(std::ostream& out) {
  out.flush();
  if (!out) return Fail("write output: output failed");
  return Ok();
}

}  // namespace velmor::base
