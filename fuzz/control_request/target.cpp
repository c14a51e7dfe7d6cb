// A request on the session watcher's control socket as the server reads
// it: one JSON value from a real socket within the server's bound, where
// the value ends found alike whole and byte by byte, decoded, and
// turned into the control the loop is handed. The same bytes are read as
// a reply too, as a client reads one. Whatever decodes must encode to a
// line that decodes to the same value, and so encode again byte for byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/process.h"
#include "sessionwatch/control.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/protocol.h"
#include "sessionwatch/socket_io.h"

using namespace velmor;

namespace {

// The value a peer that sent bytes and closed its end leaves the server.
base::Result<std::string> valueFrom(std::string_view bytes, std::size_t limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // Large enough for any input the fuzzer makes: the write never waits.
  const int buffer = 1 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;  // the rest is past what the server reads anyway
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  auto value = sessionwatch::readJSONValue(base::Context::Background(), fds[1], limit,
                                          base::Clock::now() + std::chrono::seconds(2));
  ::close(fds[1]);
  return value;
}

// Fed whole or a byte at a time, the scan ends a value at the same place.
void sameEndInPieces(std::string_view bytes) {
  sessionwatch::jsonValueEnd whole;
  const std::optional<std::size_t> end = whole.feed(bytes);
  sessionwatch::jsonValueEnd split;
  std::optional<std::size_t> splitEnd;
  for (std::size_t i = 0; i < bytes.size() && !splitEnd; ++i) splitEnd = split.feed(bytes.substr(i, 1));
  if (end != splitEnd || (end && *end > bytes.size())) std::abort();
}

template <class T, class DecodeFn>
void roundTrip(std::string_view text, DecodeFn decode) {
  T first;
  if (!decode(text, first)) return;
  const std::string once = sessionwatch::EncodeLine(first);
  if (once.empty() || once.back() != '\n' || once.find('\n') != once.size() - 1) std::abort();
  T second;
  if (!decode(once, second)) std::abort();
  if (sessionwatch::EncodeLine(second) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const sessionwatch::ServerLimits limits;
  sameEndInPieces(bytes.substr(0, limits.maxRequestBytes));
  auto line = valueFrom(bytes, limits.maxRequestBytes);
  if (!line) return 0;
  sessionwatch::Request req;
  if (sessionwatch::DecodeRequest(*line, req)) {
    (void)sessionwatch::validControlKey(req.Key);
    if (sessionwatch::knownOperation(req.Operation)) (void)sessionwatch::Control::FromRequest(req);
  }
  roundTrip<sessionwatch::Request>(*line, [](std::string_view t, sessionwatch::Request& r) {
    return static_cast<bool>(sessionwatch::DecodeRequest(t, r));
  });
  roundTrip<sessionwatch::Response>(*line, [](std::string_view t, sessionwatch::Response& r) {
    return static_cast<bool>(sessionwatch::DecodeResponse(t, r));
  });
  return 0;
}
