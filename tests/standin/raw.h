// A loopback server that answers every connection with scripted raw bytes:
// for answers that no well-behaved server library writes (odd header
// lines, broken status lines), and for seeing exactly what reached the
// wire.
//
//   auto raw = standin::RawServer::Start().value();
//   raw->Script({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
//   ... send to raw->Origin() + "/x" ...
//   EXPECT_EQ(raw->Requests().size(), 1u);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velmor::standin {

class RawServer {
 public:
  static base::Result<std::unique_ptr<RawServer>> Start();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Origin() const;

  // The answers for the next connections, one each, in order; the last
  // one is repeated once the others are used up. Every connection is
  // closed after its answer.
  void Script(std::vector<std::string> answers);

  // Each request as received: head and, when it has a Content-Length,
  // body; a chunked body as far as its terminating chunk.
  std::vector<std::string> Requests() const;

 private:
  RawServer() = default;
  void serve();
  void answer(int conn);

  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
};

}  // namespace velmor::standin
