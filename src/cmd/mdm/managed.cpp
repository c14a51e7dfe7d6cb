/*
 * Implements the `mdm` subcommands for hooks, enrollment and agent settings. The first two share
 * runMDM, which calls managedMDMOperation and reduces any failure to a fixed message. The
 * operation reads the preferences, enrols when the call may do so, applies the Codex policy where
 * needed, and for a hook passes the input to a child `watch agent` whose JSON becomes the answer.
 * Enrollment has to come first, as both children work in the home it fills. The settings command
 * goes straight to writeMDMAgentConfig.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <istream>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/stream_write.h"
#include "cmd/mdm/managed.h"
#include "paths/paths.h"

namespace velmor::cmd {
namespace mdm_managed {
namespace {

using namespace std::chrono_literals;

// 1 MiB of hook input; more is refused, not cut.
constexpr std::size_t kMaxHookInput = 1 << 20;
constexpr std::size_t kMaxHookOutput = 4 << 20;

base::Result<std::string> readInput(std::istream& in) {
  std::string data;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the stream's fail bit, yet gcount still has
    // its bytes. That is why they are appended before the loop tests the stream, and why only
    // bad() counts as an error below.
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so an endless input is held to the limit plus at most one 64 KiB
    // buffer.
    if (data.size() > kMaxHookInput) return base::Fail("invalid managed hook input");
  }
  if (in.bad()) return base::Fail("invalid managed hook input");
  return data;
}

// Runs the child to its end and returns the JSON it printed. A failed run and unreadable output
// give the same error, without any of the child's text.
base::Result<base::JSON> forwardToWatch(const base::Context& ctx, const std::string& executable,
                                        const mdmProfile& profile, const std::string& agent, const std::string& home,
                                        const base::Environment& env, const std::string& input) {
  base::Command cmd{.argv = {executable, "--api-url", profile.apiURL, "watch", "agent", "--agent", agent,
                             "--manager-home", home}};
  cmd.env = env.Entries();
  cmd.stdin_data = input;
  cmd.stdout_limit = kMaxHookOutput;
  cmd.overflow = base::OutputOverflow::kFail;
  cmd.discard_stderr = true;
  auto run = base::Run(ctx, cmd);
  if (!run) return base::Fail("managed review hook failed");
  auto doc = base::Parse(run->stdout_data);
  if (!doc) return base::Fail("managed review hook failed");
  return doc;
}

}  // namespace
}  // namespace mdm_managed

// For the children, which get the service and the home as arguments: these variables of the user's
// session are not handed down to them.
base::Environment mdmCleanEnvironment(const base::Environment& env) {
  return env.Without("VELMOR_TOKEN").Without("VELMOR_CONFIG_DIR").Without("VELMOR_PROFILE").Without("VELMOR_API_URL");
}

base::Result<std::string> mdmManagerHome(const base::Environment& env) {
  // The configuration directory's platform location, not the program's
  // own directory in it.
  VELMOR_ASSIGN(std::string config, paths::ConfigDir(env));
  // A sibling of the program's own directory: "/a/b" gives "/a/Velmor MDM".
  return paths::Join({paths::Clean(config + "/.."), "Velmor MDM"});
}

// The update command's dependencies with a clock added. `now` is a function, so the time is read
// when an operation asks for it, not when the commands are built.
mdmManagedDeps mdmManagedDepsFrom(const mdmUpdateDeps& deps) {
  return {.euid = deps.euid,
          .executable = deps.executable,
          .layer = deps.layer,
          .check_path = deps.check_path,
          .run = deps.run,
          .now = [] { return base::Time::FromSys(std::chrono::system_clock::now()); }};
}

mdmManagedDeps defaultMDMManagedDeps() { return mdmManagedDepsFrom(defaultMDMUpdateDeps()); }

// For a hook, `agent` names the caller and the result is the answer to print; for an enrollment
// `agent` is not used and `in` is not read.
base::Result<base::JSON> managedMDMOperation(const base::Context& ctx, std::istream& in, bool hook,
                                             const std::string& agent, const base::Environment& env,
                                             const mdmManagedDeps& deps) {
  namespace mm = mdm_managed;
  // Before input or preferences are read, so root never creates a manager home.
  if (deps.euid() == 0) return base::Fail("managed enrollment runs in a macOS user session");
  std::string input, event;
  if (hook) {
    VELMOR_ASSIGN(input, mm::readInput(in));
    auto doc = base::Parse(input);
    if (!doc || !doc->is_object()) return base::Fail("invalid managed hook input");
    // An event that is missing or not text stays "" and is treated like any event other than a
    // submitted prompt: it does not enrol.
    if (auto it = doc->find("hook_event_name"); it != doc->end() && it->is_string()) event = it->get<std::string>();
  }
  VELMOR_ASSIGN(std::string preferences, readMDMPreferences(deps.check_path, deps.layer));
  VELMOR_ASSIGN(mdmProfile profile, parseMDMProfile(preferences));
  const auto listed = [&](std::string_view a) {
    return std::find(profile.agents.begin(), profile.agents.end(), a) != profile.agents.end();
  };
  // An agent the preferences do not list gets an empty object: nothing is enrolled and no child
  // runs.
  if (hook && !listed(agent)) return base::JSON::object();
  VELMOR_ASSIGN(std::string home, mdmManagerHome(env));
  auto executable = deps.executable();
  if (!executable) return base::Fail("cannot find executable path");
  const base::Environment childEnv = mdmCleanEnvironment(env);

  if (!hook || event == "UserPromptSubmit") {
    VELMOR_TRY(enrollMDM(ctx, home, deps.now(),
                         {.apiURL = profile.apiURL,
                          .enrollmentKey = profile.enrollmentKey,
                          .workEmail = profile.workEmail,
                          .agents = profile.agents}));
    // A hook applies the policy only for its own agent: with both agents listed, a Claude prompt
    // leaves the Codex policy alone. The enroll command has no agent and goes by the list.
    if (hook ? agent == "codex" : listed("codex"))
      VELMOR_TRY(applyMDMCodexPolicy(ctx, *executable, home, profile.apiURL, childEnv));
  } else {
    // Not enrolled yet: only a submitted prompt enrols.
    if (auto st = base::Stat(paths::Join({home, "state.json"})); !st) {
      if (base::IsNotExist(st.error())) return base::JSON::object();
      return base::Fail(st.error());
    }
  }
  if (!hook) {
    base::JSON result = base::JSON::object();
    result["agents"] = profile.agents;
    result["status"] = "enrolled";
    return result;
  }
  // The input goes on as the bytes that were read, not as the parsed document written out again.
  return mm::forwardToWatch(ctx, *executable, profile, agent, home, childEnv, input);
}

// A failed hook still succeeds towards the agent, with an empty object as its answer; only the
// enroll command returns the failure.
base::Status runMDM(cli::Command& cmd, const std::string& agent, bool hook, const base::Environment& env,
                    const mdmManagedDeps& deps) {
  auto result = managedMDMOperation(cmd.Context(), cmd.InOrStdin(), hook, agent, env, deps);
  if (!result) {
    // Only one of two fixed words leaves the process: the underlying error
    // may quote the service's answer, and nothing near the key or the
    // token may reach the system log or the agent.
    const char* message = result.error().Is(errMDMEnrollmentDenied()) ? "Managed Velmor enrollment denied."
                                                                        : "Managed Velmor setup unavailable.";
    {
      // One second at most, so a hanging logger cannot hold up the agent that waits for the hook.
      auto [logCtx, cancel] = base::Context::WithTimeout(cmd.Context(), std::chrono::seconds(1));
      (void)deps.run(logCtx, "/usr/bin/logger", {"-t", "velmor-mdm", message});  // best effort
      cancel();
    }
    if (!hook) return base::Fail(message);
    result = base::JSON::object();
  }
  return base::WriteAll(cmd.OutOrStdout(), base::Write(*result, {.sort_keys = true, .newline = true}));
}

std::unique_ptr<cli::Command> newMDMHookCommand(const base::Environment& env, mdmManagedDeps deps) {
  auto cmd = std::make_unique<cli::Command>("hook", "Run a managed coding-agent hook");
  cmd->args = cli::NoArgs;
  // The pointer is captured, not the text: the flag is still empty here and is filled when the
  // command line is parsed, before run reads it.
  std::string* agent = cmd->Flags().String("agent", "", "", "coding agent");
  cmd->run = [env, deps = std::move(deps), agent](cli::Command& c, const cli::Args&) {
    return runMDM(c, *agent, true, env, deps);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newMDMEnrollCommand(const base::Environment& env, mdmManagedDeps deps) {
  auto cmd = std::make_unique<cli::Command>("enroll", "Enroll the managed macOS user");
  cmd->args = cli::NoArgs;
  cmd->run = [env, deps = std::move(deps)](cli::Command& c, const cli::Args&) {
    // No agent flag here: the empty name goes with hook = false, where it is not looked at.
    return runMDM(c, "", false, env, deps);
  };
  return cmd;
}

// systemRoot is only put in front of the Codex file's path in a merge. Without --merge-codex its
// value stays empty and the settings go to standard output.
std::unique_ptr<cli::Command> newMDMAgentConfigCommand(std::string systemRoot) {
  auto cmd = std::make_unique<cli::Command>("agent-config", "Generate managed coding-agent settings");
  cmd->args = cli::NoArgs;
  std::string* agent = cmd->Flags().String("agent", "", "", "coding agent");
  std::string* merge = cmd->Flags().String("merge-codex", "", "", "merge into the system Codex hook file");
  cmd->run = [agent, merge, systemRoot = std::move(systemRoot)](cli::Command& c, const cli::Args&) {
    return writeMDMAgentConfig(c.OutOrStdout(), *agent, *merge, systemRoot);
  };
  return cmd;
}

}  // namespace velmor::cmd
