// A control server over a real socket with the watcher's loop played by a
// thread of the test: it takes each control from the queue and gives it to
// the test's function, which may answer it, keep it or drop it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/poller.h"
#include "sessionwatch/control.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/records.h"
#include "sessionwatch/socket_io.h"

namespace velmor::sessionwatch::control_server_fixture {

// A key no other test process on the machine uses.
inline std::string FreshKey() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return Key(fmt::format("{}-{}-{}", ::getpid(), counter.fetch_add(1), rd()));
}

struct LoopPlayer {
  std::function<void(std::shared_ptr<Control>)> onControl = [](std::shared_ptr<Control> c) {
    Response r;
    r.Ready = true;
    c->PutReply(std::move(r));
  };
  std::atomic<int> taken{0};
};

class ServedSocket {
 public:
  // status is what the server answers to "status" by itself.
  explicit ServedSocket(ServerLimits limits = {}, std::string key = FreshKey(),
                        StatusFields status = {.API = "http://127.0.0.1:1", .Directory = "/work/dir"})
      : key_(std::move(key)) {
    auto l = Listener::Listen(key_);
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener_ = std::move(*l);
    auto q = ControlQueue::New();
    EXPECT_TRUE(q);
    queue_ = std::move(*q);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto s = ControlServer::Start(ctx_, listener_, key_, std::move(status), queue_, limits);
    EXPECT_TRUE(s);
    if (s) server_ = std::move(*s);
    loop_ = std::thread([this] { playLoop(); });
  }
  ~ServedSocket() {
    cancel_();
    if (loop_.joinable()) loop_.join();
    server_.reset();
  }

  const std::string& key() const { return key_; }
  const std::string& path() const { return listener_->Path(); }
  Listener& listener() { return *listener_; }
  LoopPlayer& loop() { return player_; }

 private:
  void playLoop() {
    while (!ctx_.Done()) {
      if (!base::WaitReadable(ctx_, queue_->Fd())) return;
      if (auto c = queue_->TryTake()) {
        player_.taken.fetch_add(1);
        player_.onControl(std::move(c));
      }
    }
  }

  std::string key_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<ControlQueue> queue_;
  base::Context ctx_ = base::Context::Background();
  base::Context::CancelFunc cancel_ = [] {};
  std::unique_ptr<ControlServer> server_;
  LoopPlayer player_;
  std::thread loop_;
};

// Available, asked again while its own 300 ms limit passes on a loaded
// machine: a server that does not answer "status" still fails every try.
inline std::pair<bool, Response> AvailableSoon(const std::string& key) {
  std::pair<bool, Response> got;
  for (int i = 0; i < 10; ++i) {
    got = Available(base::Context::Background(), key);
    if (got.first) break;
  }
  return got;
}

// A connection made without the client's checks.
inline base::UniqueFd RawConnect(const std::string& path) {
  auto addr = unixAddress(path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!addr || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Puts a socket at path that nobody serves, as a SIGKILLed watcher leaves
// its own; false when it cannot.
inline bool LeaveDeadSocket(const std::string& path) {
  auto addr = unixAddress(path);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return addr && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

// Everything the server sends until it closes, or "<open>" when it is
// still open after wait.
inline std::string ReadToClose(int fd, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return "<open>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace velmor::sessionwatch::control_server_fixture
