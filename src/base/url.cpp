/*
 * Parses, prints, escapes and resolves URLs, holding each path and fragment decoded and, where
 * needed, as written. Parsing cuts the fragment first, then scheme, query, authority and path, and
 * decodes the pieces with Unescape under the Encoding for their place. The written spelling is
 * stored when default escaping would not reproduce it, and is used for output only while it still
 * decodes to the current value, so changing the decoded field is enough. String, RequestURI and
 * ResolveReference work from those escaped forms. Cutting always comes before decoding, so an
 * escaped delimiter never acts as one.
 */
#include "base/url.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace velmor::base {
namespace {

// The place a piece of text has in a URL. It decides which bytes ShouldEscape lets through, and
// kQueryComponent alone ties "+" to the space.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives 0 for a byte that is no hex digit, the same as for '0', so Unescape tests with IsHex
// first.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Plain ASCII ranges keep the locale out of it, and bytes from 0x80 up never count as
// alphanumeric.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A byte that no case lets through is escaped, so '%', the space, control bytes and bytes from
// 0x80 up give true in all modes.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delims are part of reg-name; ":" and brackets belong to our
    // "host:port" and "[ipv6]" forms; "<", ">" and '"' are left alone
    // because hosts cannot carry them %-escaped either.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          // A bare '?' would start the query. '#' is not among these cases and reaches the final
          // return, so it is escaped as well.
          return c == '?';
        case Encoding::kPathSegment:
          // A segment must survive being placed between slashes, so PathEscape turns "a/b" into
          // "a%2Fb".
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          // '@' would end the userinfo and ':' would split the name from the password.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          // '&' and '=' separate pairs and '+' reads back as a space, so data holding them must be
          // escaped.
          return true;
        case Encoding::kFragment:
          return false;
        default:
          // '/', '?' and '@' in a host or zone come this way and end at the final return as
          // escaped.
          break;
      }
      break;
    default:
      break;
  }
  // In a path these four are escaped by default, so a path written "/(a)" keeps its look only
  // through RawPath.
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast a byte from 0x80 up could be negative, and the shift below would index
    // before the table. Escaping goes byte by byte, so é becomes "%C3%A9".
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

Error URLEscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

