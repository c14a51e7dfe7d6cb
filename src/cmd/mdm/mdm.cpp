/*
 * Builds the `mdm` command tree and performs the system update behind its `update` child. The
 * child's flags are checked first; runSystemMDMUpdate then checks the user, the executable's path
 * and the runtime paths, and only after that sets up an mdm::Updater. A manual run makes one
 * update and prints its message. A scheduled run gives the same updater to mdm::RunScheduled
 * through callbacks and reports through the system logger instead of the output stream.
 */
#include "cmd/mdm/mdm.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "application/clock.h"
#include "base/stream_write.h"
#include "cmd/mdm/managed.h"
#include "mdm/updater.h"
#include "selfupdate/installation.h"

namespace velmor::cmd {
namespace mdm_command {
namespace {

// Works on the text alone: "/Library/VelmorMDM" gives "/Library", "/VelmorMDM" gives "/" and a
// bare "VelmorMDM" gives ".". A trailing slash counts as a separator, so "/a/b/" gives "/a/b".
std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::unique_ptr<cli::Command> newUpdateCommand(mdmUpdateDeps deps) {
  auto cmd = std::make_unique<cli::Command>("update", "Update the managed macOS runtime");
  cmd->args = cli::NoArgs;
  // The flag values exist only after parsing, so the run closure captures these pointers and reads
  // through them when the command runs.
  std::string* channel =
      cmd->Flags().String("channel", "", "", "select a release channel for a one-time update in manual mode");
  bool* scheduled = cmd->Flags().Bool("scheduled", "", false, "run continuously under the system LaunchDaemon");
  (void)cmd->Flags().MarkHidden("scheduled");  // the flag was just defined
  cmd->run = [deps = std::move(deps), channel, scheduled](cli::Command& c, const cli::Args&) -> base::Status {
    // An empty channel passes in both modes. "--channel beta --scheduled" is refused although beta
    // is a known channel, because the scheduled loop takes its channel from the device.
    if (!channel->empty() && ((*channel != "stable" && *channel != "beta") || *scheduled))
      return base::Fail("use --channel stable or --channel beta for a manual update");
    return runSystemMDMUpdate(c.Context(), c.OutOrStdout(), *scheduled, *channel, deps);
  };
  return cmd;
}

}  // namespace
}  // namespace mdm_command

mdmUpdateDeps defaultMDMUpdateDeps() {
  mdmUpdateDeps deps;
  deps.euid = [] { return ::geteuid(); };
  deps.executable = []() -> base::Result<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink neither ends the text with a zero nor reports that it was cut, so a result that
    // fills the whole buffer is refused as possibly incomplete.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return base::Fail("cannot find executable path");
    return std::string(buf, static_cast<std::size_t>(n));
  };
  // The running file itself, which a rename over its path leaves alone.
  deps.executableInfo = []() -> base::Result<struct stat> {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return base::Fail(base::Error::Errno("stat", "/proc/self/exe", errno));
    return st;
  };
  deps.base_url = std::string(selfupdate::DefaultDownloadsURL());
  deps.check_path = mdm::CheckSystemPath;
  deps.run = mdm::RunSystemCommand;
  deps.clock = application::dependencies::SystemClock();
  deps.jitter = mdm::RandomJitter;
  return deps;
}

base::Status runSystemMDMUpdate(const base::Context& ctx, std::ostream& out, bool scheduled,
                                std::string_view channel, const mdmUpdateDeps& deps) {
  if (deps.euid() != 0) return base::Fail("managed Velmor updates require macOS root privileges");
  auto executable = deps.executable();
  if (!executable) return base::Fail("cannot find executable path");
  const mdm::SystemLayer& layer = deps.layer;
  // Compared as text, so another spelling or a link that leads to the same file is refused too.
  if (*executable != layer.RuntimePath("bootstrap-velmor") && *executable != layer.RuntimePath("velmor"))
    return base::Fail("run the updater installed by the Velmor MDM bootstrap");
  // Checked from the outside in: for "/Library/VelmorMDM" first "/Library", then the directory,
  // then the executable. The flag is true for the two directories and false for the file; the
  // first failure ends the run before an updater exists.
  VELMOR_TRY(deps.check_path(mdm_command::parentDir(layer.runtime_dir), true));
  VELMOR_TRY(deps.check_path(layer.runtime_dir, true));
  VELMOR_TRY(deps.check_path(*executable, false));

  mdm::Updater updater;
  updater.layer = layer;
  updater.base_url = deps.base_url;
  updater.client = deps.client ? deps.client : std::make_shared<const http::Client>(mdm::NewUpdaterClient());
  updater.check_path = deps.check_path;
  updater.run = deps.run;
  // Holds its own copies of the check and the layer, though `layer` here is a reference.
  updater.channel = [check = deps.check_path, layer](const base::Context& c) {
    return mdm::DeviceChannel(c, check, layer);
  };

  if (!scheduled) {
    auto message = updater.Update(ctx, channel);
    if (!message) return base::Fail(message.error());
    // Success with nothing to tell; without this line the output would be a lone newline.
    if (message->empty()) return base::Ok();
    return base::WriteAll(out, *message + "\n");
  }

  // Read once before the loop starts, so that it describes the file this process was started from
  // and not one installed while it runs.
  VELMOR_ASSIGN(struct stat running, deps.executableInfo());
  mdm::Schedule schedule;
  // Refers to the local updater, so the schedule must not be used after this function returns. The
  // empty channel leaves the choice to updater.channel.
  schedule.update = [&updater](const base::Context& c) { return updater.Update(c, ""); };
  schedule.log = [run = deps.run](const base::Context& c, const std::string& text) {
    // "--" so that a message such as "--channel is only ..." is not an option.
    (void)run(c, "/usr/bin/logger", {"-t", "velmor-mdm-update", "--", text});  // the log is best effort
  };
  schedule.wait = [clock = deps.clock](const base::Context& c, std::chrono::nanoseconds d) {
    return application::SleepOn(c, *clock, d);
  };
  schedule.jitter = deps.jitter;
  return mdm::RunScheduled(ctx, layer.RuntimePath("velmor"), running, schedule);
}

std::unique_ptr<cli::Command> newMDMCommandWith(const base::Environment& env, mdmUpdateDeps deps) {
  auto cmd = std::make_unique<cli::Command>("mdm", "Run organization-managed macOS setup");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  // Its own hooks that do nothing: the root's pre-run and post-run never
  // run for the managed commands.
  cmd->persistent_pre_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  cmd->persistent_post_run = [](cli::Command&, const cli::Args&) { return base::Ok(); };
  // Derived while `deps` is still whole: the update command takes it by move at the end. The hook
  // command gets a copy of `managed`, the enroll command the original.
  mdmManagedDeps managed = mdmManagedDepsFrom(deps);
  cmd->AddCommand(newMDMHookCommand(env, managed));
  cmd->AddCommand(newMDMEnrollCommand(env, std::move(managed)));
  cmd->AddCommand(newMDMAgentConfigCommand());
  cmd->AddCommand(mdm_command::newUpdateCommand(std::move(deps)));
  return cmd;
}

std::unique_ptr<cli::Command> newMDMCommand(const base::Environment& env) {
  return newMDMCommandWith(env, defaultMDMUpdateDeps());
}

}  // namespace velmor::cmd
