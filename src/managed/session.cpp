#include "managed/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/files.h"
#include "base/json_tokens.h"
#include "base/parallel.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::managed {
namespace session {
namespace {

constexpr std::string_view kSessionsDir = "sessions";
constexpr std::string_view kTasksDir = "tasks";
constexpr std::string_view kJSONSuffix = ".json";
// A store holds one file per task; a listing beyond this is not a store
// any command of ours made.
constexpr std::size_t kMaxListed = 1 << 20;

std::string LockName(std::string_view key) { return "session-" + std::string(key); }

Store StoreAt(std::string_view root) { return Store{.root = std::string(root), .now = {}}; }

bool HasSuffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

base::Result<std::vector<std::string>> ListJSON(std::string_view store_root, std::string_view dir) {
  auto names = base::ReadDirNames(paths::Join({std::string(store_root), std::string(dir)}), kMaxListed);
  if (!names) {
    if (base::IsNotExist(names.error())) return std::vector<std::string>{};
    return base::Fail(names.error());
  }
  std::vector<std::string> out;
  for (std::string& n : *names) {
    if (HasSuffix(n, kJSONSuffix)) out.push_back(std::move(n));
  }
  return out;
}

// What the forward scan of a task record decided.
enum class Verdict { kRuledOut, kCandidate };

// Reads the record's top-level keys in their stored order and stops at the
// first one that rules it out for scope: a record of another checkout,
// service, profile or agent, with a session, or of another purpose is
// decided before its prompt's end and long before any journaled diff. A
// record that passes every early field is a candidate, decided in full by
// its decoded form. An incomplete document (the buffer ended) is
// reported as such so the caller can read further.
struct ScanResult {
  Verdict verdict = Verdict::kRuledOut;
  bool need_more = false;
};

base::Result<ScanResult> Scan(std::string_view text, bool complete, const SetupScope& scope) {
  base::JSONTokenizer tokens(text);
  base::JSONToken t;
  // A buffer that is not yet the whole file ends mid-document: the caller
  // reads further and scans again.
  auto incomplete = [&](const base::Error& err) -> base::Result<ScanResult> {
    if (!complete) return ScanResult{.need_more = true};
    return base::Fail(base::Error::Wrap(err, "invalid task record"));
  };
  if (auto st = tokens.Read(t); !st) return incomplete(st.error());
  if (t.kind != base::JSONTokenKind::BeginObject) return base::Fail(ErrInvalidRecord());
  bool setup = false;
  bool out = false;
  while (!out) {
    if (auto st = tokens.Read(t); !st) return incomplete(st.error());
    if (t.kind == base::JSONTokenKind::EndObject) break;
    const std::string key = t.text;
    // Keys written after "purpose": reaching one without a setup purpose
    // means the purpose was empty.
    if (key == "created" || key == "submission") {
      if (!setup) out = true;
      break;
    }
    if (auto st = tokens.Read(t); !st) return incomplete(st.error());
    const bool text_value = t.kind == base::JSONTokenKind::String;
    auto equals = [&](std::string_view want) { return text_value && t.text == want; };
    if (key == "repo") {
      out = !equals(scope.root);
    } else if (key == "api") {
      out = !equals(scope.api);
    } else if (key == "profile") {
      out = !equals(scope.profile);
    } else if (key == "agent") {
      out = !equals(scope.agent);
    } else if (key == "purpose") {
      setup = equals("setup");
      out = !setup;
    } else if (key == "capabilities" && t.kind == base::JSONTokenKind::BeginObject) {
      const std::size_t depth = tokens.Depth();
      while (!out) {
        if (auto st = tokens.Read(t); !st) return incomplete(st.error());
        if (t.kind == base::JSONTokenKind::EndObject && tokens.Depth() < depth) break;
        if (t.key && t.text == "session_id" && tokens.Depth() == depth) {
          if (auto st = tokens.Read(t); !st) return incomplete(st.error());
          out = t.kind != base::JSONTokenKind::String || !t.text.empty();
        }
      }
    } else if (t.kind == base::JSONTokenKind::BeginObject || t.kind == base::JSONTokenKind::BeginArray) {
      // A container the scan has no use for: skipped token by token.
      const std::size_t depth = tokens.Depth();
      while (tokens.Depth() >= depth) {
        if (auto st = tokens.Read(t); !st) return incomplete(st.error());
      }
    }
  }
  return ScanResult{.verdict = out ? Verdict::kRuledOut : Verdict::kCandidate};
}

// The scan of one task file, opened beside its siblings in the listed
// directory (one name to look up, not the store's whole path each time),
// with base::OpenRegularFileAt's rules and errors. It reads
// in growing steps from one page: a record is decided within its first few
// hundred bytes, and every byte read is copied once per file of a store
// scanned on each hook event. A file that vanished is ruled out.
base::Result<Verdict> ScanFile(int dirfd, const std::string& dir, const std::string& name, const SetupScope& scope) {
  const std::string path = paths::Join({dir, name});
  auto fd = base::OpenRegularFileAt(dirfd, name, path);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return Verdict::kRuledOut;
    return base::Fail(fd.error());
  }
  std::string buf;
  std::size_t want = 4 * 1024;
  bool complete = false;
  for (;;) {
    while (buf.size() < want && !complete) {
      const std::size_t at = buf.size();
      buf.resize(want);
      ssize_t n;
      do {
        n = ::read(fd->get(), buf.data() + at, want - at);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Fail(base::Error::Errno("read", path, errno));
      buf.resize(at + static_cast<std::size_t>(n));
      if (n == 0) complete = true;
    }
    VELMOR_ASSIGN(ScanResult r, Scan(buf, complete, scope));
    if (!r.need_more) return r.verdict;
    if (want >= kMaxTaskRecordBytes) return base::Fail(ErrTaskTooLarge());
    want *= 4;
  }
}

bool Qualifies(const Task& t, const SetupScope& scope) {
  return t.api == scope.api && t.profile == scope.profile && t.agent == scope.agent && t.repo == scope.root &&
         t.purpose == "setup" && !t.paused && t.stage != "complete" && t.capabilities.session_id.empty();
}

SetupScope ScopeOf(const Task& t) { return {.api = t.api, .profile = t.profile, .agent = t.agent, .root = t.repo}; }

}  // namespace
}  // namespace session

