// The processes of the control socket's tests (control_socket_process_test.cpp):
// a watcher that serves a key until its standard input closes, and a client
// that reports how the watcher treated its request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/poller.h"
#include "sessionwatch/control.h"
#include "sessionwatch/control_server_fixture.h"
#include "sessionwatch/control_socket.h"
#include "support/child_body.h"

namespace velmor::sessionwatch {
namespace control_socket_test_child {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Waits for one line on standard input (the test's go), or its end.
void AwaitInput() {
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

// args: key, then optionally the mode to give the socket. Listens after
// the test's go; says "serving" or "error: <text>"; serves every control
// with a ready reply until standard input ends.
int WatcherBody(const std::vector<std::string>& args) {
  AwaitInput();
  auto listener = Listener::Listen(args.at(0));
  if (!listener) {
    Say("error: " + listener.error().message());
    return 0;
  }
  std::shared_ptr<Listener> shared = std::move(*listener);
  if (args.size() > 1 && ::chmod(shared->Path().c_str(), std::stoi(args[1], nullptr, 8)) != 0) return 2;
  auto queue = ControlQueue::New();
  if (!queue) return 2;
  std::shared_ptr<ControlQueue> controls = std::move(*queue);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto server = ControlServer::Start(ctx, shared, args.at(0), {.API = "api", .Directory = "dir"}, controls);
  if (!server) return 2;
  std::thread loop([&, ctx = ctx] {
    while (base::WaitReadable(ctx, controls->Fd())) {
      if (auto c = controls->TryTake()) c->PutReply(Response{.Ready = true});
    }
  });
  Say("serving");
  AwaitInput();
  cancel();
  loop.join();
  server->reset();
  return 0;
}
const bool kWatcherBody = velmor::testing::RegisterChildBody("control-watcher", &WatcherBody);

// args: socket path, key. Sends "status" and says "reply" when bytes came
// back, "eof" when the watcher closed after reading the request, and
// "unread" when it closed without reading it.
int RawStatusBody(const std::vector<std::string>& args) {
  auto fd = control_server_fixture::RawConnect(args.at(0));
  if (!fd) {
    Say("connect: " + std::string(std::strerror(errno)));
    return 0;
  }
  const std::string request = EncodeLine(Request{.Key = args.at(1), .Operation = "status"});
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    Say("unread");
    return 0;
  }
  char buf[4096];
  pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 20000) != 1) {
    Say("open");
    return 0;
  }
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  Say(n > 0 ? "reply" : n == 0 ? "eof" : errno == ECONNRESET ? "unread" : std::string("recv: ") + std::strerror(errno));
  return 0;
}
const bool kRawStatusBody = velmor::testing::RegisterChildBody("control-raw-status", &RawStatusBody);

}  // namespace control_socket_test_child
}  // namespace velmor::sessionwatch
