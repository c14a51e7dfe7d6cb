// The network transport on libcurl. Each call drives one easy handle in a
// multi handle of its own so that it can wait on the context's cancel
// descriptor as well as on the sockets; the multi handles (with their
// connection caches) are kept in a small pool so that connections are
// reused across calls.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "http/curl_library.h"
#include "http/http.h"

namespace velmor::http {
namespace {

using std::chrono::milliseconds;

constexpr long kKeepAliveSecs = 30;
constexpr long kIdleConnSecs = 90;
constexpr long kMaxConnsPerHost = 8;
// Pooled multi handles and the cached connections of each: 4 x 8 = 32
// idle connections at most.
constexpr size_t kPooledHandles = 4;
constexpr long kCachedConnsPerHandle = 8;

// Every connection socket is made close-on-exec from the start, so that no
// child process started meanwhile by another thread inherits it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Open descriptors that a child process would inherit.
std::vector<int> inheritableDescriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec
  if (dir == nullptr) return out;
  const int self = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == self) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

// A multi handle whose descriptors are all close-on-exec. libcurl makes the
// socket pair that wakes a multi handle without the flag and offers no way
// to reach it, so the Unix sockets that appear during the init and lack
// the flag are given it.
CURLM* newMultiHandle() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const std::vector<int> before = inheritableDescriptors();
  CURLM* multi = Curl().multi_init();
  for (int fd : inheritableDescriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles() {
    if (easy) Curl().easy_cleanup(easy);
    if (multi) Curl().multi_cleanup(multi);
  }
};

// What one transfer collects.
struct Transfer {
  Response resp;
  size_t limit = 0;
  // The bound for the body of an answer that is not a success.
  size_t errorLimit = 0;
  // The next header line opens a header block: the first line, and the
  // line after the blank line that ends an interim (1xx) answer.
  bool atBlockStart = true;
  bool headersDone = false;
  bool stoppedAtLimit = false;
  // The request body being streamed, and whether it has been read to its end.
  BodyReader* reader = nullptr;
  bool uploadDone = false;
  // Where the final answer's body goes when the sink takes it.
  BodySink* sink = nullptr;
  bool toSink = false;
  // An error of a reader or sink callback: the call's error.
  base::Error callbackError;
};

// The code of a status line "HTTP/1.1 404 Not Found": exactly three
// digits after the first space, 0 when they are not there.
int statusCode(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ') return 0;
  return code;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool blockStart = t->atBlockStart;
  t->atBlockStart = false;
  // Only the first line of a block is a status line: a header line that
  // happens to start with "HTTP/" is a header like any other.
  if (blockStart && !t->headersDone && line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are dropped.
    t->resp.Headers = Header();
    t->resp.StatusCode = statusCode(line);
    return len;
  }
  if (line.empty()) {
    if (t->headersDone) return len;  // the end of the trailers
    if (t->resp.StatusCode >= 200) {
      t->headersDone = true;
      if (t->sink != nullptr) {
        auto take = t->sink->Begin(t->resp);
        if (!take) {
          t->callbackError = take.error();
          return 0;
        }
        t->toSink = *take;
        t->resp.BodyInSink = *take;
      }
    } else {
      t->atBlockStart = true;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.Headers.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

// libcurl is C: nothing may be thrown through it. A failed callback ends
// the transfer with a write error.
size_t onHeader(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return onHeaderLine(data, size, n, user);
  } catch (...) {
    return 0;
  }
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headersDone = true;
  if (t->toSink) {
    if (auto st = t->sink->Write(std::string_view(data, len)); !st) {
      t->callbackError = st.error();
      return 0;
    }
    return len;
  }
  size_t limit = t->resp.StatusCode >= 300 ? std::min(t->limit, t->errorLimit) : t->limit;
  size_t room = limit > t->resp.Body.size() ? limit - t->resp.Body.size() : 0;
  if (len > room) {
    t->resp.Body.append(data, room);
    t->resp.BodyTruncated = true;
    t->stoppedAtLimit = true;
    return 0;  // ends the transfer; what we kept is all anyone reads
  }
  t->resp.Body.append(data, len);
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) noexcept {
  try {
    return onBodyData(data, size, n, user);
  } catch (...) {
    static_cast<Transfer*>(user)->stoppedAtLimit = false;
    return 0;
  }
}

size_t onReadData(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->reader->Read(std::span<char>(buf, size * n));
  if (!got) {
    t->callbackError = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) t->uploadDone = true;
  return std::min(*got, size * n);
}

size_t onRead(char* buf, size_t size, size_t n, void* user) noexcept {
  try {
    return onReadData(buf, size, n, user);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

// Whether c may stand in a method or a header name (an HTTP token).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// A request that would put something other than itself on the wire (a
// second header, a second request) or lose part of itself at a NUL is
// refused before libcurl sees it. Values are never quoted: a header value
// is often a credential.
base::Status checkRequest(const Request& req) {
  if (!isToken(req.Method)) return base::Failf("invalid method {}", base::Quote(req.Method));
  if (req.URL.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("invalid control character in URL");
  }
  for (const auto& [name, value] : req.Headers.Entries()) {
    if (!isToken(name)) return base::Failf("invalid header field name {}", base::Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Failf("invalid header field value for {}", base::Quote(name));
    }
  }
  return base::Ok();
}

base::Error networkError(CURLcode code, long osErrno, const char* detail) {
  NetworkFailure f;
  switch (code) {
    case CURLE_GOT_NOTHING: f.kind = NetworkFailure::kEOF; break;
    case CURLE_PARTIAL_FILE: f.kind = NetworkFailure::kUnexpectedEOF; break;
    case CURLE_OPERATION_TIMEDOUT: f.kind = NetworkFailure::kTimeout; break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (osErrno == ECONNRESET) f.kind = NetworkFailure::kReset;
      else if (osErrno == EPIPE) f.kind = NetworkFailure::kBrokenPipe;
      else if (code == CURLE_RECV_ERROR) f.kind = NetworkFailure::kUnexpectedEOF;
      break;
    default: break;
  }
  std::string text = (detail != nullptr && *detail != '\0') ? detail : Curl().easy_strerror(code);
  return base::Error::WithPayload(std::move(text), f);
}

class curlTransport : public Transport {
 public:
  // libcurl takes the proxies themselves from the process's environment,
  // so their exclusions come from there too.
  explicit curlTransport(TransportOptions opts)
      : opts_(std::move(opts)), noProxy_(opts_.NoProxy ? "*" : ProxyExclusions(base::Environment::Process())) {}

  ~curlTransport() override {
    if (resolve_ != nullptr) Curl().slist_free_all(resolve_);
  }

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const override {
    if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    VELMOR_TRY(checkRequest(req));
    // libcurl is loaded by the first request, not when a client is made:
    // many commands build a client and never send anything.
    std::call_once(setup_, [this] { setUp(); });
    if (loadError_) return base::Fail(loadError_);
    if (extraCAReadFailed_) return base::Failf("read CA file {}: unusable", opts_.ExtraCAFile);
    std::unique_ptr<Handles> h = acquire();
    if (!h) return base::Fail("cannot set up the HTTP client");
    auto result = perform(ctx, *h, req);
    release(std::move(h));
    return result;
  }

 private:
  void setUp() const {
    if (auto lib = LoadCurl(); !lib) {
      loadError_ = lib.error();
      return;
    }
    for (const auto& entry : opts_.ResolveForTesting) resolve_ = Curl().slist_append(resolve_, entry.c_str());
    if (!opts_.ExtraCAFile.empty()) {
      // The extra CA is trusted beside the system's roots: both go into
      // one bundle handed to libcurl in memory.
      std::string extra = readFile(opts_.ExtraCAFile);
      if (extra.empty()) {
        extraCAReadFailed_ = true;
      } else {
        caBundle_ = readFile(defaultCAFile()) + "\n" + extra;
      }
    }
  }

  std::unique_ptr<Handles> acquire() const {
    {
      std::lock_guard lk(mu_);
      if (!pool_.empty()) {
        auto h = std::move(pool_.back());
        pool_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    h->multi = newMultiHandle();
    h->easy = Curl().easy_init();
    if (!h->multi || !h->easy) return nullptr;
    Curl().multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, kCachedConnsPerHandle);
    Curl().multi_setopt(h->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnsPerHost);
    return h;
  }

  void release(std::unique_ptr<Handles> h) const {
    std::lock_guard lk(mu_);
    if (pool_.size() < kPooledHandles) pool_.push_back(std::move(h));
  }

  static std::string readFile(const std::string& path) {
    if (path.empty()) return {};
    auto text = base::ReadFile(path);
    return text ? std::move(*text) : std::string();
  }

  // The CA bundle libcurl was built to use.
  static std::string defaultCAFile() {
    std::string path;
    if (CURL* e = Curl().easy_init()) {
      char* p = nullptr;
      if (Curl().easy_getinfo(e, CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) path = p;
      Curl().easy_cleanup(e);
    }
    return path;
  }

  base::Result<Response> perform(const base::Context& ctx, Handles& h, const Request& req) const {
    CURL* e = h.easy;
    Curl().easy_reset(e);
    Transfer t;
    t.limit = req.MaxBodyBytes;
    t.errorLimit = req.MaxErrorBodyBytes;
    t.sink = req.Sink.get();
    std::unique_ptr<BodyReader> reader;
    if (req.Source.Open) {
      VELMOR_ASSIGN(reader, req.Source.Open());
      t.reader = reader.get();
    }
    char errbuf[CURL_ERROR_SIZE] = {0};

    Curl().easy_setopt(e, CURLOPT_URL, req.URL.c_str());
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    // A cancelled call must not wait for a name lookup in progress: the
    // resolver thread is left to finish on its own.
    Curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.ConnectTimeout.count()));
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSecs);
    Curl().easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSecs);
    Curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSecs);
    Curl().easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.ExpectContinueTimeout.count()));
    Curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundle_.empty()) {
      curl_blob blob{const_cast<char*>(caBundle_.data()), caBundle_.size(), CURL_BLOB_NOCOPY};
      Curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);

