// Reads and writes on a non-blocking control connection that end at a
// deadline or when a context ends, whichever comes first.
#pragma once

#include <sys/un.h>

#include <cstddef>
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

// Reads up to the first newline (which is dropped) or to the end of the
// stream, at most limit bytes before the newline; more fails with
// ErrMessageTooLong.
base::Result<std::string> readLine(const base::Context& ctx, int fd, size_t limit, base::Clock::time_point deadline);

// "message too long".
const base::Error& ErrMessageTooLong();

}  // namespace velmor::sessionwatch
