/*
 * Runs a real docker-registry on the loopback address for a test and speaks plain HTTP/1.1 to it
 * over raw sockets. Start writes the configuration and credentials into a temporary directory,
 * launches the child, takes the port from its log and polls until the registry answers. Two
 * threads copy the child's output streams into one log; mu_ guards that log and the count of open
 * streams, which waitForLog uses to notice that no more can come. Stop ends the child before it
 * joins the threads, because they finish when their pipes close.
 */
#include "support/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/crypto.h"

namespace velmor::testing {

namespace registry_support {

constexpr size_t kLogKeep = 4u << 20;

// Makes a YAML double-quoted scalar, in which a quote or a backslash needs a backslash before it.
// Other characters pass unchanged, so the input should hold no line breaks.
std::string yamlQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool writeWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  // Closing flushes the buffer, so the stream state returned below covers the last bytes too.
  out.close();
  ::chmod(path.c_str(), 0600);
  return static_cast<bool>(out);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The chunked transfer coding undone; false for a malformed body.
bool unchunk(std::string_view in, std::string* out) {
  out->clear();
  while (true) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t n = 0;
    std::string_view sizeText = in.substr(0, eol);
    // A chunk size may be followed by extensions after a semicolon; only the digits before it
    // count.
    size_t semi = sizeText.find(';');
    if (semi != std::string_view::npos) sizeText = sizeText.substr(0, semi);
    if (sizeText.empty()) return false;
    for (char c : sizeText) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      // Checked before the multiplication, so n * 16 cannot wrap, and the digit then fills the
      // four low bits left at zero. "1a" gives 1, then 1 * 16 + 10 = 26.
      if (d < 0 || n > (SIZE_MAX >> 4)) return false;
      n = n * 16 + static_cast<size_t>(d);
    }
    in.remove_prefix(eol + 2);
    // The chunk of size 0 ends the body, and any trailers after it are ignored. A body cut off
    // before that chunk runs out of line ends or data and returns false.
    if (n == 0) return true;
    if (in.size() < n + 2) return false;
    out->append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

// Tells only that a connection can be made; nothing is sent over it.
bool accepts(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace registry_support

std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = rest.find(':');
    // On the last entry colon is npos and substr takes all that is left. An empty entry means the
    // current directory, as in a shell: "/a::/b" searches /a, "." and /b.
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    struct stat st{};
    // The file type is checked too, because a directory can also pass the X_OK test.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

bool RegistryRequired() {
  const char* v = std::getenv("VELMOR_REQUIRE_REGISTRY");
  return v != nullptr && std::string_view(v) == "1";
}

base::Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::Errno("socket", "", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::Errno("bind", "127.0.0.1:0", e));
  }
  ::close(fd);
  // The socket is closed by now, so another process may take the port before the caller binds it.
  // Start retries for that reason.
  return static_cast<int>(ntohs(addr.sin_port));
}

std::string RawAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    // The first match wins. A header that is absent and one with an empty value both give an empty
    // string.
    if (registry_support::iequals(k, name)) return v;
  }
  return "";
}

base::Result<RawAnswer> LoopbackRequest(int port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::Errno("socket", "", errno));
  // The limit holds for each single send or recv, not for the whole exchange; when it passes, the
  // call fails and the request returns an error.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::Errno("connect", fmt::format("127.0.0.1:{}", port), errno));
  }
  // With "Connection: close" the end of the stream marks the end of the answer, so the receive
  // loop below needs no Content-Length.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // Methods that normally carry a body state a length of 0 when it is empty, so the server need
  // not guess whether one follows.
  if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") {
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req.append(body);
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the peer into an EPIPE error, where SIGPIPE would kill the test process.
    ssize_t n = ::send(fd.get(), req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("send", "", errno));
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("recv", "", errno));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  size_t headEnd = raw.find("\r\n\r\n");
  // "HTTP/1.1 " is 9 characters long and the status code takes the next 3, so 12 is the least that
  // the substr below needs.
  if (headEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12) {
    return base::Failf("malformed answer from 127.0.0.1:{}: {:?}", port, raw.substr(0, 200));
  }
  RawAnswer ans;
  ans.Status = std::atoi(raw.substr(9, 3).c_str());
  std::string_view head(raw.data(), headEnd);
  size_t statusEnd = head.find("\r\n");
  // Drops the status line. The head ends before the blank line, so its last header has no line
  // end, and the loop stops there on npos.
  head.remove_prefix(statusEnd == std::string_view::npos ? head.size() : statusEnd + 2);
  bool chunked = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      ans.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      if (registry_support::iequals(line.substr(0, colon), "Transfer-Encoding") && v == "chunked") chunked = true;
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  std::string_view rest(raw.data() + headEnd + 4, raw.size() - headEnd - 4);
  if (chunked) {
    if (!registry_support::unchunk(rest, &ans.Body)) return base::Failf("malformed chunked body from 127.0.0.1:{}", port);
  } else {
    ans.Body.assign(rest);
  }
  return ans;
}

// ---- RealRegistry ----

