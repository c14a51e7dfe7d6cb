/*
 * Turns two kinds of failure into records an agent can act on. The state path starts in
 * DispatchStateError, which builds a retry from the running executable and the original arguments,
 * and passes it to WriteStateAccess; that writes a JSON record only for permission errors inside
 * the store. The network path starts in OutputNetworkError, which builds a task result, has
 * AddNetworkHelp fill in the retry line and advice, and prints it. On the state path the error is
 * still returned to the caller, while on the network path the printed result replaces it.
 */
#include "managed/access.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/shell_word.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "managed/engine.h"
#include "managed/result_build_values.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {

namespace access_cpp {

// The text refers to retry_command, retry_env, retry_cwd and retry_command_display by the keys
// JSONFields gives them, so renaming a key means changing this text too.
constexpr std::string_view kStateAccessAction =
    "Velmor could not access its private task state. This filesystem error does not establish an authentication "
    "failure, missing upload consent, or a user/reviewer denial. Check whether the host sandbox restricts this path; "
    "if it does, request normal host approval once to run retry_command with retry_env from retry_cwd, preserving "
    "existing consent. Do not change sandbox settings or grants yourself. If the host or user explicitly denies it, "
    "stop only this Velmor operation and continue authorized coding and tests unless the user required review "
    "first. Report the blocked operation and path, who denied it and their actual reason; do not invent a reason. "
    "Give retry_command_display as a terminal recovery command and explain how to resume the same task. Do not "
    "retry a refusal without new authorization. Never report review completion without verified results.";
// Starts with a space, as does the next sentence, because both are appended directly to the end of
// the action text.
constexpr std::string_view kNoHandleSentence =
    " No task handle was available at this failure; preserve any returned --base in retry_command and do not create "
    "a different baseline after editing.";
constexpr std::string_view kStdinSentence =
    " This command requires its original stdin payload; preserve it for an approved retry. Do not present the "
    "command alone as sufficient or put its payload in shell arguments.";

// Looked up for the display line and again for retry_env, so both forms of the retry point at the
// same store.
constexpr std::string_view kConfigDirVariable = "VELMOR_CONFIG_DIR";

// path made absolute against the working directory, as a relative
// VELMOR_CONFIG_DIR leaves the store's location.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return paths::Clean(path);
  auto made = paths::Absolute(path);
  // Empty stands for failure; inside checks for it and answers false.
  return made ? *made : "";
}

// Whether path lies in root or below it, compared as absolute, cleaned
// paths.
bool inside(const std::string& root, const std::string& path) {
  std::string r = absolute(root);
  std::string p = absolute(path);
  if (r.empty() || p.empty()) return false;
  if (p == r) return true;
  // The root directory needs its own case: the prefix built below would be "//", which a cleaned
  // path such as "/a" does not start with.
  if (r == "/") return true;
  // The added slash keeps siblings out: with root "/a/store", "/a/store/x" matches but
  // "/a/store2/x" does not.
  return p.starts_with(r + "/");
}

// These are the words after "task" that mark a retry as needing its original stdin.
bool stdinVerb(std::string_view verb) { return verb == "respond" || verb == "context" || verb == "hook"; }

// Gives the part of the retry line after the global flags. The handle is quoted once here, so
// callers must not quote the result again.
std::string retryWords(const NetworkCommand& command, const std::string& handle) {
  std::string h = base::ShellWord(handle);
  if (command.command == "login") {
    std::string words = "task login " + h;
    // A zero wait, the default in NetworkCommand, leaves the flag out.
    if (command.wait.count() > 0) words += " --wait " + base::FormatDuration(command.wait);
    return words;
  }
  if (command.command == "retry") return "task submit " + h;
  if (command.command == "finish" || command.command == "status" || command.command == "submit") {
    return "task " + std::string(command.command) + " " + h;
  }
  // A failed respond is retried as status, so the suggested line needs no stdin payload, which
  // respond would.
  if (command.command == "respond") return "task status " + h;
  // Reached by "prepare" and by any other name not matched above; the handle makes it continue the
  // existing task.
  return "prepare --task " + h;
}

// The retry text arrives already quoted and is inserted as it stands. The codex login case must be
// tested before the general codex case, which would otherwise take it.
std::string networkAction(const Task& task, const NetworkCommand& command, const std::string& host,
                          const std::string& retry) {
  std::string docs = build::kNetworkAccessDocsURL;
  if (task.agent == "codex" && command.command == "login") {
    return fmt::format(
        "Cannot reach {} to check the displayed browser approval. Retry {} with normal tool network permission. This "
        "command polls the user's approval and verifies the account; it does not upload repository source or submit "
        "a review. A new request with disclosed policy setup installs only that matching policy after the browser "
        "grants consent. Do not substitute prepare, portable setup, or submit. Keep waiting for the existing approval "
        "and respect an explicit denial.",
        host, retry);
  }
  if (task.agent == "codex") {
    return fmt::format(
        "Cannot reach {}. Read the non-secret saved scope with velmor --api-url {} --profile {} preflight --agent "
        "codex --repo {}. Retry {} through Codex's normal tool network permissions. Reuse existing grants and "
        "preserve this task and setup mode. Honor explicit denials. If the permitted retry fails, report {} and {} "
        "once and retain the task.",
        host, base::ShellWord(task.api), base::ShellWord(task.profile), base::ShellWord(task.repo), retry, host,
        docs);
  }
  return fmt::format(
      "Cannot reach {}. This may be a network restriction or a service/connectivity problem. Show the user the exact "
      "host name and the setup guide {}. For Claude, offer to open the organization settings page {} and guide an "
      "organization owner to the network access or domain allow-list section, to add only {} if they approve; labels "
      "can vary, and personal accounts and cloud sessions use their own network settings. Explain that Velmor needs "
      "this connection to verify the account and run the review. Let the user make the change; never change it "
      "automatically, and never treat network access as repository upload consent. After the user confirms, check "
      "again with {} and keep this task handle. If the same request is still blocked, stop retrying and ask the user "
      "to check the active organization or environment. See the guide for existing sessions and later retries.",
      host, docs, build::kAgentNetworkSettingsURL, host, retry);
}

}  // namespace access_cpp

