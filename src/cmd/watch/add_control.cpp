#include "cmd/watch/add_control.h"

#include <chrono>

#include "base/json.h"
#include "base/json_record.h"
#include "base/stream_write.h"
#include "paths/paths.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/protocol.h"

namespace velmor::cmd {
namespace add_control {

// Adding scans the directory and takes its baseline before answering.
constexpr std::chrono::seconds kAddTimeout{25};

// The validator sees the command read-only; whether a flag was given does
// not change it.
bool routed(const cli::Command& cmd) { return const_cast<cli::Command&>(cmd).Flags().Changed("control"); }

base::Status runControl(cli::Command& cmd, const cli::Args& args) {
  if (args.size() != 1) return base::Failf("accepts {} arg(s), received {}", 1, args.size());
  VELMOR_ASSIGN(std::string key, cmd.Flags().GetString("control"));
  if (!sessionwatch::validControlKey(key)) return base::Fail("a valid watch control key is required");
  // The path as the agent named it: the watcher decides what it resolves to.
  VELMOR_ASSIGN(std::string dir, paths::Absolute(args[0]));
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kAddTimeout);
  sessionwatch::Response reply;
  if (auto sent = sessionwatch::AddDirectory(ctx, key, dir, reply); !sent) {
    cancel();
    return base::Fail(base::Error::Wrap(sent.error(), "add directory to watcher"));
  }
  cancel();
  base::JSON out = base::JSON::object();
  out["added"] = dir;
  std::ostream& o = cmd.OutOrStdout();
  o << base::Write(out) << "\n";
  return base::FlushOutput(o);
}

}  // namespace add_control

void attachWatchAddControl(cli::Command& add) {
  add.Flags().String("control", "", "", "watch control key supplied by this request's hook");
  // The control route takes exactly one directory; its own run says so.
  cli::PositionalArgs own = std::move(add.args);
  add.args = [own](const cli::Command& c, const cli::Args& a) -> base::Status {
    if (add_control::routed(c) || !own) return base::Ok();
    return own(c, a);
  };
  // The agent's call settles no profile and needs no setup: the watcher
  // it reaches has resolved all of that already.
  add.persistent_pre_run = [](cli::Command& c, const cli::Args& a) -> base::Status {
    if (add_control::routed(c)) return base::Ok();
    for (cli::Command* p = c.Parent(); p != nullptr; p = p->Parent()) {
      if (p->persistent_pre_run) return p->persistent_pre_run(c, a);
    }
    return base::Ok();
  };
  cli::RunFunc own_run = std::move(add.run);
  add.run = [own_run](cli::Command& c, const cli::Args& a) -> base::Status {
    if (add_control::routed(c)) return add_control::runControl(c, a);
    return own_run(c, a);
  };
}

}  // namespace velmor::cmd
