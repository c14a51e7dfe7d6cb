// The program's HTTP client: requests and answers, the libcurl network
// transport, and a client that adds a per-call time limit and a redirect
// policy on top of a transport. The service client, the signed-upload PUT,
// the registry client and the release downloads all send through it; each
// brings its own rules (headers, retries, bounds, redirects) as layers and
// policies around it.
//
//   auto transport = http::NewNetworkTransport({});
//   http::Client client(transport, {.Timeout = 120s, .Redirect = myPolicy});
//   http::Request req{.Method = "GET", .URL = url};
//   req.Sink = std::make_shared<http::FileSink>(fd, limit);  // large bodies
//   auto resp = client.Do(ctx, std::move(req));
//
// Errors are values; an exchange error names the method and the URL with
// its query and user information left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::http {

// HTTP header fields; names compare without regard to case, order kept.
class Header {
 public:
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// ---------------------------------------------------------------- bodies

// Reads a request body from its start. Read fills at most buf.size() bytes
// and returns how many; 0 is the end. It runs on the sending thread while
// the transfer is under way, so it must not block for long.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// A streamed request body that can be produced again from its start: every
// send (a retry, a redirect that keeps the body) opens a fresh reader.
struct BodySource {
  std::function<base::Result<std::unique_ptr<BodyReader>>()> Open;
  // The body's length when known up front (sent as Content-Length; else
  // the body goes chunked).
  std::optional<uint64_t> Length;
};

// A source over bytes in memory (shared, never copied per send).
BodySource StringBody(std::string data);
// A source over a regular file, opened without following a symbolic link
// and without blocking on a FIFO, for every send; its size at the first
// open is the length.
BodySource FileBody(std::string path);

struct Response;

// Where an answer's body goes instead of memory. Begin is called once per
// answer when its headers are in and before any body byte: it returns
// whether this answer's body is written here (false keeps it in
// Response::Body within the request's bounds: an error answer, a redirect)
// and starts over, dropping what an earlier answer of the same request (a
// retry) wrote. An error from Begin or Write ends the transfer and is the
// call's error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Result<bool> Begin(const Response& head) = 0;
  virtual base::Status Write(std::string_view chunk) = 0;
};

// Writes the body of a 2xx answer to a descriptor (from its offset at
// construction, truncated there on every Begin) and hashes it with
// SHA-256; more than limit bytes fail with "body exceeds <limit> byte
// limit". The descriptor stays the caller's.
class FileSink : public BodySink {
 public:
  FileSink(int fd, uint64_t limit);

  base::Result<bool> Begin(const Response& head) override;
  base::Status Write(std::string_view chunk) override;

  uint64_t Size() const { return size_; }
  // The raw 32-byte digest of what was written; call once, at the end.
  std::string Digest() { return hasher_.Final(); }

 private:
  int fd_;
  int64_t start_;
  uint64_t limit_;
  uint64_t size_ = 0;
  base::Sha256Hasher hasher_;
};

// ---------------------------------------------------------------- request and answer

// The default bounds of an answer body kept in memory: 1 MiB for a
// success, 8 KiB for anything else, each plus one byte that tells a
// longer body.
inline constexpr size_t kDefaultMaxBodyBytes = (1 << 20) + 1;
inline constexpr size_t kDefaultMaxErrorBodyBytes = 8192 + 1;

// One HTTP request: a plain value that every layer copies before changing.
struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  // A body held whole (a retry or a redirect sends it again); nullopt for
  // none. Source, when set, is sent instead.
  std::optional<std::string> Body;
  BodySource Source;
  // How many bytes of a success's body are kept in memory; the transfer
  // stops there and the answer is marked BodyTruncated.
  size_t MaxBodyBytes = kDefaultMaxBodyBytes;
  // The same for the body of an answer that is not a success.
  size_t MaxErrorBodyBytes = kDefaultMaxErrorBodyBytes;
  // Takes the body of the answers it accepts (see BodySink).
  std::shared_ptr<BodySink> Sink;
};

struct Response {
  int StatusCode = 0;
  // "404 Not Found": the code and its standard reason phrase.
  std::string Status;
  Header Headers;
  std::string Body;
  // More body was sent than the request keeps in memory.
  bool BodyTruncated = false;
  // The body went to the request's sink, not to Body.
  bool BodyInSink = false;
  // The request that produced this answer (after redirects).
  std::string Method;
  std::string URL;
};

// ---------------------------------------------------------------- transport

// One layer of an HTTP stack.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns its answer; no redirect is followed.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) const = 0;
};

