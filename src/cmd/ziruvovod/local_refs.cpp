/*
 * Points a local reference at a digest by compare-and-swap. registerExactRef reads the current
 * state and chooses between creating, moving and doing nothing; registerRefCAS does the swap and
 * settles a lost race.
 */
#include "cmd/ziruvovod/local_refs.h"

#include <fmt/format.h>

#include "repository/repository.h"

namespace velmor::cmd {

base::Status registerRefCAS(const base::Context& ctx, const application::Resolver& resolver, std::string_view reference,
                            std::string_view previous, std::string_view next) {
  base::Status updated = resolver.UpdateRef(ctx, reference, previous, next);
  // Only a lost race goes on to the second look; success and other errors return at once.
  if (updated || !updated.error().Is(repository::ErrReferenceChanged())) return updated;
  auto now = resolver.ResolveRecord(reference);
  // If two processes both move a reference to D, the loser finds D here and succeeds. Otherwise
  // the first error is returned, even if this read failed.
  if (now && now->Digest == next) return base::Ok();
  return updated;
}

base::Status registerExactRef(const base::Context& ctx, const application::Resolver& resolver, std::string_view reference,
                              std::string_view digest) {
  auto current = resolver.ResolveRecord(reference);
  if (!current) {
    // Only a missing reference may be created; other read errors are passed on.
    if (!base::IsNotExist(current.error())) return base::Fail(current.error());
    if (auto st = registerRefCAS(ctx, resolver, reference, "", digest); !st) {
      return base::Fail(base::Error::Wrapf(
          st.error(), fmt::format("create local reference {} -> {}: {}", reference, digest, st.error().message())));
    }
    return base::Ok();
  }
  if (current->Digest == digest) return base::Ok();
  if (auto st = registerRefCAS(ctx, resolver, reference, current->Digest, digest); !st) {
    return base::Fail(base::Error::Wrapf(st.error(), fmt::format("retarget {} from {} to {}: {}", reference,
                                                                 current->Digest, digest, st.error().message())));
  }
  return base::Ok();
}

}  // namespace velmor::cmd
