#include "sessionwatch/control_socket.h"

#include <unistd.h>

#include <fmt/format.h>

namespace velmor::sessionwatch {

std::string endpoint(std::string_view key) {
  return fmt::format("/tmp/velmor-{}-{}.sock", ::getuid(), key.substr(0, 32));
}

bool ownPeer(int) { return false; }

Listener::Listener(base::UniqueFd fd, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
Listener::~Listener() { Close(); }
void Listener::Close() { closed_.store(true); }
base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view) { return base::Fail("not yet"); }

struct ControlServer::State {};
base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const base::Context&, std::shared_ptr<Listener>,
                                                                  std::string, StatusFields,
                                                                  std::shared_ptr<ControlQueue>, ServerLimits) {
  return base::Fail("not yet");
}
ControlServer::~ControlServer() = default;

}  // namespace velmor::sessionwatch