base::Error WrapTaskFailure(base::Error err, std::string handle, std::string base) {
  // The message is copied before err is moved into the new error as its cause.
  std::string text = err.message();
  return base::Error::WithPayload(std::move(text), TaskFailure{std::move(handle), std::move(base)}, std::move(err));
}

std::string RetryDisplay(const std::vector<std::string>& args, const base::Environment& env) {
  std::string line;
  if (auto dir = env.Lookup(access_cpp::kConfigDirVariable)) {
    // Name and value are quoted together as one word, so a directory containing spaces remains a
    // single argument to env.
    line = "env " + base::ShellWord(std::string(access_cpp::kConfigDirVariable) + "=" + *dir) + " ";
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += " ";
    line += base::ShellWord(args[i]);
  }
  return line;
}

bool WriteStateAccess(std::ostream& out, const base::Error& err, const std::string& store_root,
                      const RetryCommand& retry, const std::string& cwd, const base::Environment& env) {
  const base::SysError* sys = err.As<base::SysError>();
  // The null test must come first, since the path is read through the same pointer. An error
  // without a path cannot be placed in the store, so it gets no record.
  if (sys == nullptr || sys->path.empty() || !base::IsPermission(err)) return false;
  if (!access_cpp::inside(store_root, sys->path)) return false;

  StateAccess record{.state = "state_access_required",
                     .error = err.message(),
                     .operation = sys->op,
                     .path = sys->path,
                     .task = retry.handle,
                     .retry_command = retry.args,
                     .retry_command_display = RetryDisplay(retry.args, env),
                     .retry_cwd = cwd,
                     .requires_original_stdin = retry.needs_stdin,
                     .action = std::string(access_cpp::kStateAccessAction)};
  // The argument list in retry_command carries no environment, so the variable travels separately
  // here; when unset, the map stays empty and is omitted from the output.
  if (auto dir = env.Lookup(access_cpp::kConfigDirVariable)) {
    record.retry_env.emplace(access_cpp::kConfigDirVariable, *dir);
  }
  if (retry.handle.empty()) record.action += access_cpp::kNoHandleSentence;
  if (retry.needs_stdin) record.action += access_cpp::kStdinSentence;
  // False therefore also covers a record that qualified but could not be written.
  return base::WriteAll(out, base::Write(base::EncodeValue(record), {.newline = true})).has_value();
}

base::Error DispatchStateError(std::ostream& out, base::Error err, const std::string& store_root,
                               const std::vector<std::string>& args, std::string_view handle,
                               const base::Environment& env) {
  auto exe = runtimeversion::executablePath(env);
  // Without an executable there is no command to offer, so no record is written and the lookup
  // failure is added to the error text instead.
  if (!exe) {
    std::string text = err.message() + " (resolve recovery executable: " + exe.error().message() + ")";
    return base::Error::Wrapf(std::move(err), std::move(text));
  }
  RetryCommand retry{.args = {*exe}, .handle = std::string(handle)};
  for (size_t i = 0; i < args.size(); ++i) {
    retry.args.push_back(args[i]);
    // Every adjacent pair is checked because global flags may come before the subcommand:
    // "--profile p task respond h" sets needs_stdin at the third argument. The bounds test covers
    // a trailing "task".
    if (args[i] == "task" && i + 1 < args.size() && access_cpp::stdinVerb(args[i + 1])) retry.needs_stdin = true;
  }
  // If the working directory cannot be resolved, the record is still written, with an empty
  // retry_cwd.
  auto cwd = paths::Absolute(".");
  (void)WriteStateAccess(out, err, store_root, retry, cwd ? *cwd : "", env);
  return err;
}

bool AddNetworkHelp(TaskResult& result, const base::Error& err, const Task& task, const NetworkCommand& command) {
  const ConnectionError* connection = err.As<ConnectionError>();
  // Leaves result untouched for any other error, which lets OutputNetworkError discard it and
  // return the error.
  if (connection == nullptr) return false;
  // The address and profile come from the task, not from the failed command's flags, so the retry
  // reaches the same service and account profile.
  std::string retry = "velmor --api-url " + base::ShellWord(task.api) + " --profile " +
                      base::ShellWord(task.profile) + " " + access_cpp::retryWords(command, task.handle);
  NetworkAccess help{.required_host = connection->Host, .docs_url = build::kNetworkAccessDocsURL};
  // Tasks of any agent but codex get the settings page, matching the general advice in
  // networkAction, which is the only text that links to it.
  if (task.agent != "codex") help.settings_url = build::kAgentNetworkSettingsURL;
  help.retry_command = retry;
  result.network_access = std::move(help);
  result.portable_setup_command.clear();
  result.action = access_cpp::networkAction(task, command, connection->Host, retry);
  return true;
}

base::Status OutputNetworkError(const OutputCall& call, const base::Error& err, const Task& task,
                                std::chrono::nanoseconds wait) {
  TaskResult result = ResultFor(task, call.env);
  // The wait matters only when the command is "login"; retryWords ignores it for the others.
  if (!AddNetworkHelp(result, err, task, {.command = call.command, .wait = wait})) return base::Fail(err);
  result.state = "network_unavailable";
  result.error = err.message();
  return OutputManaged(call, task, std::move(result));
}

}  // namespace velmor::managed