std::string RealRegistry::Host() const { return fmt::format("127.0.0.1:{}", port_); }
std::string RealRegistry::URL() const { return (cfg_.CertFile.empty() ? "http://" : "https://") + Host(); }

std::string RealRegistry::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void RealRegistry::drain(base::UniqueFd fd) {
  char buf[8192];
  while (true) {
    // Reads without the lock, so that Log() and waitForLog are not held up while the registry is
    // silent.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu_);
    if (n <= 0) {
      // End of file and a read error both count as the end of this stream.
      open_streams_--;
      return;
    }
    log_.append(buf, static_cast<size_t>(n));
    // Cuts to half the limit so that not every later read has to erase again: once past 4 MiB, the
    // newest 2 MiB stay.
    if (log_.size() > registry_support::kLogKeep) log_.erase(0, log_.size() - registry_support::kLogKeep / 2);
  }
}

// Waits (a bounded number of short polls) until the log holds needle or
// both log streams ended; gives the line that holds it.
bool RealRegistry::waitForLog(std::string_view needle, std::string* line) {
  // 600 polls with 20 ms between them make about 12 seconds.
  for (int i = 0; i < 600; i++) {
    {
      std::lock_guard lk(mu_);
      size_t at = log_.find(needle);
      if (at != std::string::npos) {
        size_t end = log_.find('\n', at);
        // A line still being written could end in the middle of the port number, so it counts only
        // once its newline is there or no stream can add to it.
        if (end != std::string::npos || open_streams_ == 0) {
          size_t start = log_.rfind('\n', at);
          start = start == std::string::npos ? 0 : start + 1;
          *line = log_.substr(start, end == std::string::npos ? std::string::npos : end - start);
          return true;
        }
      }
      // Tested after the search and under the same lock, so the last output is looked at before
      // giving up.
      if (open_streams_ == 0) return false;
    }
    ::usleep(20 * 1000);
  }
  return false;
}

base::Status RealRegistry::launch(const base::Context& ctx, const std::string& bin, const std::string& addr) {
  std::string conf = "version: 0.1\n"
                     "log:\n"
                     "  level: info\n"
                     "  formatter: text\n"
                     "storage:\n"
                     "  filesystem:\n"
                     "    rootdirectory: " + registry_support::yamlQuoted(storage_) + "\n"
                     "  delete:\n"
                     "    enabled: true\n"
                     "  maintenance:\n"
                     "    uploadpurging:\n"
                     "      enabled: false\n"
                     "http:\n"
                     "  addr: " + registry_support::yamlQuoted(addr) + "\n"
                     "  secret: " + registry_support::yamlQuoted(base::HexEncode(base::RandomBytes(16).value_or("0"))) + "\n";
  // This and the tls block continue the http section by their indentation, so they have to be
  // added before auth opens a new top-level section.
  if (cfg_.RelativeURLs) conf += "  relativeurls: true\n";
  if (!cfg_.CertFile.empty()) {
    conf += "  tls:\n    certificate: " + registry_support::yamlQuoted(cfg_.CertFile) +
            "\n    key: " + registry_support::yamlQuoted(cfg_.KeyFile) + "\n";
  }
  if (cfg_.Auth == RegistryAuth::kHtpasswd) {
    conf += "auth:\n  htpasswd:\n    realm: velmor-test\n    path: " +
            registry_support::yamlQuoted(dir_->path() + "/htpasswd") + "\n";
  } else if (cfg_.Auth == RegistryAuth::kToken) {
    conf += "auth:\n  token:\n"
            "    realm: " + registry_support::yamlQuoted(cfg_.Realm) + "\n"
            "    service: " + registry_support::yamlQuoted(addr) + "\n"
            "    issuer: " + registry_support::yamlQuoted(cfg_.Issuer) + "\n"
            "    rootcertbundle: " + registry_support::yamlQuoted(dir_->path() + "/token-roots.pem") + "\n";
  }
  if (!registry_support::writeWhole(config_, conf)) return base::Failf("write {}", config_);

  base::ChildOptions opts;
  opts.argv = {bin, "serve", config_};
  // A test process that dies without running its destructors (a crash, a
  // ctest time-out, a debugger) must not leave the registry running: it
  // gets a death signal tied to us.
  if (std::string setpriv = FindProgram("setpriv"); !setpriv.empty()) {
    // The "--" ends setpriv's own options, and setpriv then replaces itself with the registry, so
    // signals to the child reach the registry. Without setpriv installed the registry is started
    // directly.
    opts.argv.insert(opts.argv.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
  }
  // Nothing of ours: the registry reads REGISTRY_* variables over its file.
  opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_->path()};
  opts.dir = dir_->path();
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  VELMOR_ASSIGN(auto child, base::Child::Start(ctx, opts));
  child_ = std::move(child);
  {
    std::lock_guard lk(mu_);
    log_.clear();
    // Set before the threads start, since each takes one off when its stream ends, and waitForLog
    // reads 0 as nothing more to come.
    open_streams_ = 2;
  }
  // Each thread owns its descriptor and uses this object through the captured pointer, so the
  // object must stay in place until Stop has joined both.
  drains_.emplace_back([this, fd = child_.Take(base::Stream::kStdout)]() mutable { drain(std::move(fd)); });
  drains_.emplace_back([this, fd = child_.Take(base::Stream::kStderr)]() mutable { drain(std::move(fd)); });
  return base::Ok();
}

