// The processes of the control socket's tests (control_socket_process_test.cpp):
// a watcher that serves a key until its standard input closes, and a client
// that reports how the watcher treated its request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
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

// The next line on standard input; "" at its end.
std::string ReadCommand() {
  std::string line;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

// One watcher's socket, served with a ready reply to every control.
struct Served {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<ControlQueue> controls;
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel = [] {};
  std::unique_ptr<ControlServer> server;
  std::thread loop;

  ~Served() {
    cancel();
    if (loop.joinable()) loop.join();
    server.reset();
    if (listener) listener->Close();
  }

  // "serving", or "error: <text>".
  std::string Start(const std::string& key, const std::string& mode) {
    auto l = Listener::Listen(key);
    if (!l) return "error: " + l.error().message();
    listener = std::move(*l);
    if (!mode.empty() && ::chmod(listener->Path().c_str(), std::stoi(mode, nullptr, 8)) != 0) return "error: chmod";
    auto q = ControlQueue::New();
    if (!q) return "error: " + q.error().message();
    controls = std::move(*q);
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    auto s = ControlServer::Start(ctx, listener, key, {.API = "api", .Directory = "dir"}, controls);
    if (!s) return "error: " + s.error().message();
    server = std::move(*s);
    loop = std::thread([this, ctx = ctx] {
      while (base::WaitReadable(ctx, controls->Fd())) {
        if (auto c = controls->TryTake()) c->PutReply(Response{.Ready = true});
      }
    });
    return "serving";
  }
};

// args: optionally the mode to give each socket. Reads commands until its
// input ends: "listen <key>" starts serving key (ending what it served
// before) and says "serving" or "error: <text>"; "close" ends serving and
// says "closed".
int WatcherBody(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  std::unique_ptr<Served> served;
  for (std::string cmd = ReadCommand(); !cmd.empty(); cmd = ReadCommand()) {
    served.reset();
    if (cmd.starts_with("listen ")) {
      served = std::make_unique<Served>();
      Say(served->Start(cmd.substr(7), mode));
    } else {
      Say("closed");
    }
  }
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
