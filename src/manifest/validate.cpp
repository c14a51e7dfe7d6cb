// The rules of a manifest: Validate and the checks it is built from, the
// runtime version constraint, the runtime image reference and the
// project-name rule.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/keyset.h"
#include "base/text.h"
#include "manifest/manifest.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::manifest {

namespace {

// Segments joined by single slashes, each beginning and ending with a lowercase letter or digit;
// dots, underscores and hyphens may stand only inside. "a.b/c-d" matches, "a/", "-a" and "A" do
// not. Like the other patterns here it is a function-local static, compiled once on the first
// call.
const RE2& NamePattern() {
  static const RE2 re(R"(^[a-z0-9](?:[a-z0-9._-]*[a-z0-9])?(?:/[a-z0-9](?:[a-z0-9._-]*[a-z0-9])?)*$)");
  return re;
}
// Numbers carry no leading zeros, in the core or in a numeric pre-release part: "1.02.0" and
// "1.0.0-01" fail, while "1.0.0-01a" passes because that part holds a letter. Build parts after
// "+" are free of the rule, so "1.0.0+001" passes.
const RE2& VersionPattern() {
  static const RE2 re(
      R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?)"
      R"((?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return re;
}
const RE2& VariablePattern() {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*$)");
  return re;
}
// Between alphanumeric runs stands one dot, one or two underscores, or any number of hyphens:
// "a__b" and "a---b" match, "a..b" and "a___b" do not.
const RE2& ComponentPattern() {
  static const RE2 re(R"(^[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*$)");
  return re;
}
// One leading character and up to 127 more, so a tag has at most 128 characters and cannot begin
// with a dot or hyphen.
const RE2& TagPattern() {
  static const RE2 re(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}$)");
  return re;
}
// The hex length is tied to the algorithm, and upper-case hex does not match.
const RE2& DigestPattern() {
  static const RE2 re(R"(^(?:sha256:[a-f0-9]{64}|sha384:[a-f0-9]{96}|sha512:[a-f0-9]{128})$)");
  return re;
}
// Each dot-separated label has 1 to 63 characters. The port is checked only for one to five digits
// here, so ":99999" matches; ValidateRegistryHost applies the numeric range.
const RE2& HostPattern() {
  static const RE2 re(
      R"(^(?:localhost|[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*)(?::[0-9]{1,5})?$)");
  return re;
}

// One alternative of a version constraint: comparisons (an optional
// operator and a version with optional wildcards, pre-release and build)
// or hyphen ranges, separated by white space or commas.
#define MANIFEST_CV R"(v?(?:[0-9]+|[xX*])(?:\.(?:[0-9]+|[xX*])){0,2}(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?)"
#define MANIFEST_OP R"((?:!=|>=|=>|<=|=<|~>|=|>|<|~|\^))"
// The hyphen range must stay the first alternative. RE2 prefers the earlier one, so TermPattern
// takes "1.2 - 2.0" as one term; with the single version first it would stop after "1.2".
#define MANIFEST_TERM "(?:" MANIFEST_CV R"(\s+-\s+)" MANIFEST_CV "|(?:" MANIFEST_OP R"(\s*)?)" MANIFEST_CV ")"
// Covers a whole alternative and needs at least one term, so an empty or blank alternative does
// not match.
const RE2& AlternativePattern() {
  static const RE2 re(R"(^\s*)" MANIFEST_TERM R"((?:(?:\s*,\s*|\s+))" MANIFEST_TERM R"()*\s*$)");
  return re;
}
// Left unanchored, with one group around the whole term, because ParseConstraint pulls the terms
// out one after another with FindAndConsume.
const RE2& TermPattern() {
  static const RE2 re("(" MANIFEST_TERM ")");
  return re;
}

// Both limits are tested before any pattern runs, which bounds the matching work a manifest can
// ask for.
constexpr std::size_t kMaxConstraintBytes = 512;
constexpr std::size_t kMaxConstraintAlternatives = 32;