// Settings of the network transport. Proxies come from the standard
// environment variables, never for loopback; idle connections are kept
// 90 s, 32 at most in all and 8 per host.
struct TransportOptions {
  // A PEM file of further CA certificates to trust besides the system's
  // roots (tests with a throw-away CA). Never taken from the environment.
  std::string ExtraCAFile;
  std::chrono::milliseconds ConnectTimeout{10'000};
  // From the end of sending the request to the start of the answer.
  std::chrono::milliseconds ResponseHeaderTimeout{30'000};
  std::chrono::milliseconds ExpectContinueTimeout{1'000};
  // Ask for gzip and decode it. Off for callers that check digests of the
  // raw bytes (the registry client): then no content encoding is asked
  // for, and one that is sent anyway is handed over undecoded.
  bool DecodeContent = true;
  // No proxy at all, whatever the environment names: for the system
  // updater, whose proxy variables would come from whoever started it.
  bool NoProxy = false;
  // Tests only: "host:port:address" entries that make a name resolve to a
  // loopback address, so that a loopback server can play a remote host.
  // Never taken from the environment or any configuration.
  std::vector<std::string> ResolveForTesting;
};

// The libcurl transport with its pool of idle connections. libcurl is
// loaded by the first request, not here. A header name that is not a token
// or a value holding CR, LF or NUL fails the request before anything is
// sent, with an error that names the header but never shows its value.
std::shared_ptr<Transport> NewNetworkTransport(TransportOptions opts = {});

// Loads the network library now (it is otherwise loaded by the first
// request), for a command that knows it will send one and has other work
// to do meanwhile; safe from any thread.
void PreloadNetworkLibrary();

// What kind of network failure a transport error was; carried as the
// error's payload so that retry layers decide without parsing texts.
struct NetworkFailure {
  enum Kind { kOther, kEOF, kUnexpectedEOF, kReset, kBrokenPipe, kTimeout };
  Kind kind = kOther;
};

// The hosts that the network transport reaches without a proxy: loopback
// always, then the no_proxy (or NO_PROXY) list of env; "*" alone when that
// list holds the entry "*".
std::string ProxyExclusions(const base::Environment& env);

// Whether a host (with or without port, IPv6 with or without brackets) is
// "localhost" in any letter case or a loopback address (127.0.0.0/8, ::1,
// and IPv4 loopback mapped into IPv6).
bool IsLoopbackHost(std::string_view hostport);

// ---------------------------------------------------------------- client

// Decides on one redirect before it is followed. next is the request about
// to be sent (its headers may be edited); via are the requests of the
// chain already sent, oldest first, the last being the one that got the
// redirect. An error refuses the redirect and fails the call with it.
using RedirectPolicy = std::function<base::Status(Request& next, std::span<const Request> via)>;

// "too many redirects" and "refusing HTTPS downgrade redirect".
const base::Error& ErrTooManyRedirects();
const base::Error& ErrDowngradeRedirect();

// The checks every policy of this program starts with: ten requests of a
// chain at most (the first and nine redirects), and no step from https to
// anything else.
base::Status CheckRedirectLimits(const Request& next, std::span<const Request> via);

struct ClientOptions {
  // Covers the whole call: connecting, redirects, every retry of the
  // layers below and reading the body. Zero: none beyond the context's.
  std::chrono::milliseconds Timeout{0};
  // Empty: no redirect is followed; a redirect answer is the final answer.
  RedirectPolicy Redirect;
};

// A transport plus the per-call time limit and the redirect policy. A
// plain value, shared freely between threads.
class Client {
 public:
  Client(std::shared_ptr<const Transport> transport, ClientOptions opts)
      : transport_(std::move(transport)), opts_(std::move(opts)) {}

  // Sends req, following redirects as the policy allows, all within the
  // time limit. A non-2xx answer is not an error here. An exchange error
  // reads `Get "<url>": <cause>` (the URL without query and user info),
  // keeps the cause and carries an ExchangeFailure.
  base::Result<Response> Do(const base::Context& ctx, Request req) const;

  const std::shared_ptr<const Transport>& transport() const { return transport_; }
  const ClientOptions& options() const { return opts_; }
  std::chrono::milliseconds timeout() const { return opts_.Timeout; }

 private:
  std::shared_ptr<const Transport> transport_;
  ClientOptions opts_;
};

// The payload of an exchange error: which request failed, for callers
// that must name the host a network policy has to let through.
struct ExchangeFailure {
  // "Get", "Post", ...
  std::string Op;
  // The URL as the error quotes it (RedactURL).
  std::string URL;
};

// ---------------------------------------------------------------- texts

// A URL as errors may quote it: scheme, host and path, without user
// information, query or fragment (which may carry secrets). Works on text
// that does not parse as well.
std::string RedactURL(std::string_view url);

// "Get", "Post": how an exchange error names the method.
std::string URLErrorOp(std::string_view method);

// The standard reason phrase of a status code, "" when unknown.
std::string_view StatusText(int code);

}  // namespace velmor::http
