#include "watch/hook_diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/dir_read.h"
#include "paths/paths.h"
#include "watch/hook_diagnostics_json.h"
#include "watch/store_json.h"

namespace velmor::watch {
namespace hook_diagnostics {
namespace {

constexpr std::string_view kHistoryLock = "hook-history";
// A listing bound far above what a week of sessions leaves behind.
constexpr std::size_t kMaxListed = 100000;

bool jsonName(std::string_view name) { return name.size() > 5 && name.ends_with(".json"); }

// The modification time of a regular file at path, not following a link.
std::optional<base::Time> modified(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace hook_diagnostics

std::string hookDiagnosticPath(std::string_view dir, std::string_view session, std::string_view event) {
  std::string key(session);
  key.append(event);
  return RecordPath(dir, "hook-diagnostics", key);
}

std::string hookHistoryPath(std::string_view dir, std::string_view session) {
  return RecordPath(dir, "hook-history", session);
}

void recordHookDiagnostic(const std::string& dir, std::string_view session, const hookDiagnostic& d) {
  // Diagnostics are advisory: a record that cannot be written is lost.
  (void)Write(hookDiagnosticPath(dir, session, d.Event), d);
  const std::string history = hookHistoryPath(dir, session);
  (void)Locked(dir, hook_diagnostics::kHistoryLock, [&]() -> base::Status {
    std::vector<hookDiagnostic> list;
    if (!Read(history, list)) list.clear();
    list.push_back(d);
    if (list.size() > kHookHistoryEntries) list.erase(list.begin(), list.end() - kHookHistoryEntries);
    return Write(history, list);
  });
}

void pruneHookHistory(const std::string& dir, const base::Time& cutoff) {
  const std::string folder = paths::Join({dir, "hook-history"});
  auto names = base::ReadDirNames(folder, hook_diagnostics::kMaxListed);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!hook_diagnostics::jsonName(name)) continue;
    const std::string path = paths::Join({folder, name});
    auto before = hook_diagnostics::modified(path);
    if (!before || *before >= cutoff) continue;
    // Look again under the lock: a hook may have just appended to it.
    (void)Locked(dir, hook_diagnostics::kHistoryLock, [&]() -> base::Status {
      auto now = hook_diagnostics::modified(path);
      if (now && *now < cutoff) ::unlink(path.c_str());
      return base::Ok();
    });
  }
}

std::vector<storedHookDiagnostic> hookDiagnostics(const std::string& dir) {
  std::vector<storedHookDiagnostic> out;
  const std::string folder = paths::Join({dir, "hook-diagnostics"});
  auto names = base::ReadDirNames(folder, hook_diagnostics::kMaxListed);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (!hook_diagnostics::jsonName(name)) continue;
    storedHookDiagnostic s{paths::Join({folder, name}), {}};
    if (!Read(s.path, s.record)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velmor::watch
