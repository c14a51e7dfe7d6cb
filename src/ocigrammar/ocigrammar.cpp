/*
 * Splits image references and checks content digests with RE2 patterns assembled from string
 * macros. ParseNormalized fills in the Docker defaults and hands the result to Parse, which
 * matches the whole text, splits the name into host and path, and passes a digest on to
 * CheckDigest. The patterns accept some text that the later checks refuse, so that the caller gets
 * a specific reason. The only shared state is the compiled patterns, each built once on first use.
 */
#include "ocigrammar/ocigrammar.h"

#include <re2/re2.h>

#include "base/text.h"

namespace velmor::ocigrammar {

namespace {

// The building blocks of the reference grammar.
#define OCIG_ALNUM "[a-z0-9]+"
// One dot, one or two underscores, or a run of dashes: a__b and c--d match, a___b and a..b do not.
#define OCIG_SEPARATOR "(?:[._]|__|[-]+)"
#define OCIG_COMPONENT OCIG_ALNUM "(?:" OCIG_SEPARATOR OCIG_ALNUM ")*"
#define OCIG_DOMAIN_COMPONENT "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])"
#define OCIG_HOST "(?:" OCIG_DOMAIN_COMPONENT "(?:\\." OCIG_DOMAIN_COMPONENT ")*|\\[[a-fA-F0-9:]+\\])"
#define OCIG_DOMAIN OCIG_HOST "(?::[0-9]+)?"
#define OCIG_PATH OCIG_COMPONENT "(?:/" OCIG_COMPONENT ")*"
#define OCIG_TAG "[\\w][\\w.-]{0,127}"
// Looser than CheckDigest: upper-case hex and unknown algorithms with 32 or more digits match
// here, so Parse can report the digest rule's own reason.
#define OCIG_DIGEST "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}"

const RE2& ReferencePattern() {
  static const RE2 re("((?:" OCIG_DOMAIN "/)?" OCIG_PATH ")(?::(" OCIG_TAG "))?(?:@(" OCIG_DIGEST "))?");
  return re;
}

const RE2& NamePattern() {
  // The optional host is tried first, so team/app splits into host team and path app; a_b/c has no
  // host, since a host component takes no underscore.
  static const RE2 re("(?:(" OCIG_DOMAIN ")/)?(" OCIG_PATH ")");
  return re;
}

// The general digest grammar, for telling an unknown algorithm from junk.
const RE2& GeneralDigestPattern() {
  static const RE2 re("[a-z0-9]+(?:[.+_-][a-z0-9]+)*:[a-zA-Z0-9=_-]+");
  return re;
}

const RE2& IdentifierPattern() {
  static const RE2 re("[a-f0-9]{64}");
  return re;
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

std::string_view AlgorithmName(base::HashAlgorithm algorithm) {
  switch (algorithm) {
    case base::HashAlgorithm::kSha384: return "sha384";
    case base::HashAlgorithm::kSha512: return "sha512";
    case base::HashAlgorithm::kSha256: break;
  }
  // kSha256 and a value without a case end here, so a new algorithm needs its own case or it is
  // named sha256.
  return "sha256";
}

base::Result<base::HashAlgorithm> CheckDigest(std::string_view digest) {
  const auto colon = digest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) {
    return base::Fail("invalid checksum digest format");
  }
  const std::string_view name = digest.substr(0, colon);
  const std::string_view encoded = digest.substr(colon + 1);
  base::HashAlgorithm algorithm;
  std::size_t hexLength = 0;
  if (name == "sha256") {
    algorithm = base::HashAlgorithm::kSha256;
    hexLength = 64;
  } else if (name == "sha384") {
    algorithm = base::HashAlgorithm::kSha384;
    hexLength = 96;
  } else if (name == "sha512") {
    algorithm = base::HashAlgorithm::kSha512;
    hexLength = 128;
  } else {
    if (!RE2::FullMatch(digest, GeneralDigestPattern())) return base::Fail("invalid checksum digest format");
    return base::Fail("unsupported digest algorithm");
  }
  // Length comes before the character check, so 63 digits with a bad one among them report the
  // length.
  if (encoded.size() != hexLength) return base::Fail("invalid checksum digest length");
  if (!LowerHex(encoded)) return base::Fail("invalid checksum digest format");
  return algorithm;
}

std::string DigestOf(base::HashAlgorithm algorithm, std::string_view data) {
  std::string out(AlgorithmName(algorithm));
  out += ':';
  out += base::HexEncode(base::Hash(algorithm, data));
  return out;
}

std::string ParsedReference::Name() const { return domain.empty() ? path : domain + "/" + path; }

std::string ParsedReference::String() const {
  std::string out = Name();
  if (!tag.empty()) out += ":" + tag;
  if (!digest.empty()) out += "@" + digest;
  return out;
}

base::Result<ParsedReference> Parse(std::string_view text) {
  std::string name, tag, digest;
  if (!RE2::FullMatch(text, ReferencePattern(), &name, &tag, &digest)) {
    if (text.empty()) return base::Fail("repository name must have at least one component");
    // Blames the case only if lower-casing alone makes the text match: r.io/App does, r.io//App
    // stays a format error.
    if (HasUpper(text) && RE2::FullMatch(base::ToLower(text), ReferencePattern())) {
      return base::Fail("repository name must be lowercase");
    }
    return base::Fail("invalid reference format");
  }
  // The host and its slash count: r.io/ and 250 characters make 255 and pass, 251 fail.
  if (name.size() > kMaxNameLength) {
    return base::Failf("repository name must not be more than {} characters", kMaxNameLength);
  }
  ParsedReference out;
  if (!RE2::FullMatch(name, NamePattern(), &out.domain, &out.path)) return base::Fail("invalid reference format");
  out.tag = std::move(tag);
  if (!digest.empty()) {
    VELMOR_TRY(CheckDigest(digest));
    out.digest = std::move(digest);
  }
  return out;
}

base::Result<ParsedReference> ParseNormalized(std::string_view text) {
  if (RE2::FullMatch(text, IdentifierPattern())) {
    return base::Failf("invalid repository name ({}), cannot specify 64-byte hexadecimal strings", text);
  }
  std::string domain, remainder;
  const auto slash = text.find('/');
  const std::string_view first = slash == std::string_view::npos ? text : text.substr(0, slash);
  if (slash == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost" && !HasUpper(first))) {
    domain = std::string(kDockerHost);
    remainder = std::string(text);
  } else {
    domain = std::string(first);
    remainder = std::string(text.substr(slash + 1));
  }
  if (domain == kDockerLegacyHost) domain = std::string(kDockerHost);
  if (domain == kDockerHost && remainder.find('/') == std::string::npos) {
    remainder = std::string(kDockerOfficialNamespace) + "/" + remainder;
  }
  // Cuts at the first colon, leaving tags and digest digits out of the case check, since a tag may
  // hold upper case. With no colon the whole remainder is taken. Node is reported as library/Node,
  // the prefix having been added by then.
  const std::string_view remote = std::string_view(remainder).substr(0, remainder.find(':'));
  if (HasUpper(remote)) {
    return base::Failf("invalid reference format: repository name ({}) must be lowercase", remote);
  }
  return Parse(domain + "/" + remainder);
}

}  // namespace velmor::ocigrammar