// The array length must follow the list: more than 44 entries do not compile, and fewer would
// leave empty views at the end.
constexpr std::array<std::string_view, 44> kReservedProjectNames = {
    "assert",  "async_hooks", "buffer",  "child_process", "cluster",     "console",        "constants",
    "crypto",  "dgram",       "diagnostics_channel", "dns", "domain",   "events",         "favicon.ico",
    "fs",      "http",        "http2",   "https",         "inspector",   "module",         "net",
    "node_modules", "os",     "path",    "perf_hooks",    "process",     "punycode",       "querystring",
    "readline", "repl",       "stream",  "string_decoder", "sys",        "timers",         "tls",
    "trace_events", "tty",    "url",     "util",          "v8",          "vm",             "wasi",
    "worker_threads", "zlib"};

// FullMatch requires the pattern to cover all of s, so a match inside a longer text does not
// count.
bool Match(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// White space at either end is refused and not stripped: " a" fails while "a b" passes. A NUL byte
// anywhere fails too.
bool NormalizedNonEmpty(std::string_view s) {
  return !s.empty() && s.find('\0') == std::string_view::npos && base::TrimSpace(s) == s;
}

// Works on decoded runes, so that white space outside ASCII is found as well. The loop advances by
// the length DecodeRune reports, which has to be at least one for a non-empty text.
bool HasSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (base::IsSpace(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

// The empty text is not a number here; callers rely on that to refuse a missing port or version
// part.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks a registry host with its optional port. A bracketed IPv6 address and a plain host name
// are taken apart differently, but both leave the port text in one variable for the shared range
// check. The messages lack a subject because the caller puts the field name in front.
base::Status ValidateRegistryHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return base::Fail("has a malformed registry IPv6 host");
    // Copied because inet_pton needs a terminated string. For "[]" the copy is empty and fails the
    // colon test below.
    const std::string address(host.substr(1, close - 1));
    in6_addr addr;
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &addr) != 1) {
      return base::Fail("has a malformed registry IPv6 host");
    }
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      // Only ":" and digits may follow the bracket; "[::1]:" is refused because AllDigits is false
      // for an empty text.
      if (!rest.starts_with(':') || !AllDigits(rest.substr(1))) return base::Fail("has a malformed registry IPv6 host");
      port = rest.substr(1);
    }
  } else {
    if (!Match(host, HostPattern())) return base::Fail("has a malformed registry host");
    // HostPattern admits a colon only before the port, so the last colon is the port separator.
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  if (!port.empty() || host.ends_with(':')) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The conversion error covers numbers too large for unsigned, which the IPv6 branch lets
    // through to here as it sets no digit limit. "0" and "99999" convert and fail the range.
    if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return base::Fail("registry port must be between 1 and 65535");
    }
  }
  return base::Ok();
}

