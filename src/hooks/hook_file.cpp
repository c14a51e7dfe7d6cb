/*
 * Edits and inspects the JSON file in which a coding agent lists its hooks. An edit reads the
 * file, builds the complete new text in memory, saves the old bytes to a backup and then replaces
 * the file; if the write reports a change since the read, the round starts again from a fresh
 * read. A handler counts as the caller's when its command contains the marker, so install and
 * removal share one path and differ in whether a new group is appended. The edit also runs the
 * installed check's shape test on its result, so what it writes can be read back by that check.
 */
#include "hooks/hook_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/userfile.h"
#include "agentfiles/spelled_json.h"

namespace velmor::hooks {

using agentfiles::ParseSpelled;
using agentfiles::SpelledJSON;
using agentfiles::WriteSpelledSorted;

namespace hook_file {

// Settings files are small; this only keeps a hostile one from filling
// memory.
constexpr std::size_t kMaxSettingsBytes = 4 << 20;
// How often a file that keeps changing under us is read and merged again.
constexpr int kMergeAttempts = 4;

using Kind = SpelledJSON::Kind;

std::string baseName(std::string_view path) { return std::filesystem::path(path).filename().string(); }

// The join is textual and never looks at the disk: "/x/" with "hooks.json" gives "/x/hooks.json",
// and a relative directory such as "rel/c" stays relative.
std::string joined(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// PostToolUseFailure falls through to the empty text. That text is not written, because the
// message is set for hooks.json alone and that file's event set lacks this event.
std::string_view statusMessage(std::string_view event) {
  if (event == "UserPromptSubmit") return "Velmor: capture task";
  if (event == "PreToolUse") return "Velmor: track upcoming changes";
  if (event == "PostToolUse") return "Velmor: capture changes";
  if (event == "Stop") return "Velmor: review changes";
  return {};
}

bool toolEvent(std::string_view event) {
  return event == "PreToolUse" || event == "PostToolUse" || event == "PostToolUseFailure";
}

// Builds one group holding one handler. The order of the Set calls does not reach the file, since
// the settings are written with sorted keys.
SpelledJSON programGroup(std::string_view file, std::string_view event, std::string_view command) {
  SpelledJSON handler = SpelledJSON::Object();
  handler.Set("type", SpelledJSON::String("command"));
  handler.Set("command", SpelledJSON::String(std::string(command)));
  handler.Set("timeout", SpelledJSON::Number(std::to_string(kHookTimeoutSeconds)));
  if (file == "hooks.json") handler.Set("statusMessage", SpelledJSON::String(std::string(statusMessage(event))));
  SpelledJSON handlers = SpelledJSON::Array();
  handlers.items.push_back(std::move(handler));
  SpelledJSON group = SpelledJSON::Object();
  group.Set("hooks", std::move(handlers));
  if (toolEvent(event)) group.Set("matcher", SpelledJSON::String(".*"));
  return group;
}

// The test is a plain substring search, so a handler installed with an older command is still
// recognised as long as it holds the same marker. An empty marker would match every string
// command; a missing or null command is never a match.
bool owned(const SpelledJSON& handler, std::string_view marker) {
  const SpelledJSON* command = handler.Find("command");
  return command != nullptr && command->is(Kind::String) && command->text.find(marker) != std::string::npos;
}

// The event's groups with the caller's handlers taken out (and ours
// appended unless removing).
base::Result<SpelledJSON> editedGroups(const SpelledJSON* current, std::string_view file, std::string_view event,
                                       std::string_view command, std::string_view marker, bool remove) {
  SpelledJSON groups = SpelledJSON::Array();
  if (current != nullptr && !current->is(Kind::Null)) {
    // A shape that cannot be understood fails the whole edit instead of being dropped, so a user's
    // odd entry is not silently lost.
    if (!current->is(Kind::Array)) return base::Failf("invalid {} hooks", event);
    for (const SpelledJSON& group : current->items) {
      if (!group.is(Kind::Object)) return base::Fail("invalid hook group");
      const SpelledJSON* handlers = group.Find("hooks");
      if (handlers == nullptr || !handlers->is(Kind::Array)) return base::Fail("invalid handlers");
      SpelledJSON kept = SpelledJSON::Array();
      for (const SpelledJSON& handler : handlers->items) {
        if (!handler.is(Kind::Object)) return base::Fail("invalid handler");
        if (!owned(handler, marker)) kept.items.push_back(handler);
      }
      // A group with no handlers left disappears, including one that was already empty in the
      // file. Groups that keep at least one handler stay in their old order.
      if (kept.items.empty()) continue;
      // The group is copied and only its handler list replaced, which keeps its matcher and any
      // unknown keys.
      SpelledJSON rest = group;
      rest.Set("hooks", std::move(kept));
      groups.items.push_back(std::move(rest));
    }
  }
  // On removal nothing is appended, so an event without other handlers ends as an empty list, not
  // as a missing key.
  if (!remove) groups.items.push_back(programGroup(file, event, command));
  return groups;
}

// Declared ahead for edited; the body stands below with the rest of the installed check.
std::string shapeError(const SpelledJSON& settings);

// The new content of the settings file at path, given what it holds.
base::Result<std::string> edited(const std::string& path, const base::UserFile& read, std::string_view command,
                                 std::string_view marker, bool remove) {
  SpelledJSON settings = SpelledJSON::Object();
  if (read.exists) {
    auto parsed = ParseSpelled(read.data);
    // A top-level null is refused here although shapeError accepts it: installing into such a file
    // fails, while the installed check answers false.
    if (!parsed || !parsed->is(Kind::Object)) return base::Failf("invalid hook settings: {}", path);
    settings = std::move(*parsed);
  }
  SpelledJSON hooks = SpelledJSON::Object();
  if (const SpelledJSON* current = settings.Find("hooks"); current != nullptr && !current->is(Kind::Null)) {
    if (!current->is(Kind::Object)) return base::Failf("invalid hooks in {}", path);
    hooks = *current;
  }
  std::string file = baseName(path);
  for (std::string_view event : hookEvents(path)) {
    // Find points into hooks, so the new list has to be complete before Set replaces the value it
    // was built from.
    VELMOR_ASSIGN(SpelledJSON groups, editedGroups(hooks.Find(event), file, event, command, marker, remove));
    hooks.Set(event, std::move(groups));
  }
  settings.Set("hooks", std::move(hooks));
  // What the installed check would refuse is refused now, before anything
  // is written, not found by that check after the write.
  if (std::string shape = shapeError(settings); !shape.empty())
    return base::Failf("invalid hook settings: {}: {}", path, shape);
  // Sorting makes the result independent of the order keys were added in, so installing the same
  // command twice gives the same bytes.
  return WriteSpelledSorted(settings);
}

// "20261216T204844.123456789": the backup's time in UTC.
std::string backupStamp() {
  // Whole seconds go to the calendar fields and the rest is padded to nine digits, so 5 ns prints
  // as ".000000005" and names for one file sort by time.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, nanos);
}

// Keeps exactly the bytes we read beside the file, never through a link
// and never over an existing file.
base::Status backUp(const std::string& path, std::string_view data) {
  // Named after path as given, not after the target of a link, so the backup lies beside the link.
  std::string backup = path + ".before-velmor-" + backupStamp();
  // O_EXCL turns an existing name into an error. The caller then gives up before touching the
  // settings file.
  int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::Errno("open", backup, errno));
  base::Status written = base::WriteAll(fd, data);
  // The close runs whether or not the write worked, but its error is reported only when there is
  // no earlier one to hide.
  if (::close(fd) != 0 && written) written = base::Fail(base::Error::Errno("close", backup, errno));
  // A partly written backup is removed so that it cannot be mistaken for a full copy.
  if (!written) ::unlink(backup.c_str());
  return written;
}

}  // namespace hook_file

std::string HookFile(const std::string& home, std::string_view agent, const base::Environment& env) {
  if (agent == "claude") {
    std::string dir = env.Get("CLAUDE_CONFIG_DIR");
    return hook_file::joined(dir.empty() ? hook_file::joined(home, ".claude") : dir, "settings.json");
  }
  std::string dir = env.Get("CODEX_HOME");
  return hook_file::joined(dir.empty() ? hook_file::joined(home, ".codex") : dir, "hooks.json");
}

// The views point at string literals and stay valid after the vector is gone.
std::vector<std::string_view> hookEvents(std::string_view path) {
  std::vector<std::string_view> events{"UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"};
  if (hook_file::baseName(path) == "settings.json") events.push_back("PostToolUseFailure");
  return events;
}

base::Status Install(const std::string& path, std::string_view command, std::string_view marker, bool remove) {
  return hook_file_detail::installWith(path, command, marker, remove, nullptr);
}

namespace hook_file_detail {

// Each attempt repeats the whole sequence, so an existing file gets a new backup per attempt, up
// to four in one call.
base::Status installWith(const std::string& path, std::string_view command, std::string_view marker, bool remove,
                         const std::function<void()>& after_read) {
  for (int attempt = 0; attempt < hook_file::kMergeAttempts; ++attempt) {
    VELMOR_ASSIGN(base::UserFile read, base::ReadUserFile(path, hook_file::kMaxSettingsBytes));
    // With no file there is nothing to take out, and removal must not create one.
    if (!read.exists && remove) return base::Ok();
    VELMOR_ASSIGN(std::string data, hook_file::edited(path, read, command, marker, remove));
    // Asked before the backup and the directory are made, so a refusal leaves neither behind.
    VELMOR_TRY(base::CheckReplaceable(read));
    if (read.exists) {
      VELMOR_TRY(hook_file::backUp(path, read.data));
    } else {
      // The directory is made for read.target, where the write goes, which need not be the
      // directory of path.
      VELMOR_TRY(base::MkdirAll(std::filesystem::path(read.target).parent_path().string(), 0700));
    }
    if (after_read) after_read();
    // The write receives the earlier read to compare against. Passing a fresh one here would hide
    // an edit made in between.
    base::Status written = base::WriteUserFile(read, data, 0600, base::UserFileMode::kSet);
    if (written) return written;
    // Only a changed file is worth another attempt; any other error is returned at once.
    if (!written.error().Is(base::ErrUserFileChanged())) return written;
  }
  return base::Failf("update hook settings {}: the file kept changing while it was edited; try again", path);
}

}  // namespace hook_file_detail

base::Result<bool> Installed(const std::string& path, std::string_view marker) {
  VELMOR_ASSIGN(base::UserFile read, base::ReadUserFile(path, hook_file::kMaxSettingsBytes));
  if (!read.exists) return false;
  return InstalledContent(path, read.data, marker);
}

namespace hook_file {

// Why content is not the shape the installed test reads, or "" when it is.
// Like a record decoder: keys match without regard to case, null stands
// for an empty value, everything else is ignored.
std::string shapeError(const SpelledJSON& settings) {
  if (settings.is(Kind::Null)) return {};
  if (!settings.is(Kind::Object)) return "settings are not an object";
  const SpelledJSON* hooks = settings.FindFolded("hooks");
  if (hooks == nullptr || hooks->is(Kind::Null)) return {};
  if (!hooks->is(Kind::Object)) return "hooks: not an object";
  // Walks every event in the file, not just ours, so a bad handler under "Notification" is
  // reported as "hooks.Notification: handler is not an object".
  for (std::size_t e = 0; e < hooks->keys.size(); ++e) {
    const SpelledJSON& groups = hooks->items[e];
    std::string at = "hooks." + hooks->keys[e];
    if (groups.is(Kind::Null)) continue;
    if (!groups.is(Kind::Array)) return at + ": not a list";
    for (const SpelledJSON& group : groups.items) {
      if (group.is(Kind::Null)) continue;
      if (!group.is(Kind::Object)) return at + ": group is not an object";
      const SpelledJSON* handlers = group.FindFolded("hooks");
      if (handlers == nullptr || handlers->is(Kind::Null)) continue;
      if (!handlers->is(Kind::Array)) return at + ": handlers are not a list";
      for (const SpelledJSON& handler : handlers->items) {
        if (handler.is(Kind::Null)) continue;
        if (!handler.is(Kind::Object)) return at + ": handler is not an object";
        const SpelledJSON* command = handler.FindFolded("command");
        if (command != nullptr && !command->is(Kind::Null) && !command->is(Kind::String))
          return at + ": command is not a string";
      }
    }
  }
  return {};
}

// One matching handler in any group is enough; its timeout, matcher and the rest of its command
// are not compared. Entries of another shape are skipped, as the caller has already run
// shapeError.
bool eventInstalled(const SpelledJSON* groups, std::string_view marker) {
  if (groups == nullptr || !groups->is(Kind::Array)) return false;
  for (const SpelledJSON& group : groups->items) {
    const SpelledJSON* handlers = group.is(Kind::Object) ? group.FindFolded("hooks") : nullptr;
    if (handlers == nullptr || !handlers->is(Kind::Array)) continue;
    for (const SpelledJSON& handler : handlers->items) {
      const SpelledJSON* command = handler.is(Kind::Object) ? handler.FindFolded("command") : nullptr;
      if (command != nullptr && command->is(Kind::String) && command->text.find(marker) != std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace hook_file

// Unreadable or misshapen content is an error, not false, so a caller can tell a broken file from
// one without our handlers.
base::Result<bool> InstalledContent(const std::string& path, std::string_view content, std::string_view marker) {
  auto parsed = ParseSpelled(content);
  if (!parsed) return base::Fail(base::Error::Wrap(parsed.error(), "invalid hook settings: " + path));
  if (std::string shape = hook_file::shapeError(*parsed); !shape.empty())
    return base::Failf("invalid hook settings: {}: {}", path, shape);
  const SpelledJSON* hooks = parsed->is(SpelledJSON::Kind::Object) ? parsed->FindFolded("hooks") : nullptr;
  for (std::string_view event : hookEvents(path)) {
    // The "hooks" key matches in any case, but event names must match exactly: handlers under
    // "stop" do not count for "Stop".
    const SpelledJSON* groups = hooks != nullptr && hooks->is(SpelledJSON::Kind::Object) ? hooks->Find(event) : nullptr;
    if (!hook_file::eventInstalled(groups, marker)) return false;
  }
  return true;
}

}  // namespace velmor::hooks
