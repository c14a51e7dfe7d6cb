#include "watch/hook_diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/dir_read.h"
#include "base/json_tokens.h"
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

// The elements of a JSON array as written, or none when the text is not
// one. The history is rewritten on every hook call: its entries are
// carried over as text, not decoded and encoded again.
std::vector<std::string_view> arrayElements(std::string_view text) {
  std::vector<std::string_view> out;
  base::JSONTokenizer tok(text);
  base::JSONToken t;
  if (!tok.Read(t) || t.kind != base::JSONTokenKind::BeginArray) return {};
  for (;;) {
    std::size_t start = tok.Offset();
    if (!tok.Read(t)) return {};
    if (t.kind == base::JSONTokenKind::EndArray) break;
    std::size_t depth = t.kind == base::JSONTokenKind::BeginObject || t.kind == base::JSONTokenKind::BeginArray;
    while (depth > 0) {
      if (!tok.Read(t) || t.kind == base::JSONTokenKind::End) return {};
      if (t.kind == base::JSONTokenKind::BeginObject || t.kind == base::JSONTokenKind::BeginArray) ++depth;
      if (t.kind == base::JSONTokenKind::EndObject || t.kind == base::JSONTokenKind::EndArray) --depth;
    }
    std::string_view e = text.substr(start, tok.Offset() - start);
    while (!e.empty() && (e.front() == ',' || e.front() == ' ' || e.front() == '\n' || e.front() == '\t' ||
                          e.front() == '\r')) {
      e.remove_prefix(1);
    }
    out.push_back(e);
  }
  if (!tok.Finish()) return {};
  return out;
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
    std::vector<std::string_view> kept;
    auto data = ReadBytes(history);
    if (data) kept = hook_diagnostics::arrayElements(*data);
    if (kept.size() >= kHookHistoryEntries) kept.erase(kept.begin(), kept.end() - (kHookHistoryEntries - 1));
    std::string out;
    if (kept.empty()) {
      out = "[";
    } else {
      // The kept entries are moved down inside the text they were read
      // from: each starts after at least one '[' or ',' of the old text,
      // so a write never passes a read, and no second copy of the
      // history is made.
      std::string& text = *data;
      std::size_t at = 0;
      text[at++] = '[';
      for (std::string_view e : kept) {
        std::memmove(text.data() + at, e.data(), e.size());
        at += e.size();
        text[at++] = ',';
      }
      text.resize(at);
      out = std::move(text);
    }
    out += Encode(d);
    out.push_back(']');
    return WriteBytes(history, out);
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