// Takes the reference apart from the right: digest, tag, then registry host and path.
// "localhost:5000/app:1.2@sha256:..." gives the digest after "@", the tag "1.2", the host
// "localhost:5000" and the single component "app". The order matters, since a digest contains a
// colon that would otherwise be taken for the tag separator.
base::Status ValidateRuntimeImage(std::string_view image) {
  if (!NormalizedNonEmpty(image) || HasSpace(image)) return base::Fail("must be a non-empty reference without whitespace");
  if (image.find("://") != std::string_view::npos || image.find_first_of("\\?#") != std::string_view::npos) {
    return base::Fail("must be an OCI image reference, not a URL");
  }
  const auto at = image.find('@');
  if (at != std::string_view::npos && image.find('@', at + 1) != std::string_view::npos) {
    return base::Fail("has repeated digest separators");
  }
  // Without a digest, at is npos and the name is the whole image.
  std::string_view name = image.substr(0, at);
  if (at != std::string_view::npos && !Match(image.substr(at + 1), DigestPattern())) {
    return base::Fail("has a malformed digest");
  }
  if (name.empty()) return base::Fail("is missing an image name");
  const auto lastColon = name.rfind(':');
  const auto lastSlash = name.rfind('/');
  // A colon before the last slash belongs to a port: "localhost:5000/app" has no tag. With no
  // slash at all, "localhost:5000" is an image "localhost" with the tag "5000".
  if (lastColon != std::string_view::npos && (lastSlash == std::string_view::npos || lastColon > lastSlash)) {
    if (!Match(name.substr(lastColon + 1), TagPattern())) return base::Fail("has a malformed tag");
    name = name.substr(0, lastColon);
  }
  if (name.find("//") != std::string_view::npos || name.starts_with('/') || name.ends_with('/')) {
    return base::Fail("has a malformed repository name");
  }
  std::vector<std::string> parts = base::Split(name, "/");
  std::size_t start = 0;
  if (parts.size() >= 2) {
    const std::string& first = parts[0];
    // The first of several parts is a host only if it looks like one. "example.com/app" has a
    // host, "team/app" is two path components, and a lone part is never a host.
    if (first.find_first_of(".:") != std::string::npos || first == "localhost" || first.starts_with('[')) {
      VELMOR_TRY(ValidateRegistryHost(first));
      start = 1;
    }
  }
  std::size_t pathBytes = 0;
  for (std::size_t i = start; i < parts.size(); i++) {
    if (!Match(parts[i], ComponentPattern())) return base::Fail("repository components must be normalized lowercase names");
    // Adds one for the slash before each component but the first, so "a/bc" counts 1 + 3 = 4
    // bytes. The host is left out of the limit.
    pathBytes += parts[i].size() + (i > start ? 1 : 0);
  }
  if (pathBytes > 255) return base::Failf("repository path must not exceed {} bytes", 255);
  return base::Ok();
}

// Accepts only a path that is already in the form CleanPath gives. The project root itself, ".",
// passes. Any colon is refused, which covers drive letters such as "C:".
base::Status ValidatePermissionPath(std::string_view path) {
  if (!NormalizedNonEmpty(path)) return base::Fail("must be a non-empty normalized path");
  if (path.starts_with('/') || path.starts_with('\\') || path.find(':') != std::string_view::npos) {
    return base::Fail("must be relative to the project root");
  }
  // Must come before CleanPath, which splits on "/" only and would take "..\\x" for an ordinary
  // name.
  if (path.find('\\') != std::string_view::npos) return base::Fail("must use portable forward-slash separators");
  const std::string cleaned = CleanPath(path);
  // Tested before the comparison below, so "../x" is reported as leaving the root and "a/../b" as
  // not normalized.
  if (cleaned == ".." || cleaned.starts_with("../")) return base::Fail("must remain within the project root");
  if (cleaned != path) return base::Fail("must be lexically normalized");
  return base::Ok();
}

// Applies path rules like those of ValidatePermissionPath, but a colon is refused only as the
// second character, and the file name must suit Node. An empty path fails as well, because
// CleanPath turns it into "." and the two differ.
base::Status ValidateNodeEntrypoint(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\') || (path.size() > 1 && path[1] == ':')) {
    return base::Fail("Node entry point must be relative to the project root");
  }
  if (path.find('\\') != std::string_view::npos) {
    return base::Fail("Node entry point must use portable forward-slash separators");
  }
  const std::string cleaned = CleanPath(path);
  if (cleaned == ".." || cleaned.starts_with("../")) return base::Fail("Node entry point must remain within the project root");
  if (cleaned != path) return base::Fail("Node entry point must be lexically normalized");
  std::string_view last = path;
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string ext;
  // Looks for the dot in the last element only, so "dist.v2/main" has no extension and passes. The
  // extension is compared in lower case: "index.MJS" passes, "index.ts" does not.
  if (const auto dot = last.rfind('.'); dot != std::string_view::npos) ext = base::ToLower(last.substr(dot));
  if (!ext.empty() && ext != ".js" && ext != ".mjs" && ext != ".cjs") {
    return base::Fail("must be a JavaScript entry point for runtime.name node");
  }
  return base::Ok();
}

