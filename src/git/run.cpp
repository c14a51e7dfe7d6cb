/*
 * Turns a Call into a git command line and child environment, and hands it to the base runner. Run
 * goes through Command, which goes through Environment, so a caller that starts the child itself
 * gets the same rules.
 */
#include "git/run.h"

#include "base/text.h"

namespace velmor::git {

std::vector<std::string> Environment(std::vector<std::string> from, const std::vector<std::string>& extra) {
  // Stripping comes before the extras are set; the other way round, GIT_OPTIONAL_LOCKS=0 from
  // filesystemGit would be removed again.
  std::vector<std::string> env = base::EnvSet(base::EnvWithoutPrefix(std::move(from), "GIT_"), "LC_ALL", "C");
  for (const std::string& kv : extra) {
    auto eq = kv.find('=');
    // Without a '=', eq is npos: the whole entry becomes the name and the value is empty.
    std::string_view key = std::string_view(kv).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(kv).substr(eq + 1);
    env = base::EnvSet(std::move(env), key, value);
  }
  return env;
}

base::Command Command(const base::Environment& env, const Call& call) {
  base::Command cmd;
  cmd.argv = {"git"};
  if (!call.checkout.empty()) {
    cmd.argv.emplace_back("-C");
    cmd.argv.push_back(call.checkout);
  }
  // Git accepts -C and -c only ahead of the command, so args, which holds the command, goes last.
  for (const std::string& setting : call.config) {
    cmd.argv.emplace_back("-c");
    cmd.argv.push_back(setting);
  }
  cmd.argv.insert(cmd.argv.end(), call.args.begin(), call.args.end());
  cmd.env = Environment(env.Entries(), call.env);
  cmd.dir = call.dir;
  cmd.stdin_data = call.input;
  cmd.stdout_limit = call.output_limit;
  cmd.stderr_limit = call.error_limit;
  cmd.overflow = call.overflow;
  cmd.discard_stderr = call.discard_stderr;
  cmd.allow_exit_codes = call.allow_exit_codes;
  cmd.timeout = call.timeout;
  return cmd;
}

base::Result<base::RunResult> Run(const base::Context& ctx, const base::Environment& env, const Call& call) {
  return base::Run(ctx, Command(env, call));
}

base::Error Explain(const Call& call, const base::Error& err) {
  std::string text = "git";
  for (const std::string& arg : call.args) text += " " + arg;
  text += ": " + err.message();
  // An error that carries no RunResult has no git output to quote and ends after its own message.
  if (const auto* res = err.As<base::RunResult>(); res != nullptr) {
    std::string said = base::TrimSpace(res->stderr_data);
    if (!said.empty()) text += " (" + said + ")";
  }
  return base::Error::Wrapf(err, std::move(text));
}

Call filesystemGit(std::string_view dir, std::vector<std::string> args) {
  Call call;
  call.checkout = std::string(dir);
  call.args = std::move(args);
  call.env = {std::string(kNoOptionalLocks)};
  return call;
}

}  // namespace velmor::git