    if (req.Method == "GET") {
      Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (reader) {
      // A streamed body: libcurl pulls it through the read callback, with
      // a length when the source knows it and chunked otherwise.
      Curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
      Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      Curl().easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
      Curl().easy_setopt(e, CURLOPT_READDATA, &t);
      Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                         req.Source.Length ? static_cast<curl_off_t>(*req.Source.Length) : static_cast<curl_off_t>(-1));
    } else if (req.Body) {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.Body->data());
    } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      Curl().easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    if (!opts_.DecodeContent) {
      Curl().easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
      Curl().easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    } else if (!req.Headers.Has("Accept-Encoding")) {
      Curl().easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    if (resolve_ != nullptr) Curl().easy_setopt(e, CURLOPT_RESOLVE, resolve_);

    // The request's own headers, and none that libcurl would add on its own.
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.Headers.Entries()) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers = Curl().slist_append(headers, line.c_str());
    }
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
      if (!req.Headers.Has(name)) headers = Curl().slist_append(headers, (std::string(name) + ":").c_str());
    }
    Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    struct SlistFree {
      curl_slist* l;
      ~SlistFree() { Curl().slist_free_all(l); }
    } freeHeaders{headers};

    if (Curl().multi_add_handle(h.multi, e) != CURLM_OK) return base::Fail("cannot start the HTTP transfer");
    struct Remove {
      CURLM* m;
      CURL* e;
      ~Remove() { Curl().multi_remove_handle(m, e); }
    } remove{h.multi, e};

    const int cancelFd = ctx.CancelFd();
    std::optional<base::Clock::time_point> headerDeadline;
    // The request body's length when known: sent in full once libcurl has
    // uploaded that much; a streamed body without one is sent when its
    // reader reaches the end.
    std::optional<curl_off_t> bodyLength;
    if (reader && req.Source.Length) bodyLength = static_cast<curl_off_t>(*req.Source.Length);
    if (!reader && req.Body) bodyLength = static_cast<curl_off_t>(req.Body->size());
    auto requestSent = [&] {
      curl_off_t sent = 0;
      if (bodyLength) return Curl().easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent >= *bodyLength;
      return reader ? t.uploadDone : true;
    };
    for (;;) {
      int running = 0;
      CURLMcode mc = Curl().multi_perform(h.multi, &running);
      if (mc != CURLM_OK) return base::Failf("HTTP transfer failed: {}", Curl().multi_strerror(mc));
      if (running == 0) break;
      if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);

      // The answer's headers must start within the limit once the whole
      // request, body included, has been sent.
      if (!t.headersDone) {
        curl_off_t pre = 0;
        if (!headerDeadline && Curl().easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0 &&
            requestSent()) {
          headerDeadline = base::Clock::now() + opts_.ResponseHeaderTimeout;
        }
        if (headerDeadline && base::Clock::now() >= *headerDeadline) {
          return base::Fail(base::Error::WithPayload(std::string("timeout awaiting response headers"),
                                                     NetworkFailure{NetworkFailure::kTimeout}));
        }
      }

      auto wait = milliseconds(1000);
      if (auto rem = ctx.Remaining()) {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(*rem));
      }
      if (headerDeadline && !t.headersDone) {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(*headerDeadline - base::Clock::now()));
      }
      if (wait.count() < 1) wait = milliseconds(1);
      curl_waitfd extra{};
      extra.fd = cancelFd;
      extra.events = CURL_WAIT_POLLIN;
      Curl().multi_poll(h.multi, cancelFd >= 0 ? &extra : nullptr, cancelFd >= 0 ? 1 : 0,
                      static_cast<int>(wait.count()), nullptr);
    }

    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
    if (code == CURLE_WRITE_ERROR && t.stoppedAtLimit) code = CURLE_OK;
    if (code != CURLE_OK) {
      if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
      if (!t.callbackError.empty()) return base::Fail(t.callbackError);
      long osErrno = 0;
      Curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
      return base::Fail(networkError(code, osErrno, errbuf));
    }
    long status = 0;
    Curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.resp.StatusCode = static_cast<int>(status);
    std::string_view reason = StatusText(t.resp.StatusCode);
    t.resp.Status = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    t.resp.Method = req.Method;
    t.resp.URL = req.URL;
    return std::move(t.resp);
  }

  TransportOptions opts_;
  std::string noProxy_;
  // Set once by setUp, under setup_, before any transfer reads them.
  mutable std::once_flag setup_;
  mutable std::string caBundle_;
  mutable base::Error loadError_;
  mutable bool extraCAReadFailed_ = false;
  mutable curl_slist* resolve_ = nullptr;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handles>> pool_;
};

}  // namespace

// Loopback never goes through a proxy; the user's own exclusions stay.
// libcurl honours "*" only as the whole list, so an entry "*" anywhere in
// the user's list is passed on alone.
std::string ProxyExclusions(const base::Environment& env) {
  std::string user = env.Get("no_proxy");
  if (user.empty()) user = env.Get("NO_PROXY");
  for (const auto& entry : base::Split(user, ",")) {
    if (base::TrimSpace(entry) == "*") return "*";
  }
  std::string list = "localhost,127.0.0.0/8,::1";
  if (!user.empty()) list += "," + user;
  return list;
}

std::shared_ptr<Transport> NewNetworkTransport(TransportOptions opts) {
  return std::make_shared<curlTransport>(std::move(opts));
}

}  // namespace velmor::http