// Works on trimmed copies, so white space around a value is tolerated here. One set records names
// and paths together; the "name:" and "path:" prefixes keep a name and a path with the same text
// apart.
base::Status ValidateUses(const std::vector<Use>& uses) {
  base::KeySet seen;
  for (std::size_t i = 0; i < uses.size(); i++) {
    const std::string name = base::TrimSpace(uses[i].Name);
    const std::string path = base::TrimSpace(uses[i].Path);
    const std::string version = base::TrimSpace(uses[i].Version);
    // Equal emptiness means both are missing or both are given; either is refused.
    if (name.empty() == path.empty()) return base::Failf("manifest uses[{}] must specify exactly one of name or path", i);
    if (!name.empty()) {
      if (!Match(name, NamePattern())) {
        return base::Failf("manifest uses[{}].name {} must be a normalized lowercase slash-separated name", i,
                           base::Quote(name));
      }
      if (!version.empty()) {
        // The text is trimmed and not empty by now, so what this can still catch is an embedded
        // NUL.
        if (!NormalizedNonEmpty(version)) return base::Failf("manifest uses[{}].version must be non-empty when set", i);
        if (version.find_first_of("^~<>*| /@") != std::string::npos) {
          return base::Failf("manifest uses[{}].version {} must be an exact tag (ranges not supported yet)", i,
                             base::Quote(version));
        }
      }
      // The version is part of the identity: "a", "a" at "1" and "a" at "2" may stand together,
      // but "a" at "1" twice is a duplicate. NamePattern allows no colon, so the joined text is
      // unambiguous.
      std::string identity = "name:" + name;
      if (!version.empty()) identity += ":" + version;
      if (!seen.insert(identity).second) return base::Failf("manifest uses[{}] duplicates {}", i, base::Quote(name));
    } else {
      if (path.find('\0') != std::string::npos) return base::Failf("manifest uses[{}].path must be a non-empty path", i);
      if (!version.empty()) return base::Failf("manifest uses[{}]: version is only valid with name, not path", i);
      if (!seen.insert("path:" + path).second) {
        return base::Failf("manifest uses[{}] duplicates path {}", i, base::Quote(path));
      }
    }
  }
  return base::Ok();
}

// Duplicates are found by exact text, so "a" and "./a" count as different entries. The key serves
// only the messages.
base::Status ValidateList(std::string_view key, const std::vector<std::string>& list) {
  base::KeySet seen;
  for (std::size_t i = 0; i < list.size(); i++) {
    if (!NormalizedNonEmpty(list[i])) return base::Failf("manifest detection.{}[{}] must be non-empty", key, i);
    if (!seen.insert(list[i]).second) {
      return base::Failf("manifest detection.{}[{}] duplicates {}", key, i, base::Quote(list[i]));
    }
  }
  return base::Ok();
}

// Puts the place of the fault in front of the reason's message and keeps the reason as the wrapped
// cause. The prefix must bring its own ": ".
base::Error WrapReason(const base::Error& reason, std::string prefix) {
  return base::Error::Wrapf(reason, prefix + reason.message());
}

// Parses a constraint text as the constraint grammar defines it.
base::Result<Constraint> ParseConstraint(std::string_view text) {
  // Comes first, so that an oversized text is neither split nor matched.
  if (text.size() > kMaxConstraintBytes) {
    return base::Failf("constraint is longer than {} bytes", kMaxConstraintBytes);
  }
  std::vector<std::string> alternatives = base::Split(text, "||");
  if (alternatives.size() > kMaxConstraintAlternatives) {
    return base::Failf("constraint has more than {} alternatives", kMaxConstraintAlternatives);
  }
  Constraint out;
  for (const std::string& alt : alternatives) {
    // The whole alternative must match before its terms are collected. FindAndConsume skips text
    // that is no term, so without this check the middle of "1.2 junk 3" would vanish silently.
    if (!Match(alt, AlternativePattern())) return base::Failf("improper constraint: {}", text);
    std::vector<std::string> terms;
    // A view into alt that FindAndConsume moves past each term it finds.
    re2::StringPiece input(alt);
    std::string term;
    while (RE2::FindAndConsume(&input, TermPattern(), &term)) terms.push_back(term);
    // ">=18.0.0, <19.0.0" becomes one alternative with the two terms ">=18.0.0" and "<19.0.0".
    out.Alternatives.push_back(std::move(terms));
  }
  return out;
}

}  // namespace

