// Reads and writes on a non-blocking control connection that end at a
// deadline or when a context ends, whichever comes first.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmor::sessionwatch {

// The address of a Unix-domain socket at path; a path too long for one
// fails.
base::Result<sockaddr_un> unixAddress(const std::string& path);

// "i/o timeout": the deadline passed.
const base::Error& ErrIOTimeout();

// Waits until fd is ready for events (poll(2) bits).
base::Status waitSocket(const base::Context& ctx, int fd, short events, base::Clock::time_point deadline);

// Writes all of data; a peer that went away is an error, never a signal.
base::Status sendAll(const base::Context& ctx, int fd, std::string_view data, base::Clock::time_point deadline);

// Reads one JSON value, whatever white space it holds or follows it,
// from at most the first limit bytes of the stream: the value's text, or
// what came before the end of the stream ("" when only white space). A
// value not complete within limit bytes fails with ErrMessageTooLong. The
// text is only delimited here, not checked: the caller decodes it.
base::Result<std::string> readJSONValue(const base::Context& ctx, int fd, size_t limit,
                                        base::Clock::time_point deadline);

// Finds where one JSON value ends in text fed piece by piece, in one pass.
class jsonValueEnd {
 public:
  // The offset just past the value within all text fed so far, once it is
  // complete; a top-level number or literal ends at the first byte that
  // cannot continue it, or with finish().
  std::optional<size_t> feed(std::string_view more);
  // The end of the stream: a value still open there ends with it.
  size_t finish() const { return fed_; }
  // Where the value began (after leading white space), once it has.
  std::optional<size_t> start() const { return start_; }

 private:
  size_t fed_ = 0;
  std::optional<size_t> start_;
  size_t depth_ = 0;
  bool scalar_ = false;
  bool inString_ = false;
  bool escaped_ = false;
};

// "message too long".
const base::Error& ErrMessageTooLong();

}  // namespace velmor::sessionwatch