std::string SessionKey(const SetupScope& scope, std::string_view session_id) {
  return base::Sha256Hex(watch::Key({scope.api, scope.profile, scope.agent, scope.root, session_id}));
}

std::string SessionBindingPath(std::string_view store_root, std::string_view key) {
  return paths::Join({std::string(store_root), std::string(session::kSessionsDir), std::string(key) + ".json"});
}

base::Result<std::string> ReadSessionBinding(std::string_view store_root, std::string_view key) {
  std::string handle;
  if (auto st = watch::Read(SessionBindingPath(store_root, key), handle); !st) return base::Fail(st.error());
  return handle;
}

base::Error ErrSessionOwnsTask(std::string_view handle) {
  return base::Error::New(fmt::format("session already owns task {}; resume it before creating another task", handle));
}

base::Status BindSession(std::string_view store_root, const Task& task) {
  if (task.capabilities.session_id.empty()) return base::Ok();
  const std::string key = SessionKey(session::ScopeOf(task), task.capabilities.session_id);
  VELMOR_ASSIGN(publock::Lock lock, TryLock(std::string(store_root), session::LockName(key)));
  auto bound = ReadSessionBinding(store_root, key);
  if (bound && *bound != task.handle) {
    VELMOR_ASSIGN(Task other, session::StoreAt(store_root).Load(*bound));
    if (other.stage != "complete") return base::Fail(ErrSessionOwnsTask(*bound));
  } else if (!bound && !base::IsNotExist(bound.error())) {
    return base::Fail(bound.error());
  }
  VELMOR_TRY(watch::Write(SessionBindingPath(store_root, key), task.handle));
  return lock.Close();
}

