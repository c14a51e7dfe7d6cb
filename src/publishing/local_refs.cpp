/*
 * Keeps local references pointing at package digests through compare-and-swap updates. A version
 * reference is first checked for being worth adding, then registered like any exact reference,
 * which reads the current target and swaps from it. An update that loses a race is judged by what
 * the reference names afterwards.
 */
#include "publishing/local_refs.h"

#include <fmt/format.h>

#include "base/text.h"
#include "repository/repository.h"

namespace velmor::publishing {

base::Status RegisterRefCAS(const base::Context& ctx, const application::Resolver& resolver,
                            std::string_view reference, std::string_view previous, std::string_view next) {
  auto st = resolver.UpdateRef(ctx, reference, previous, next);
  if (st || !st.error().Is(repository::ErrReferenceChanged())) return st;
  // Reads again only after a conflict. If that read fails or shows another digest, the caller gets
  // the original conflict, not the read's error.
  auto now = resolver.ResolveRecord(reference);
  if (now && now->Digest == next) return base::Ok();
  return st;
}

base::Status RegisterExactRef(const base::Context& ctx, const application::Resolver& resolver,
                              std::string_view reference, std::string_view digest) {
  auto current = resolver.ResolveRecord(reference);
  if (!current) {
    // Only a missing reference leads to creation; any other read error stops here, so an
    // unreadable reference is not taken for a new one.
    if (!base::IsNotExist(current.error())) return base::Fail(current.error());
    if (auto st = RegisterRefCAS(ctx, resolver, reference, "", digest); !st) {
      return base::Fail(base::Error::Wrapf(
          st.error(), fmt::format("create local reference {} -> {}: {}", reference, digest, st.error().message())));
    }
    return base::Ok();
  }
  if (current->Digest == digest) return base::Ok();
  // Swaps from the digest just read, so a move by someone else in between is not overwritten.
  if (auto st = RegisterRefCAS(ctx, resolver, reference, current->Digest, digest); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), fmt::format("retarget {} from {} to {}: {}", reference,
                                                                 current->Digest, digest, st.error().message())));
  }
  return base::Ok();
}

base::Status RegisterVersionRef(const base::Context& ctx, const application::Resolver& resolver,
                                const oci::Reference& ref, const repository::Record& rec) {
  const std::string version = base::TrimSpace(rec.Version);
  // Version "1.2.0" adds nothing to tag "1.2.0", but does to a reference that also carries a
  // digest.
  if (version.empty() || base::EqualFold(version, "latest") || (version == ref.Tag && ref.Digest.empty())) {
    return base::Ok();
  }
  const std::string reference = ref.Name() + ":" + version;
  if (reference == ref.Locator()) return base::Ok();
  if (auto st = RegisterExactRef(ctx, resolver, reference, rec.Digest); !st) {
    return base::Fail(base::Error::Wrapf(
        st.error(), fmt::format("register version reference {}: {}", reference, st.error().message())));
  }
  return base::Ok();
}

}  // namespace velmor::publishing
