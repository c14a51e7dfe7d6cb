// The watcher's side of the control socket: the socket file, the peer
// check, and the accept loop with one handler per connection.
//
// The socket sits in /tmp, so it is made with care and without any name
// another user could take first: it is bound 0600 from its creation under
// a random name beside its place, listens, and only then is moved to its
// place, never replacing what is there. What is found at the place is left
// alone unless it is a socket of ours that nobody serves (a killed
// watcher's); that one is swapped out, never removed by name, so two
// starters never remove each other's socket. Closing removes the file
// only while it is still ours.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "sessionwatch/control.h"

namespace velmor::sessionwatch {

// "/tmp/velmor-<real uid>-<first 32 characters of key>.sock".
std::string endpoint(std::string_view key);

// True only for a Unix-domain connection whose peer runs under this
// process's real user id.
bool ownPeer(int fd);

// A listening control socket.
class Listener {
 public:
  // Listens on endpoint(key). A live socket at the path fails with text
  // containing "address already in use"; anything else found there that
  // is not a dead socket of ours fails and is left in place.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view key);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  // Readable once Close has run.
  int ClosedFd() const { return closedEvent_.get(); }

  // Stops accepting (a waiting accept ends) and removes the socket file
  // while it is still ours. Any thread, any number of times.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  Listener(base::UniqueFd fd, base::UniqueFd closedEvent, std::string path, dev_t dev, ino_t ino);

  base::UniqueFd fd_;
  base::UniqueFd closedEvent_;  // eventfd
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
};

// The bounds a server keeps to.
struct ServerLimits {
  // Connections served at once; above it a new one is closed at once.
  size_t maxConnections = 64;
  // Reading the request.
  std::chrono::nanoseconds readDeadline = std::chrono::seconds(2);
  size_t maxRequestBytes = 262144;
  // Writing one reply to a client that does not read.
  std::chrono::nanoseconds writeDeadline = std::chrono::seconds(10);
};

// What "status" answers without asking the loop.
struct StatusFields {
  std::string API;
  std::string Directory;
};

// The accept loop and its connection handlers.
class ControlServer {
 public:
  // Starts accepting on listener. ctx is the watcher's: when it ends the
  // listener is closed, handlers stop waiting and close their connections
  // without a reply. Accepted requests that need the loop are handed to
  // controls.
  static base::Result<std::unique_ptr<ControlServer>> Start(const base::Context& ctx,
                                                            std::shared_ptr<Listener> listener, std::string key,
                                                            StatusFields status, std::shared_ptr<ControlQueue> controls,
                                                            ServerLimits limits = {});
  // Closes the listener, ends the handlers and joins every thread.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  struct State;

 private:
  explicit ControlServer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmor::sessionwatch
