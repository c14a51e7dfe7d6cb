/*
 * Runs one request and reply exchange per connection with a watcher, found through a socket path
 * derived from its key. Call does the whole exchange in a fixed order: connect, check the peer's
 * user, send, read, decode. Available wraps it in a short readiness probe, and the remaining
 * functions fill in the fields of one operation each and pass through send to Call. The functions
 * share no connection or other changing state, so each call stands alone.
 */
#include "sessionwatch/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/socket_io.h"

namespace velmor::sessionwatch {

// Built on first use and then shared, so each return refers to the same error object.
const base::Error& ErrForeignWatcher() {
  static const base::Error e = base::Error::Sentinel("watcher belongs to a different operating-system user");
  return e;
}

namespace control_client_cpp {

// Connects to the socket at path before deadline.
base::Result<base::UniqueFd> dial(const base::Context& ctx, const std::string& path,
                                  base::Clock::time_point deadline) {
  auto addr = unixAddress(path);
  if (!addr) return base::Fail(addr.error());
  // Non-blocking, so that connect cannot hold the caller past the deadline.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("socket", errno));
  // Owns the descriptor from here on, so each return below that does not hand conn out closes it.
  base::UniqueFd conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return conn;
  if (errno != EAGAIN && errno != EINPROGRESS) return base::Fail(base::Error::Errno("dial unix", path, errno));
  // A full backlog: wait for room.
  if (auto s = waitSocket(ctx, fd, POLLOUT, deadline); !s) return base::Wrapped(s.error(), "dial unix " + path);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return base::Fail(base::Error::Errno("dial unix", path, err));
  return conn;
}

}  // namespace control_client_cpp

base::Status Call(const base::Context& ctx, std::string_view key, Request request, Response& response) {
  // Cleared before the first check, so a call that fails early leaves an empty response rather
  // than one from an earlier exchange.
  response = Response{};
  if (!validControlKey(key)) return base::Fail("control key must be 64 lower-case hexadecimal characters");
  // One absolute time point bounds dialling, sending and reading together. Without a context
  // deadline, a dial that takes 5 of the 45 seconds leaves 40 for the rest.
  const base::Clock::time_point deadline = ctx.Deadline().value_or(base::Clock::now() + kCallTimeout);
  // The path holds only the first 32 characters of the key; the server compares all 64 from the
  // request.
  const std::string path = endpoint(key);
  auto conn = control_client_cpp::dial(ctx, path, deadline);
  if (!conn) return base::Fail(conn.error());
  // Must come before the send, since the request carries the key and would hand it to another
  // user's process.
  if (!ownPeer(conn->get())) return base::Fail(ErrForeignWatcher());
  request.Key = std::string(key);
  if (auto s = sendAll(ctx, conn->get(), EncodeLine(request), deadline); !s) {
    return base::Wrapped(s.error(), "send control request");
  }
  auto reply = readJSONValue(ctx, conn->get(), kMaxReplyBytes, deadline);
  if (!reply) return base::Wrapped(reply.error(), "read control reply");
  // The server gives no reason when it drops a connection: a wrong key, an unknown operation or
  // too many open connections all end without a reply.
  if (reply->empty()) return base::Fail("read control reply: watcher closed the connection without a reply");
  if (auto s = DecodeResponse(*reply, response); !s) return base::Wrapped(s.error(), "read control reply");
  // Rejections by the server arrive here, for example "directory is required" for an add with an
  // empty directory.
  if (!response.Error.empty()) return base::Fail(response.Error);
  return base::Ok();
}

std::pair<bool, Response> Available(const base::Context& ctx, std::string_view key) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(300));
  Response r;
  // The server answers status in its connection handler without passing it to the loop, so a busy
  // loop does not make this probe fail.
  auto s = Call(limited, key, Request{.Operation = std::string(operation::kStatus)}, r);
  cancel();
  // Worked out before r is moved into the pair. A failed call gives false, whatever r holds.
  const bool ready = s && r.Ready;
  return {ready, std::move(r)};
}

namespace control_client_cpp {
base::Status send(const base::Context& ctx, std::string_view key, Request r, Response& response) {
  return Call(ctx, key, std::move(r), response);
}
}  // namespace control_client_cpp

base::Status AddDirectory(const base::Context& ctx, std::string_view key, std::string directory, Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Operation = std::string(operation::kAdd), .Directory = std::move(directory)}, response);
}

// An empty list is not caught here; the server rejects it and the call fails with its text.
base::Status SubmitFeedback(const base::Context& ctx, std::string_view key, std::vector<Feedback> feedback,
                            Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Operation = std::string(operation::kFeedback), .FindingFeedback = std::move(feedback)},
      response);
}

// The server requires a non-empty ID and a revision above zero, so revision 0 comes back as an
// error.
base::Status AcknowledgeNotice(const base::Context& ctx, std::string_view key, std::string noticeID, int64_t revision,
                               Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.Operation = std::string(operation::kNoticeAck),
                                          .NoticeID = std::move(noticeID),
                                          .NoticeRevision = revision},
                                  response);
}

// Sends the same fields as AcknowledgeNotice under another operation, which sets noticeFromReply
// on the loop's control.
base::Status RecordNoticeInReply(const base::Context& ctx, std::string_view key, std::string noticeID,
                                 int64_t revision, Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.Operation = std::string(operation::kNoticeReply),
                                          .NoticeID = std::move(noticeID),
                                          .NoticeRevision = revision},
                                  response);
}

// Hypotheses is set even when the answer holds nothing, so the server's check for a missing answer
// passes.
base::Status SubmitHypotheses(const base::Context& ctx, std::string_view key, HypothesisResponse answer,
                              Response& response) {
  return control_client_cpp::send(
      ctx, key, Request{.Hypotheses = std::move(answer), .Operation = std::string(operation::kHypotheses)}, response);
}

// An empty assessmentID gets no error text: the server closes the connection without a reply.
base::Status RecordAssessmentDenial(const base::Context& ctx, std::string_view key, std::string assessmentID,
                                    std::string denial, Response& response) {
  return control_client_cpp::send(ctx, key,
                                  Request{.AssessmentID = std::move(assessmentID),
                                          .AssessmentDenial = std::move(denial),
                                          .Operation = std::string(operation::kAssessmentDenied)},
                                  response);
}

}  // namespace velmor::sessionwatch