// The first pass checks all of s and the second decodes it, so the second may read two digits
// after each '%' without testing again.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: in "a%4" the '%' is at 1 and the size is 3, so 1 + 2 >= 3 refuses
      // it. substr shortens the quoted piece at the end of s.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(URLEscapeError(s.substr(i, 3)));
      }
      // In a host, %-escapes may only stand for non-ASCII bytes, except
      // "%25" for the "%" that introduces an IPv6 zone.
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(URLEscapeError(s.substr(i, 3)));
      }
      if (mode == Encoding::kZone) {
        // Zones may be escaped, but not to smuggle in bytes that could not
        // be written directly (spaces excepted: some systems use them).
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // The decoded byte is judged by the host rules: "%41" stands for 'A' and passes, "%2F"
        // stands for '/' and is refused.
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) {
          return Fail(URLEscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up are let through, while an ASCII byte that a host would need to
    // escape, such as a space, is an error.
    if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The decoded byte is not looked at again, so "%2541" becomes "%41" and not "A".
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Whether s is a valid encoding to keep as written: RFC 3986 pchars,
// brackets (which browsers leave alone) and %-escapes.
bool ValidEncoded(std::string_view s, Encoding mode) {
  // A '%' passes without a look at its digits; EscapedPath and EscapedFragment call Unescape
  // afterwards, which checks them.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Expects the colon as part of port. An empty string and a bare ":" pass, and digits are checked
// as characters, not as a number.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

// Looks at the text before decoding, which is why '%' is allowed. '@' is allowed because
// ParseAuthority cuts at the last one, leaving earlier ones in here.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // As a signed char, a byte from 0x80 up would be negative and pass for a control.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Splits off a scheme; a rest without one is returned whole.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" comes back whole without one.
      if (i == 0) return std::pair{std::string_view{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon rules out a scheme: "a/b:c" stops at the slash and is
    // returned whole.
    return std::pair{std::string_view{}, raw};
  }
  return std::pair{std::string_view{}, raw};
}

// Returns the decoded host with its brackets and port still in place; SplitHostPort takes them
// apart later. The port is checked before anything is decoded.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
    // The zone has looser rules than the rest, so three parts are decoded apart:
    // "[fe80::1%25en0]:80" gives "[fe80::1", "%en0" and "]:80", joined to "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      VELMOR_ASSIGN(std::string h1, Unescape(host.substr(0, zone), Encoding::kHost));
      VELMOR_ASSIGN(std::string h2, Unescape(host.substr(zone, i - zone), Encoding::kZone));
      VELMOR_ASSIGN(std::string h3, Unescape(host.substr(i), Encoding::kHost));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
  }
  return Unescape(host, Encoding::kHost);
}

Status ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' divides, so "a@b@h" has the userinfo "a@b" and the host "h".
  size_t at = authority.rfind('@');
  VELMOR_ASSIGN(u.Host, ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  URLUserInfo ui;
  // The first colon divides, so "u:a:b" has the password "a:b"; a colon in the name must be
  // written "%3A".
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    VELMOR_ASSIGN(ui.Username, Unescape(userinfo, Encoding::kUserPassword));
  } else {
    VELMOR_ASSIGN(ui.Username, Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
    VELMOR_ASSIGN(ui.Password, Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
    // Tells "u:@h" from "u@h", so that an empty password keeps its colon when printed.
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Ok();
}

// Sets Path and, when the given form is not the default encoding of the
// decoded path, RawPath.
Status SetPath(URL& u, std::string_view p) {
  VELMOR_ASSIGN(std::string path, Unescape(p, Encoding::kPath));
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b" again and not to p, so the written form is
  // kept. "/a%20b" escapes back to itself and needs no RawPath.
  u.RawPath = Escape(path, Encoding::kPath) == p ? std::string() : std::string(p);
  u.Path = std::move(path);
  return Ok();
}

Status SetFragment(URL& u, std::string_view f) {
  VELMOR_ASSIGN(std::string frag, Unescape(f, Encoding::kFragment));
  // The same comparison as in SetPath, with the fragment's own set of escaped bytes.
  u.RawFragment = Escape(frag, Encoding::kFragment) == f ? std::string() : std::string(f);
  u.Fragment = std::move(frag);
  return Ok();
}

// viaRequest is the stricter form: it refuses an empty string and a relative path, and without a
// scheme it reads a leading "//" as part of the path, not as a host.
Result<URL> ParseNoFragment(std::string_view raw, bool viaRequest) {
  if (ContainsCTL(raw)) return Fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Fail("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  VELMOR_ASSIGN(auto split, GetScheme(raw));
  auto [scheme, rest] = split;
  u.Scheme = ToLower(scheme);

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is opaque.
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Fail("invalid URI for request");
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    VELMOR_TRY(ParseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with("/")) {
    u.OmitHost = true;
  }
  VELMOR_TRY(SetPath(u, rest));
  return u;
}

Error ParseError(std::string_view raw, const Error& cause) {
  // Quote writes control bytes as escapes, so a URL refused for holding one does not break up the
  // message.
  return Error::Wrapf(cause, "parse " + Quote(raw) + ": " + cause.message());
}

// Joins ref to the directory part of base and removes dot segments. A result that is not empty
// begins with "/", even when both inputs were relative.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    // Everything after the last slash of base is replaced: "/a/b" with "c" gives "/a/c".
    full = std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  // Two empty paths stay empty, so a URL without a path does not gain a slash.
  if (full.empty()) return "";

  // first says that no separator is due yet. For "/a/b/../d" the empty element before the first
  // slash clears it, dst grows to "//a/b", ".." cuts it to "//a", "d" makes "//a/d", and the last
  // step drops the doubled slash.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so ".." at the root stays at the root.
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Splits "host:port" as Hostname and Port see it.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  size_t colon = host.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole
  // and just loses its brackets below.
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Holds the pairs that decoded and the first error met. Query uses the values and ignores err;
// ParseQuery refuses the whole query when err is set.
struct QueryParse {
  URLValues values;
  Error err;
};

QueryParse ParseQueryLenient(std::string_view query) {
  QueryParse out;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = query.find('&');
    if (amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // A pair with a bad part is skipped and reading goes on, so later good pairs are still
    // collected.
    if (key.find(';') != std::string_view::npos) {
      if (out.err.empty()) out.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // The first '=' divides, so "a=b=c" has the value "b=c"; "a" and "a=" both give an empty
    // value.
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = Unescape(key, Encoding::kQueryComponent);
    if (!k) {
      if (out.err.empty()) out.err = k.error();
      continue;
    }
    auto v = Unescape(value, Encoding::kQueryComponent);
    if (!v) {
      if (out.err.empty()) out.err = v.error();
      continue;
    }
    // A repeated key collects its values in the order written.
    out.values[*k].push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::string URLUserInfo::String() const {
  std::string s = Escape(Username, Encoding::kUserPassword);
  // Escape also escapes ':' in both parts, so the first colon printed is the one that divides
  // them.
  if (PasswordSet) s += ":" + Escape(Password, Encoding::kUserPassword);
  return s;
}

std::string URL::Hostname() const { return SplitHostPort(Host).first; }

std::string URL::Port() const { return SplitHostPort(Host).second; }

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::kPath)) {
    auto p = Unescape(RawPath, Encoding::kPath);
    // Once Path has been changed, RawPath no longer decodes to it and is passed over.
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the asterisk into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Encoding::kFragment)) {
    auto f = Unescape(RawFragment, Encoding::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Encoding::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // Without the scheme, an opaque part such as "//h/x" would read as a plain path.
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += Escape(Host, Encoding::kHost);
      }
    }
    std::string path = EscapedPath();
    // Keeps host "h" and path "a" from running together as "ha".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds ":" would read as a
      // scheme; "./" keeps it a path.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  // An empty fragment prints no '#', so "x#" comes back as "x".
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  // Works on a copy, so this URL keeps its password; the user name stays visible in the result.
  URL r = *this;
  if (r.User && r.User->PasswordSet) r.User->Password = "xxxxx";
  return r.String();
}

URLValues URL::Query() const { return ParseQueryLenient(RawQuery).values; }

URL URL::ResolveReference(const URL& ref) const {
  // Starting from a copy of ref carries its query and fragment over; the steps below fill in what
  // it lacks from this URL, the base.
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute URL or a network-path reference: only dot segments go.
    // Escaped paths keep valid escapes through ResolvePath: cannot fail.
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A reference with no path and no query keeps the base's query, and the base's fragment if it
  // has none itself. A bare "?" sets ForceQuery and so drops the base's query.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // An opaque base such as "mailto:x" has no path to merge with, so a reference like "#f" takes
  // over its opaque part.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  // Escaped paths keep valid escapes through ResolvePath: cannot fail.
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> URL::Parse(std::string_view ref) const {
  VELMOR_ASSIGN(URL r, ParseURL(ref));
  return ResolveReference(r);
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view u = raw;
  std::string_view frag;
  bool hasFrag = false;
  // The first '#' is cut off before all else, so a '?' or '/' after it belongs to the fragment.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  auto url = ParseNoFragment(u, false);
  if (!url) return Fail(ParseError(u, url.error()));
  if (!hasFrag || frag.empty()) return url;
  if (auto st = SetFragment(*url, frag); !st) return Fail(ParseError(raw, st.error()));
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // No fragment is split off here; a '#' stays in the path or query where it stands.
  auto url = ParseNoFragment(raw, true);
  if (!url) return Fail(ParseError(raw, url.error()));
  return url;
}

Result<URLValues> ParseQuery(std::string_view query) {
  QueryParse p = ParseQueryLenient(query);
  if (!p.err.empty()) return Fail(p.err);
  return std::move(p.values);
}

std::string EncodeQuery(const URLValues& values) {
  std::string buf;
  // Keys come in the order URLValues yields them, and a key with an empty list writes nothing.
  for (const auto& [key, vs] : values) {
    std::string k = QueryEscape(key);
    for (const auto& v : vs) {
      if (!buf.empty()) buf.push_back('&');
      buf += k;
      buf.push_back('=');
      buf += QueryEscape(v);
    }
  }
  return buf;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
// Unlike QueryUnescape, this leaves "+" as it is.
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

}  // namespace velmor::base
