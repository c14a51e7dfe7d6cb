/*
 * Turns reference text into its parts and joins the parts back into the strings that requests and
 * messages need. Parsing trims and screens the text, puts the defaults in front when no registry
 * is named, and leaves the grammar to ocigrammar; only then is a missing tag filled in or the
 * digest checked. When a reference has both a tag and a digest, the joined forms use the digest.
 */
#include "oci/reference.h"

#include "base/text.h"
#include "oci/digest.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::oci {

std::string Reference::Name() const { return Registry + "/" + Repository; }

std::string Reference::Locator() const { return Digest.empty() ? Name() + ":" + Tag : Name() + "@" + Digest; }

std::string Reference::ManifestReference() const { return Digest.empty() ? Tag : Digest; }

std::string Reference::ShortName() const {
  const auto slash = Repository.rfind('/');
  return slash == std::string::npos ? Repository : Repository.substr(slash + 1);
}

namespace {

// Whether the name part names its registry: decided on the raw text,
// before the grammar sees it.
bool NamesRegistry(std::string_view name) {
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view first = name.substr(0, slash);
  // "team/app" has no dot or colon before its slash and so is a path on the default registry,
  // while "host:5000/app" and "localhost/app" name their own.
  return first.find_first_of(".:") != std::string_view::npos || first == "localhost" || first.starts_with('[');
}

}  // namespace

base::Result<Reference> ParseReferenceWithDefaults(std::string_view text, std::string_view defaultRegistry,
                                                   std::string_view defaultNamespace) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("reference is required");
  if (trimmed.find("://") != std::string::npos) return base::Fail("reference must not include a URL scheme");
  const auto at = trimmed.find('@');
  if (at != std::string::npos && trimmed.find('@', at + 1) != std::string::npos) {
    return base::Fail("invalid reference: repeated digest separator");
  }
  // Without an "@", at is npos and the whole text is the name.
  const std::string_view name = std::string_view(trimmed).substr(0, at);
  std::string full;
  if (!NamesRegistry(name)) {
    full = base::TrimRight(defaultRegistry, "/") + "/";
    if (name.find('/') == std::string_view::npos) {
      // An empty namespace leaves a double slash here, which the grammar then refuses.
      full += base::TrimRight(base::TrimLeft(defaultNamespace, "/"), "/") + "/";
    }
  }
  full += trimmed;
  auto parsed = ocigrammar::ParseNormalized(full);
  if (!parsed) {
    return base::Fail(base::Error::Wrapf(
        parsed.error(), fmt::format("invalid OCI reference {}: {}", base::Quote(trimmed), parsed.error().message())));
  }
  Reference out;
  out.Registry = std::move(parsed->domain);
  out.Repository = std::move(parsed->path);
  out.Tag = std::move(parsed->tag);
  // A reference with a digest but no tag keeps its tag empty; "latest" would claim something the
  // user did not write.
  if (parsed->digest.empty()) {
    if (out.Tag.empty()) out.Tag = "latest";
  } else {
    VELMOR_ASSIGN(out.Digest, ParseDigest(parsed->digest));
  }
  return out;
}

}  // namespace velmor::oci
