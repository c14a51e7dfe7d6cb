/*
 * Turns the bytes of one connection into a request or a refusal, and a response back into bytes.
 * Feed gathers input in buf_ and cuts it into lines: the first goes to requestLine, later ones to
 * headerLine, until an empty line completes the head. line_ marks how far buf_ has been consumed.
 * Once the state has left kMore it stays put, and Feed and End merely return it. Answers are built
 * whole as strings, and sending them is left to the caller.
 */
#include "application/callback_http.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace velmor::application::dependencies {

namespace callback_http {

bool spaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The non-empty pieces of s between separators, each without the spaces
// and tabs around it: how the request line and its target are split.
std::vector<std::string_view> pieces(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the end so that the last piece is emitted too. Empty pieces vanish: "GET
  // /cb HTTP/1.1" with two spaces still gives three.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != sep) continue;
    std::string_view p = s.substr(start, i - start);
    while (!p.empty() && spaceOrTab(p.front())) p.remove_prefix(1);
    while (!p.empty() && spaceOrTab(p.back())) p.remove_suffix(1);
    if (!p.empty()) out.push_back(p);
    start = i + 1;
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of n hex digits at s[at], or -1.
int hexValue(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = hexDigit(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Percent escapes decoded ("%41", and "%u0041" as UTF-8 without the
// surrogate halves); a malformed escape stays as it was, "+" stays "+".
// Paths and header values are read this way, as browsers' callbacks
// have always been.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == 'u') {
      int v = hexValue(s, i + 2, 4);
      // A bad %u escape gives up only its '%'; the characters after it are then read as ordinary
      // text.
      if (v < 0) {
        out += s[i];
        continue;
      }
      // A surrogate half has no UTF-8 form, so "a%uD800b" becomes "ab". The 5 added below plus the
      // loop's own step pass all six characters of the escape.
      if (v < 0xD800 || v >= 0xE000) base::AppendRune(out, static_cast<char32_t>(v));
      i += 5;
      continue;
    }
    int v = hexValue(s, i + 1, 2);
    if (v < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Matched with letter case, so "get" makes the request line malformed. POST is listed and
// therefore parses; being listed does not mean that the callback accepts the method.
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Internal Server Error";
  }
}

bool lessFold(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) < (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace callback_http

// Clearing buf_ invalidates the views cut from it, so a caller must be finished with its line
// before it rejects.
CallbackHeadReader::State CallbackHeadReader::reject(int status) {
  reject_ = status;
  state_ = State::kReject;
  buf_.clear();
  return state_;
}

bool CallbackHeadReader::requestLine(std::string_view line) {
  using namespace callback_http;
  if (!line.ends_with("\r\n")) return false;
  line.remove_suffix(2);
  auto parts = pieces(line, ' ');
  if (parts.size() != 3) return false;
  if (std::find(kMethods.begin(), kMethods.end(), parts[0]) == kMethods.end()) return false;
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return false;
  std::string_view target = parts[1];
  // The fragment is cut first, so a '?' behind a '#' does not start a query.
  target = target.substr(0, target.find('#'));
  auto segments = pieces(target, '?');
  // A second '?' with text on both sides is refused: "/cb?a=1?b=2" splits into three pieces.
  if (segments.size() > 2) return false;
  req_.Method = std::string(parts[0]);
  req_.Path = segments.empty() ? std::string() : unescape(segments[0]);
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    base::URL u;
    u.RawQuery = std::string(target.substr(q + 1));
    // Repeated names stay separate: "state=a&state=a" becomes two pairs, so a handler can tell a
    // doubled parameter from a single one.
    for (const auto& [k, values] : u.Query()) {
      for (const auto& v : values) req_.Query.emplace_back(k, v);
    }
  }
  return true;
}

void CallbackHeadReader::headerLine(std::string_view line) {
  using namespace callback_http;
  while (!line.empty() && spaceOrTab(line.back())) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && spaceOrTab(value.front())) value.remove_prefix(1);
  // A header without a value counts as absent.
  if (value.empty()) return;
  // The first header with a value wins. An empty "Host:" does not set haveHost_, so a later "Host:
  // a" is still taken.
  if (!haveHost_ && base::EqualFold(name, "Host")) {
    haveHost_ = true;
    req_.Host = unescape(value);
  } else if (!haveExpect_ && base::EqualFold(name, "Expect")) {
    haveExpect_ = true;
    continue_ = unescape(value) == "100-continue";
  }
}

CallbackHeadReader::State CallbackHeadReader::Feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  buf_.append(bytes);
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(line_);
    // The search covers 8192 bytes, so index 8191 is the last place where a line feed is accepted.
    // With that many bytes and none found, the request is refused without waiting for more.
    size_t nl = rest.substr(0, kCallbackMaxLine).find('\n');
    if (nl == std::string_view::npos) {
      if (rest.size() >= kCallbackMaxLine) return reject(haveRequestLine_ ? 400 : 414);
      // buf_ still holds the lines already read, so its size is that of the whole head so far. An
      // unfinished line at 65536 bytes needs at least one more, which would pass the limit; a
      // complete head of exactly 65536 is accepted.
      if (buf_.size() >= kCallbackMaxHead) return reject(400);
      return state_;
    }
    std::string_view line = rest.substr(0, nl + 1);
    line_ += nl + 1;
    if (line_ > kCallbackMaxHead) return reject(400);
    if (!haveRequestLine_) {
      if (!requestLine(line)) return reject(400);
      haveRequestLine_ = true;
      continue;
    }
    if (line == "\r\n") {
      state_ = State::kRequest;
      // Bytes behind the empty line, such as the start of a body, are dropped with the buffer.
      buf_.clear();
      return state_;
    }
    // A line that ends in a bare line feed is skipped.
    if (line.ends_with("\r\n")) headerLine(line.substr(0, line.size() - 2));
  }
}

CallbackHeadReader::State CallbackHeadReader::End(bool eof) {
  if (state_ != State::kMore) return state_;
  if (haveRequestLine_) return reject(400);
  // A request line cut short by the client's end of sending is malformed;
  // one still arriving at the deadline, or none at all, gets no answer.
  if (eof && line_ < buf_.size()) return reject(400);
  state_ = State::kDrop;
  return state_;
}

std::string CallbackAnswerBytes(const CallbackResponse& res, bool head) {
  using namespace callback_http;
  std::vector<std::pair<std::string_view, std::string>> headers;
  for (const auto& [k, v] : res.Headers) {
    // A CR or LF inside a name or value would let it begin another header line or end the head
    // early.
    if (!hasLineBreak(k) && !hasLineBreak(v)) headers.emplace_back(k, v);
  }
  if (!hasLineBreak(res.ContentType)) headers.emplace_back("Content-Type", res.ContentType);
  headers.emplace_back("Connection", "close");
  // For HEAD this is still the length of the body that is left out, as HTTP permits.
  headers.emplace_back("Content-Length", std::to_string(res.Body.size()));
  // Names that differ only in letter case keep the order they were added in, so the response's own
  // headers precede the fixed ones.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return lessFold(a.first, b.first); });
  std::string out = "HTTP/1.1 " + std::to_string(res.Status) + " " + std::string(reason(res.Status)) + "\r\n";
  for (const auto& [k, v] : headers) {
    out.append(k).append(": ").append(v).append("\r\n");
  }
  out += "\r\n";
  if (!head) out += res.Body;
  return out;
}

std::string CallbackRejectionBytes(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(callback_http::reason(status)) +
         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace velmor::application::dependencies