// Purely lexical: the file system is not asked, so links are not resolved. Empty and "." elements
// vanish and ".." removes the name before it: "a//b/../c/" gives "a/c". The empty path gives ".".
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> out;
  std::size_t dotdots = 0;  // leading ".." elements that cannot be removed
  std::size_t i = 0;
  // The bound includes path.size(): after a trailing slash, or for an empty path, one last empty
  // element is read there and skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // More elements than kept ".." means the last one is a real name that can be removed. In
      // "a/../../b" the first ".." removes "a", the second finds nothing and is kept, and the
      // result is "../b". Under a leading slash a surplus ".." is dropped, so "/.." gives "/".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); k++) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

// Adds the tag "latest" only when the reference has neither tag nor digest, because a digest
// already fixes the image.
base::Result<std::string> CanonicalRuntimeImage(std::string_view image) {
  VELMOR_ASSIGN(ocigrammar::ParsedReference ref, ocigrammar::ParseNormalized(image));
  if (ref.digest.empty() && ref.tag.empty()) ref.tag = "latest";
  return ref.String();
}

// A bare version of one or two numbers becomes a range: "node@18" gives ">=18.0.0, <19.0.0" and
// "v18.2" gives ">=18.2.0, <18.3.0". Everything else, "18.2.1" included, goes to ParseConstraint
// as it stands.
base::Result<Constraint> RuntimeConstraint(std::string_view text) {
  std::string rest = base::TrimSpace(text);
  // "node@" goes before "v", so "node@v18" loses both, while "vnode@18" keeps "node@18" and is
  // refused as a bare version.
  rest = base::TrimPrefix(rest, "node@");
  rest = base::TrimPrefix(rest, "v");
  const std::vector<std::string> parts = base::Split(rest, ".");
  // An operator, wildcard or separator marks a constraint even with fewer than three parts, as in
  // "^20" or "18.x".
  if (parts.size() < 3 && rest.find_first_of("<>=~^*xX ,|") == std::string::npos) {
    auto bad = [&] { return base::Failf("invalid bare version {}", base::Quote(text)); };
    for (const auto& p : parts) {
      if (!AllDigits(p)) return bad();
    }
    const std::string& last = parts.back();
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
    // The largest value is refused because n + 1 would wrap to 0 and put the upper bound below the
    // lower one.
    if (ec != std::errc() || n == std::numeric_limits<uint64_t>::max()) return bad();
    const std::string expanded = parts.size() == 1 ? fmt::format(">={}.0.0, <{}.0.0", rest, n + 1)
                                                   : fmt::format(">={}.0, <{}.{}.0", rest, parts[0], n + 1);
    return ParseConstraint(expanded);
  }
  return ParseConstraint(rest);
}

// NamePattern without its slashes: a project name is a single segment.
base::Status ValidateProjectName(std::string_view name) {
  if (!Match(name, NamePattern()) || name.find('/') != std::string_view::npos) {
    return base::Failf("project name {} must be a normalized lowercase npm package name", base::Quote(name));
  }
  if (name.size() > 214) return base::Failf("project name {} exceeds npm's 214-byte package name limit", base::Quote(name));
  // Exact comparison is enough, since the pattern has already refused upper case.
  for (auto reserved : kReservedProjectNames) {
    if (name == reserved) return base::Failf("project name {} is reserved by npm or Node.js", base::Quote(name));
  }
  return base::Ok();
}

