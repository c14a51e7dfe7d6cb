// The HTTP/1.1 wire of the loopback callback server: one request head read
// from a connection's bytes as they arrive, within bounds a hostile local
// process cannot stretch, and the answer written back. No body is ever
// read and no connection is kept alive, so this is all the protocol the
// callbacks need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "application/callback_server.h"

namespace velmor::application::dependencies {

// The longest line of a request head, its line feed included: a longer
// request line is answered 414, a longer header line 400.
inline constexpr size_t kCallbackMaxLine = 8192;
// The longest request head (request line, header lines, the empty line);
// past it the request is answered 400.
inline constexpr size_t kCallbackMaxHead = 64 * 1024;

// Sent before the answer when the request asks for it ("Expect:
// 100-continue"), as clients that hold a body back wait for it.
inline constexpr std::string_view kCallbackContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class CallbackHeadReader {
 public:
  enum class State {
    kMore,     // the head is incomplete
    kRequest,  // Request() is complete
    kReject,   // answer RejectStatus() without asking the handler
    kDrop,     // close without an answer
  };

  // Takes the next bytes of the connection. Once the state is no longer
  // kMore, further bytes change nothing.
  State Feed(std::string_view bytes);
  // The connection ended (eof) or its deadline passed before the head was
  // complete: what becomes of it.
  State End(bool eof);

  State state() const { return state_; }
  int RejectStatus() const { return reject_; }
  const CallbackRequest& Request() const { return req_; }
  bool ExpectsContinue() const { return continue_; }

 private:
  State reject(int status);
  bool requestLine(std::string_view line);
  void headerLine(std::string_view line);

  State state_ = State::kMore;
  std::string buf_;
  size_t line_ = 0;  // where the line being read starts in buf_
  bool haveRequestLine_ = false;
  bool haveHost_ = false;
  bool haveExpect_ = false;
  bool continue_ = false;
  int reject_ = 0;
  CallbackRequest req_;
};

// The bytes of an answer: status line, headers sorted by name in any
// letter case (those with CR or LF dropped), "Connection: close", the
// length, and the body unless the request was HEAD.
std::string CallbackAnswerBytes(const CallbackResponse& res, bool head);
// The server's own answer to a request it refuses: no body.
std::string CallbackRejectionBytes(int status);

}  // namespace velmor::application::dependencies
