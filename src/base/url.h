// URL parsing and writing with the rules HTTP clients and servers agree on:
// RFC 3986 syntax, the lenient spots of real-world URLs (opaque forms, "+"
// in queries) and the escaping that request lines and Location headers use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::base {

// Query values: every key with its values in the order given; keys sorted.
using URLValues = std::map<std::string, std::vector<std::string>>;

// The user information of a URL ("user" or "user:password").
struct URLUserInfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // The escaped form as written before "@".
  std::string String() const;
  bool operator==(const URLUserInfo&) const = default;
};

// A parsed URL. The general form is
//   scheme://[userinfo@]host/path[?query][#fragment]
// and a URL with a scheme whose rest does not begin with "/" is opaque:
//   scheme:opaque[?query][#fragment]
struct URL {
  std::string Scheme;
  std::string Opaque;               // encoded opaque data
  std::optional<URLUserInfo> User;  // username and password information
  std::string Host;                 // "host" or "host:port"; IPv6 in brackets
  bool OmitHost = false;            // "scheme:/path": no "//" written back
  std::string Path;                 // path, unescaped
  std::string RawPath;              // encoded path when it differs from the default encoding of Path
  bool ForceQuery = false;          // a "?" with nothing after it
  std::string RawQuery;             // encoded query, without "?"
  std::string Fragment;             // fragment, unescaped
  std::string RawFragment;          // encoded fragment when it differs from the default

  // Host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port of Host without ":", or "" when there is none.
  std::string Port() const;
  // The escaped path: RawPath when it is a valid encoding of Path, else
  // Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path and query as sent in a request line ("/" at least).
  std::string RequestURI() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }
  // The values of RawQuery; malformed pairs are skipped.
  URLValues Query() const;
  // The URL written back in its standard form.
  std::string String() const;
  // As String, with the password replaced by "xxxxx".
  std::string Redacted() const;

  // The URL of ref relative to this one (RFC 3986 section 5.2), as a
  // client follows a relative Location header.
  URL ResolveReference(const URL& ref) const;
  // Parses ref and resolves it against this URL.
  Result<URL> Parse(std::string_view ref) const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL; the fragment after "#" is kept.
// Errors read like `parse "x": invalid port ":x" after host`.
Result<URL> ParseURL(std::string_view raw);

// Parses a URL as received in an HTTP request line: absolute or an
// absolute path, without a fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Parses "a=1&b=2"; a bad escape or a ";" separator is an error.
Result<URLValues> ParseQuery(std::string_view query);
// "a=1&b=2" with keys sorted, each escaped with QueryEscape.
std::string EncodeQuery(const URLValues& values);

// Escaping of one query component (space as "+") and of one path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace velmor::base