base::Status ClearStaleSessions(std::string_view store_root, const Task& task) {
  const std::string own = task.capabilities.session_id.empty()
                              ? std::string()
                              : SessionKey(session::ScopeOf(task), task.capabilities.session_id);
  VELMOR_ASSIGN(std::vector<std::string> names, session::ListJSON(store_root, session::kSessionsDir));
  for (const std::string& name : names) {
    const std::string key = name.substr(0, name.size() - session::kJSONSuffix.size());
    if (key == own) continue;
    VELMOR_ASSIGN(publock::Lock lock, TryLock(std::string(store_root), session::LockName(key)));
    auto bound = ReadSessionBinding(store_root, key);
    if (!bound) {
      if (base::IsNotExist(bound.error())) continue;
      return base::Fail(bound.error());
    }
    if (*bound == task.handle) {
      if (::unlink(SessionBindingPath(store_root, key).c_str()) != 0 && errno != ENOENT) {
        return base::Fail(base::Error::Errno("remove", SessionBindingPath(store_root, key), errno));
      }
    }
    VELMOR_TRY(lock.Close());
  }
  return base::Ok();
}

base::Result<std::string> ResumableSetup(std::string_view store_root, const SetupScope& scope,
                                         std::string_view session_id) {
  if (session_id.empty()) return PendingSetup(store_root, scope);
  auto bound = ReadSessionBinding(store_root, SessionKey(scope, session_id));
  if (!bound) {
    if (!base::IsNotExist(bound.error())) return base::Fail(bound.error());
    return PendingSetup(store_root, scope);
  }
  VELMOR_ASSIGN(Task t, session::StoreAt(store_root).Load(*bound));
  if (t.api != scope.api || t.profile != scope.profile || t.agent != scope.agent || t.repo != scope.root ||
      t.capabilities.session_id != session_id) {
    return base::Fail(base::Error::New("session task does not match the requested setup scope"));
  }
  if (t.paused) return base::Fail(base::Error::New(fmt::format("session task {} is paused; resume it explicitly", t.handle)));
  if (t.purpose == "setup") return t.handle;
  if (t.stage != "complete") return base::Fail(ErrSessionOwnsTask(t.handle));
  return PendingSetup(store_root, scope);
}

base::Result<std::string> PendingSetup(std::string_view store_root, const SetupScope& scope) {
  const std::string dir = paths::Join({std::string(store_root), std::string(session::kTasksDir)});
  base::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd) {
    if (errno == ENOENT) return std::string();
    return base::Fail(base::Error::Errno("open", dir, errno));
  }
  VELMOR_ASSIGN(std::vector<std::string> names, base::ReadDirNamesAt(dirfd.get(), dir, session::kMaxListed));
  std::erase_if(names, [](const std::string& name) { return !session::HasSuffix(name, session::kJSONSuffix); });
  // Each record costs a few system calls and next to no work, and every
  // hook event of an unbound session waits for all of them: they are
  // spread over threads and judged in listing order afterwards, so the
  // answer and the error reported are those of one pass.
  std::vector<base::Result<session::Verdict>> verdicts(names.size());
  base::ParallelFor(names.size(),
                    [&](std::size_t i) { verdicts[i] = session::ScanFile(dirfd.get(), dir, names[i], scope); });
  const Store store = session::StoreAt(store_root);
  std::string found;
  for (std::size_t i = 0; i < names.size(); i++) {
    const std::string& name = names[i];
    VELMOR_ASSIGN(session::Verdict v, std::move(verdicts[i]));
    if (v == session::Verdict::kRuledOut) continue;
    auto t = store.Load(name.substr(0, name.size() - session::kJSONSuffix.size()));
    if (!t) {
      if (base::IsNotExist(t.error())) continue;
      return base::Fail(t.error());
    }
    if (!session::Qualifies(*t, scope)) continue;
    // More than one is ambiguous: no task is the answer.
    if (!found.empty()) return std::string();
    found = t->handle;
  }
  return found;
}

}  // namespace velmor::managed