base::Result<std::unique_ptr<RealRegistry>> RealRegistry::Start(const base::Context& ctx, RegistryConfig cfg) {
  std::string bin = FindProgram("docker-registry");
  if (bin.empty()) return base::Fail("docker-registry is not installed");
  // From here on an early return destroys reg, whose destructor stops a child already launched and
  // joins its threads.
  std::unique_ptr<RealRegistry> reg(new RealRegistry());
  reg->cfg_ = std::move(cfg);
  reg->dir_ = std::make_unique<TempDir>();
  reg->storage_ = reg->dir_->path() + "/storage";
  reg->config_ = reg->dir_->path() + "/config.yml";
  ::mkdir(reg->storage_.c_str(), 0700);

  if (reg->cfg_.Auth == RegistryAuth::kHtpasswd) {
    std::string htpasswd = FindProgram("htpasswd");
    if (htpasswd.empty()) return base::Fail("htpasswd is not installed");
    std::string lines;
    for (const auto& u : reg->cfg_.Users) {
      base::Command c;
      // -B asks for bcrypt, the only hash the registry accepts, -b takes the password from the
      // command line, and -n prints the entry where it would otherwise write a file.
      c.argv = {htpasswd, "-Bbn", u.Name, u.Password};
      c.env = {"PATH=/usr/bin:/bin"};
      c.stdout_limit = 4096;
      VELMOR_ASSIGN(auto out, base::Run(ctx, c));
      std::string entry = out.stdout_data;
      while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
      lines += entry + "\n";
    }
    if (!registry_support::writeWhole(reg->dir_->path() + "/htpasswd", lines)) return base::Fail("write htpasswd");
  } else if (reg->cfg_.Auth == RegistryAuth::kToken) {
    if (!registry_support::writeWhole(reg->dir_->path() + "/token-roots.pem", reg->cfg_.RootCertBundle)) {
      return base::Fail("write token roots");
    }
  }

  // In token mode the configuration names the registry's own address as
  // its service, so the port is picked before the start and a bind lost to
  // another process is tried again with a new one.
  const bool fixedPort = reg->cfg_.Auth == RegistryAuth::kToken;
  std::string lastLog;
  for (int attempt = 0; attempt < 5; attempt++) {
    // Port 0 lets the registry's own bind choose, so outside token mode no other process can win
    // the port in between.
    std::string addr = "127.0.0.1:0";
    if (fixedPort) {
      VELMOR_ASSIGN(auto port, FreeLoopbackPort());
      addr = fmt::format("127.0.0.1:{}", port);
    }
    VELMOR_TRY(reg->launch(ctx, bin, addr));
    std::string line;
    if (reg->waitForLog("listening on 127.0.0.1:", &line)) {
      size_t at = line.find("listening on 127.0.0.1:") + std::string_view("listening on 127.0.0.1:").size();
      int port = 0;
      while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) port = port * 10 + (line[at++] - '0');
      reg->port_ = port;
      break;
    }
    // Copied now because the next launch clears the log.
    lastLog = reg->Log();
    reg->Stop();
    // Only a lost bind in token mode is worth another try; any other failure would repeat, so it
    // is reported with the log.
    if (!fixedPort || lastLog.find("address already in use") == std::string::npos) {
      return base::Failf("docker-registry did not start: {}", lastLog);
    }
  }
  // Reached with port 0 when all five attempts lost their port.
  if (reg->port_ == 0) return base::Failf("docker-registry did not start: {}", lastLog);

  // The log line comes just before the listener serves; /v2/ answers 200
  // anonymously and 401 with authentication. A TLS listener is ready once
  // it takes connections (its answer to plain HTTP is a bare 400).
  const bool tls = !reg->cfg_.CertFile.empty();
  for (int i = 0; i < 500; i++) {
    auto ans = LoopbackRequest(reg->port_, "GET", "/v2/");
    if (ans && (ans->Status == 200 || ans->Status == 401)) return reg;
    if (tls && registry_support::accepts(reg->port_)) return reg;
    // A registry that has exited will not answer any more, so the wait of about 10 seconds is cut
    // short.
    if (reg->child_.Exited()) break;
    ::usleep(20 * 1000);
  }
  return base::Failf("docker-registry on port {} does not answer /v2/: {}", reg->port_, reg->Log());
}

// Start calls this between attempts and the destructor calls it again; the cleared thread list
// leaves nothing to join twice.
void RealRegistry::Stop() {
  if (child_.Running()) {
    (void)child_.Signal(SIGTERM);  // gone already: Wait reaps it all the same
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    // On the deadline Wait kills the group; how it ended does not matter.
    (void)child_.Wait(ctx);
    cancel();
  }
  // Joined only after the child has ended: a drain thread sits in read until the write end of its
  // pipe closes, so joining earlier would block.
  for (auto& t : drains_) t.join();
  drains_.clear();
}

RealRegistry::~RealRegistry() { Stop(); }

}  // namespace velmor::testing
