/*
 * Carries the settled value to a command through its context: withSettled stores a shared copy
 * under a key private to this file, and settledFor reads it back or fails with the command's path.
 */
#include "cmd/settled.h"

#include "cli/command.h"

namespace velmor::cmd {
namespace {

const base::ContextKey<Settled> kSettledKey{"settled"};

}  // namespace

base::Context withSettled(const base::Context& ctx, Settled settled) {
  return ctx.WithValue(kSettledKey, std::make_shared<Settled>(std::move(settled)));
}

base::Result<std::shared_ptr<const Settled>> settledFor(const cli::Command& cmd) {
  std::shared_ptr<const Settled> settled = cmd.Context().Value(kSettledKey);
  if (!settled) return base::Failf("{}: the root's settings were not prepared for this command", cmd.CommandPath());
  return settled;
}

}  // namespace velmor::cmd
