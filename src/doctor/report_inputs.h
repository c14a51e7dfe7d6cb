// What the report is collected from: children with bounded output,
// reads that follow no link, and the small parsers of what git prints.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"

namespace velmor::doctor {

// The bound of every read and of every child's kept output.
inline constexpr std::size_t kReadLimit = 4u << 20;

struct CommandOutput {
  // Standard output, at most kReadLimit bytes of it (the rest is drained
  // and dropped so that the child never blocks).
  std::string out;
  // A start failure, a non-zero exit or the 15 s limit.
  base::Status status = base::Ok();
};

// The environment of the report's children: env without GIT_*, with
// optional locks and terminal prompts off.
std::vector<std::string> childEnvironment(const base::Environment& env);

// Runs program in dir under ctx and a 15 s limit of its own, standard
// error discarded. A name without a slash is found in env's PATH, whose
// relative entries never count.
CommandOutput command(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                      std::string_view program, const std::vector<std::string>& args);
// The same for `git args...`, started through the git package over env
// (its GIT_* left out, optional locks and terminal prompts off), with
// core.fsmonitor off, so that a checkout's setting never runs a program.
CommandOutput gitCommand(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                         const std::vector<std::string>& args);

// The file rel below root: each component a real directory entry (no
// link), the file regular and at most kReadLimit bytes, opened without
// waiting. Anything else gives nothing. root itself is not examined.
std::optional<std::string> readFile(const std::string& root, std::string_view rel);
// The file decoded as a JSON object; an empty object otherwise.
base::JSON readObject(const std::string& root, std::string_view rel);

// The real subdirectories (no links) of dir in name order, at most limit.
std::vector<std::string> directories(const std::string& dir, std::size_t limit);

// Whether a recorded process id names a live process: a whole number in
// the process-id range whose null signal succeeds or is refused only for
// permission.
bool processExists(const base::JSON& value);

// host/path of a remote URL (scp form or with a scheme), ".git" dropped;
// "[local or unrecognized remote]" for anything else.
std::string originIdentity(std::string_view remote);

// Counts of the two-character codes of `git status --porcelain=v1 -z`,
// a rename's or copy's source record skipped.
std::map<std::string, int> statusCounts(std::string_view porcelain);

// The redaction of a whole value: past 12 levels null, lists cut to 200,
// keys and texts redacted.
base::JSON clean(const base::JSON& value, int depth, const std::string& root, const std::string& home);

// Lines of a hook settings file that name the program's hook commands.
base::JSON hookCommandLines(std::string_view content);

}  // namespace velmor::doctor