// Stops at the first broken rule, so the order of the steps decides which error is reported. Later
// steps build on earlier ones: the entry point check reads Command[0] only after the command is
// known not to be empty. Nothing here reads the disk.
base::Status Manifest::Validate() const {
  // 1. requires
  for (std::size_t i = 0; i < Requires.size(); i++) {
    if (Requires[i] != "go-module-dependencies") {
      return base::Failf("manifest requires[{}] {} is unsupported", i, base::Quote(Requires[i]));
    }
    // With a single accepted value, a second valid entry is necessarily a repeat and ends here at
    // i = 1.
    for (std::size_t j = 0; j < i; j++) {
      if (Requires[j] == Requires[i]) return base::Failf("manifest requires[{}] duplicates {}", i, base::Quote(Requires[i]));
    }
  }
  // 2-3. identity
  if (!Match(Name, NamePattern())) {
    return base::Failf("manifest name {} must be a normalized lowercase slash-separated name", base::Quote(Name));
  }
  if (!Version.empty() && !Match(Version, VersionPattern())) {
    return base::Failf("manifest version {} must be semantic version x.y.z", base::Quote(Version));
  }
  // 4-8. runtime identity and version
  if (Runtime.Name.empty() == Runtime.Image.empty()) {
    return base::Fail("manifest runtime must specify exactly one execution identity: runtime.name or runtime.image");
  }
  // Exactly one of Image and Name is set from here on, so the else branch can rely on Name.
  if (!Runtime.Image.empty()) {
    if (auto st = ValidateRuntimeImage(Runtime.Image); !st) {
      return base::Fail(WrapReason(st.error(), "manifest runtime.image: "));
    }
    // The reference must also be accepted by the OCI parser; the canonical text itself is not
    // kept.
    if (auto c = CanonicalRuntimeImage(Runtime.Image); !c) {
      return base::Fail(WrapReason(c.error(), "manifest runtime.image: canonicalize reference: "));
    }
    if (!Runtime.Version.empty()) {
      return base::Fail(
          "manifest runtime.version is only valid with runtime.name; image commands execute inside the image");
    }
  } else {
    if (Runtime.Name != "node" && Runtime.Name != "process") {
      return base::Failf("manifest runtime.name {} is unsupported (supported: node, process)", base::Quote(Runtime.Name));
    }
    if (Runtime.Version.empty()) return base::Fail("manifest runtime.version is required for named runtimes");
  }
  if (!Runtime.Version.empty()) {
    // RuntimeConstraint trims its input, so surrounding white space has to be refused before the
    // call.
    if (!NormalizedNonEmpty(Runtime.Version)) return base::Fail("manifest runtime.version must be non-empty and normalized");
    if (auto c = RuntimeConstraint(Runtime.Version); !c) {
      return base::Fail(WrapReason(c.error(), fmt::format("manifest runtime.version {} is not a semantic-version constraint: ",
                                                          base::Quote(Runtime.Version))));
    }
  }
  // 9. command
  if (Runtime.Command.empty()) return base::Fail("manifest runtime.command must not be empty");
  for (std::size_t i = 0; i < Runtime.Command.size(); i++) {
    if (!NormalizedNonEmpty(Runtime.Command[i])) return base::Failf("manifest runtime.command[{}] must be non-empty", i);
  }
  // Only for node is the first word a script path; image and process commands begin with any
  // non-empty word.
  if (Runtime.Name == "node") {
    if (auto st = ValidateNodeEntrypoint(Runtime.Command[0]); !st) {
      return base::Fail(WrapReason(st.error(), "manifest runtime.command[0]: "));
    }
  }
  // 10. triggers
  for (std::size_t i = 0; i < Triggers.FilesChanged.size(); i++) {
    if (!NormalizedNonEmpty(Triggers.FilesChanged[i])) {
      return base::Failf("manifest triggers.files_changed[{}] must be non-empty", i);
    }
  }
  // 11-14. detection
  VELMOR_TRY(ValidateList("files", Detection.Files));
  VELMOR_TRY(ValidateList("repository_files", Detection.RepositoryFiles));
  if (!Detection.Scope.empty() && Detection.Scope != "repository" && Detection.Scope != "change") {
    return base::Fail("manifest detection.scope must be repository or change");
  }
  for (std::size_t i = 0; i < Detection.ChangeTypes.size(); i++) {
    const std::string& t = Detection.ChangeTypes[i];
    if (t != "added" && t != "copied" && t != "deleted" && t != "modified" && t != "renamed" && t != "untracked") {
      return base::Failf("manifest detection.change_types[{}] {} is unsupported", i, base::Quote(t));
    }
    // Only six values are accepted, so a seventh entry must repeat one and the nested scan stays
    // small.
    for (std::size_t j = 0; j < i; j++) {
      if (Detection.ChangeTypes[j] == t) {
        return base::Failf("manifest detection.change_types[{}] duplicates {}", i, base::Quote(t));
      }
    }
  }
  if (!Detection.Entrypoint.empty()) {
    if (auto st = ValidateNodeEntrypoint(Detection.Entrypoint); !st) {
      return base::Fail(WrapReason(st.error(), "manifest detection.entrypoint: "));
    }
    if (Runtime.Name != "node") return base::Fail("manifest detection.entrypoint currently requires runtime.name node");
  }
  // 15. filesystem permissions: one table for both lists
  std::map<std::string, std::string_view> seenPaths;
  // The read list goes first, so a path in both lists is reported at its write entry as
  // conflicting with the read permission. Only equal paths collide: "src" and "src/a" may stand
  // together. The views point at literals and so outlive the map.
  for (std::string_view list : {std::string_view("read"), std::string_view("write")}) {
    const auto& entries = list == "read" ? Permissions.Filesystem.Read : Permissions.Filesystem.Write;
    for (std::size_t i = 0; i < entries.size(); i++) {
      if (auto st = ValidatePermissionPath(entries[i]); !st) {
        return base::Fail(WrapReason(st.error(), fmt::format("manifest permissions.filesystem.{}[{}]: ", list, i)));
      }
      std::string cleaned = CleanPath(entries[i]);
      // When the key exists, emplace leaves the old value, so it->second names the list that had
      // the path first.
      auto [it, inserted] = seenPaths.emplace(cleaned, list);
      if (!inserted) {
        return base::Failf("manifest permissions.filesystem.{}[{}] duplicates/conflicts with {} permission {}", list, i,
                           it->second, base::Quote(cleaned));
      }
    }
  }
  // 16-18.
  if (!Permissions.Enforcement.empty() && Permissions.Enforcement != "advisory" && Permissions.Enforcement != "required") {
    return base::Failf("manifest permissions.enforcement {} is unsupported (supported: advisory, required)",
                       base::Quote(Permissions.Enforcement));
  }
  for (std::size_t i = 0; i < Permissions.Environment.Allow.size(); i++) {
    if (!Match(Permissions.Environment.Allow[i], VariablePattern())) {
      return base::Failf("manifest environment permission[{}] {} is not an environment variable name", i,
                         base::Quote(Permissions.Environment.Allow[i]));
    }
  }
  if (!Findings.Format.empty() && Findings.Format != "ziruvovod.review.v1") {
    return base::Failf("manifest findings.format {} is unsupported", base::Quote(Findings.Format));
  }
  // 19.
  return ValidateUses(Uses);
}

// Adds to Validate the one rule that needs the project directory. The manifest is checked first,
// so its own errors come before a missing package.json, and only the file's presence is tested,
// not its content.
base::Status Manifest::ValidateProject(const std::string& dir) const {
  VELMOR_TRY(Validate());
  if (Runtime.Image.empty() && Runtime.Name == "node") {
    auto st = base::Stat(dir + "/package.json");
    if (!st) return base::Fail(WrapReason(st.error(), "node runtime requires package.json: "));
  }
  return base::Ok();
}

}  // namespace velmor::manifest
