// The grammar of OCI content digests and image references, shared by the
// blob sources, the registry client and the manifest checks so that none
// of them has to link another for it.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace velmor::ocigrammar {

// The public Docker registry: references to it are written without a host
// and its credentials are filed under its legacy index URL.
inline constexpr std::string_view kDockerHost = "docker.io";
inline constexpr std::string_view kDockerLegacyHost = "index.docker.io";
inline constexpr std::string_view kDockerIndexURL = "https://index.docker.io/v1/";
inline constexpr std::string_view kDockerOfficialNamespace = "library";

// Longest repository name (host and path) a reference may have.
inline constexpr std::size_t kMaxNameLength = 255;

// Checks a digest ("sha256:" and 64 lower-case hex digits, or sha384 with
// 96, sha512 with 128) and gives its algorithm. The error is the bare
// reason: "invalid checksum digest format", "unsupported digest algorithm"
// or "invalid checksum digest length".
base::Result<base::HashAlgorithm> CheckDigest(std::string_view digest);

// "<algorithm>:<lower-case hex>" of data.
std::string DigestOf(base::HashAlgorithm algorithm, std::string_view data);
std::string_view AlgorithmName(base::HashAlgorithm algorithm);

// A reference split by the grammar. Domain is empty only for references
// parsed without normalisation that name no host.
struct ParsedReference {
  std::string domain;
  std::string path;
  std::string tag;
  std::string digest;

  // domain "/" path.
  std::string Name() const;
  // Name, then ":" tag and "@" digest as present.
  std::string String() const;
};

// The strict grammar: "[host[:port]/]component(/component)*[:tag][@digest]".
// Errors: "invalid reference format", "repository name must be
// lowercase", "repository name must not be more than 255 characters",
// "repository name must have at least one component", or the digest
// rule's reason.
base::Result<ParsedReference> Parse(std::string_view text);

// Parse after the familiar-name normalisation: a first component that is
// not a host (no "." or ":", not "localhost", no upper case) means the
// public Docker registry, whose legacy host becomes its canonical one and
// whose one-component names gain "library/". Upper case in the path fails
// with "invalid reference format: repository name (<path>) must be
// lowercase".
base::Result<ParsedReference> ParseNormalized(std::string_view text);

}  // namespace velmor::ocigrammar
