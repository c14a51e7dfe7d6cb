// Artifact references: registry host, repository path, tag and digest,
// parsed from what users write with the caller's defaults filled in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmor::oci {

struct Reference {
  std::string Registry;
  std::string Repository;
  std::string Tag;
  std::string Digest;

  // Registry "/" Repository.
  std::string Name() const;
  // Name "@" Digest when there is one, else Name ":" Tag.
  std::string Locator() const;
  // Digest when set, else Tag: the last element of a manifest request.
  std::string ManifestReference() const;
  // The last "/"-separated component of Repository.
  std::string ShortName() const;

  bool operator==(const Reference&) const = default;
};

// Parses text; a name that does not name its registry gets
// defaultRegistry (and, for a one-component name, defaultNamespace) in
// front. A reference without tag or digest is tagged "latest".
base::Result<Reference> ParseReferenceWithDefaults(std::string_view text, std::string_view defaultRegistry,
                                                   std::string_view defaultNamespace);

}  // namespace velmor::oci
