#include "reviewloop/fsevents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/dir_read.h"
#include "base/files.h"
#include "git/run.h"
#include "paths/paths.h"
#include "sourcesnapshot/manifest.h"
#include "watch/records_json.h"
#include "watch/store_json.h"

namespace velmor::reviewloop {
namespace fsevents_cpp {

constexpr std::chrono::seconds kDefaultInterval(60);
// How long one ignore question may take before `git` counts as hung.
constexpr std::chrono::seconds kIgnoreQuestionLimit(10);
// Entries read from one directory of a watched tree. A snapshot takes at
// most 20,000 files, but a directory of ignored files may hold far more and
// must not stop the watch; this only bounds the time one listing takes.
constexpr std::size_t kDirEntries = 1000000;

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// The latest request time a State shows: its request, or a later
// completion of a call still in Active.
base::Time latestRequest(const watch::State& s) {
  base::Time t = s.RequestedAt;
  if (s.Active) {
    for (const auto& [id, op] : *s.Active) {
      if (op.CompletedAt > t) t = op.CompletedAt;
    }
  }
  return t;
}

}  // namespace fsevents_cpp

// ---------------------------------------------------------------- ignores

ignoreChecker::ignoreChecker(std::string checkout, base::Environment env)
    : checkout_(std::move(checkout)), env_(std::move(env)) {}

ignoreChecker::~ignoreChecker() = default;

int ignoreChecker::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void ignoreChecker::restart() {
  std::lock_guard<std::mutex> lock(mu_);
  child_ = base::Child();
  running_ = false;
  broken_ = false;
  buffer_.clear();
}

bool ignoreChecker::ignored(const base::Context& ctx, const std::string& path) {
  if (fsevents_cpp::baseName(path) == ".git") return true;
  std::string_view rel = path;
  if (rel == checkout_) return false;
  if (!rel.starts_with(checkout_ + "/")) return false;
  rel.remove_prefix(checkout_.size() + 1);
  if (rel.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  bool answer = false;
  if (!ask(ctx, rel, answer)) {
    // Whatever went wrong, the next question starts afresh (unless `git`
    // never answered at all: then it stays off until restart).
    child_ = base::Child();
    running_ = false;
    buffer_.clear();
    return false;
  }
  return answer;
}

bool ignoreChecker::ask(const base::Context& ctx, std::string_view rel, bool& answer) {
  if (broken_) return false;
  bool fresh = false;
  if (!running_) {
    base::ChildOptions opts;
    base::Command checker = git::Command(env_, git::filesystemGit(checkout_, {"check-ignore", "--stdin", "-z", "-v", "-n"}));
    opts.argv = std::move(checker.argv);
    opts.env = std::move(checker.env);
    opts.stdin_mode = base::Stdio::kPipe;
    opts.stdout_mode = base::Stdio::kPipe;
    opts.stderr_mode = base::Stdio::kNull;
    auto c = base::Child::Start(ctx, opts);
    ++started_;
    if (!c) {
      broken_ = !ctx.Done();
      return false;
    }
    child_ = std::move(*c);
    running_ = true;
    fresh = true;
    buffer_.clear();
  }
  // A NUL cannot occur in a path; a name with one is not asked about.
  if (rel.find('\0') != std::string_view::npos) return false;
  std::string q(rel);
  q.push_back('\0');
  // A `git` that died makes the write fail with EPIPE, which the program
  // turns from a signal into an error.
  if (!base::WriteAll(child_.Fd(base::Stream::kStdin), q)) {
    if (fresh) broken_ = true;
    return false;
  }
  auto [qctx, cancel] = base::Context::WithTimeout(ctx, fsevents_cpp::kIgnoreQuestionLimit);
  // source, line number, pattern and path, each ended by NUL.
  std::vector<std::string> fields;
  for (;;) {
    size_t start = 0;
    fields.clear();
    for (size_t i = 0; i < buffer_.size() && fields.size() < 4; ++i) {
      if (buffer_[i] == '\0') {
        fields.emplace_back(buffer_.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.size() == 4) {
      buffer_.erase(0, start);
      break;
    }
    auto more = child_.ReadSome(qctx, base::Stream::kStdout, 4096);
    if (!more || more->empty()) {
      cancel();
      if (fresh && !ctx.Done()) broken_ = true;
      return false;
    }
    buffer_ += *more;
  }
  cancel();
  if (fields[3] != rel) return false;
  const std::string& pattern = fields[2];
  answer = !pattern.empty() && pattern[0] != '!';
  return true;
}

// ---------------------------------------------------------------- events

filesystemEvents::filesystemEvents(std::string path, eventsRunner runner, std::unique_ptr<base::FileWatcher> w)
    : watcher_(std::move(w)),
      path_(std::move(path)),
      stateRoot_(runner.root),
      repoFile_(sourcesnapshot::Digest(path_) + ".json"),
      runner_(std::move(runner)),
      checker_(path_, runner_.env) {}

filesystemEvents::~filesystemEvents() {
  watcher_->Close();
  task_.reset();  // cancels and joins
}

base::Result<std::unique_ptr<filesystemEvents>> filesystemEvents::New(const base::Context& ctx,
                                                                      const std::string& path, eventsRunner runner) {
  static std::once_flag sigpipe;
  // The ignore checker writes to a `git` that may have died.
  std::call_once(sigpipe, [] { base::IgnoreSigpipe(); });
  VELMOR_ASSIGN(std::unique_ptr<base::FileWatcher> w, base::FileWatcher::New());
  std::unique_ptr<filesystemEvents> fe(new filesystemEvents(path, std::move(runner), std::move(w)));
  fe->refreshedAt_ = base::Clock::now();
  // Every way out before the task starts closes the watcher through the
  // destructor.
  VELMOR_TRY(fe->addTree(ctx, path));
  auto gitDir = git::Run(ctx, fe->runner_.env, git::filesystemGit(path, {"rev-parse", "--absolute-git-dir"}));
  if (gitDir) {
    fe->gitDir_ = base::TrimSpace(gitDir->stdout_data);
    if (!fe->gitDir_.empty()) VELMOR_TRY(fe->watcher_->Add(fe->gitDir_));
  }
  for (std::string_view sub : {"", "repositories", "preuploads", "feedback", "hook-diagnostics"}) {
    std::string dir = sub.empty() ? fe->stateRoot_ : paths::Join({fe->stateRoot_, sub});
    VELMOR_TRY(base::MkdirAll(dir, 0700));
    VELMOR_TRY(fe->watcher_->Add(dir));
  }
  watch::State s;
  if (watch::Read(watch::StatePath(fe->stateRoot_, path), s)) {
    fe->lastRequest_ = s.RequestedAt;
    fe->lastHypotheses_ = s.HypothesesSubmitted;
    fe->lastActive_ = s.Active ? s.Active->size() : 0;
  }
  filesystemEvents* raw = fe.get();
  fe->task_ = std::make_unique<base::TaskGroup>(ctx);
  VELMOR_TRY(fe->task_->Spawn([raw](const base::Context& tctx) {
    raw->run(tctx);
    return base::Ok();
  }));
  return fe;
}

bool filesystemEvents::ignored(const base::Context& ctx, const std::string& path) {
  return checker_.ignored(ctx, path);
}

base::Status filesystemEvents::addTree(const base::Context& ctx, const std::string& dir) {
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    if (base::Error err = ctx.Err(); !err.empty()) return base::Fail(err);
    std::string d = std::move(stack.back());
    stack.pop_back();
    if (d != path_ && ignored(ctx, d)) continue;
    if (base::Status added = watcher_->Add(d); !added) {
      // Gone since it was listed (or replaced by something that is no
      // directory): nothing to watch.
      int e = added.error().Errno();
      if (e == ENOENT || (e == ENOTDIR && d != dir)) continue;
      return added;
    }
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Fail(base::Error::Errno("open", d, errno));
    }
    base::UniqueFd listing(fd);
    std::vector<std::string> subdirs;
    auto each = [&](const base::DirEntryView& ent) -> base::Status {
      const std::string name(ent.name);
      bool isDir = ent.type == DT_DIR;
      if (ent.type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(listing.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Ok();
        isDir = S_ISDIR(st.st_mode);
      }
      // Links are never followed: a link to / or a loop is just an entry.
      if (isDir) subdirs.push_back(d == "/" ? "/" + name : d + "/" + name);
      return base::Ok();
    };
    base::Status read = base::ReadDirAt(listing.get(), d, fsevents_cpp::kDirEntries, each);
    // A directory removed while it was read simply ends.
    if (!read && read.error().Errno() != ENOENT) return read;
    // Reverse, so that the stack visits them in listing order.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return base::Ok();
}

void filesystemEvents::signal() {
  ++signals_;
  std::lock_guard<std::mutex> lock(mu_);
  changed_ = true;
  cv_.notify_all();
}

void filesystemEvents::refresh(const base::Context& ctx, std::chrono::nanoseconds interval,
                               const std::function<void(const std::string&)>& debugf) {
  auto now = base::Clock::now();
  if (now - refreshedAt_ < interval) return;
  // Ignore files outside the watched tree (info/exclude, the global one)
  // change unseen: a fresh checker reads them again.
  checker_.restart();
  if (base::Status s = addTree(ctx, path_); !s && debugf) {
    debugf(fmt::format("{}: refreshing directory watches failed: {}", path_, s.error().message()));
  }
  refreshedAt_ = base::Clock::now();
}

void filesystemEvents::run(base::Context ctx) {
  for (;;) {
    auto batch = watcher_->Next(ctx);
    if (!batch) {
      const base::Error& err = batch.error();
      if (err.Is(base::ErrWatcherClosed()) || ctx.Done()) return;
      if (runner_.logf) {
        runner_.logf(fmt::format("{}: filesystem notification missed ({}); rescanning.", fsevents_cpp::baseName(path_),
                                 err.message()));
      }
      signal();
      // Only an overflow leaves the watcher usable; after any other
      // failure reading on would fail the same way at once.
      if (!err.Is(base::ErrEventQueueOverflow())) return;
      continue;
    }
    for (const auto& e : *batch) handle(ctx, e);
  }
}

void filesystemEvents::stateRule() {
  watch::State s;
  if (!watch::Read(watch::StatePath(stateRoot_, path_), s)) return;
  base::Time latest = fsevents_cpp::latestRequest(s);
  size_t active = s.Active ? s.Active->size() : 0;
  bool drained = lastActive_ >= 1 && active == 0 && s.RequestedAt > runner_.startedAt;
  if (latest > lastRequest_ || s.HypothesesSubmitted != lastHypotheses_ || drained) signal();
  lastRequest_ = latest;
  lastHypotheses_ = s.HypothesesSubmitted;
  lastActive_ = active;
}

void filesystemEvents::handle(const base::Context& ctx, const base::FileEvent& e) {
  using fsevents_cpp::baseName;
  constexpr uint32_t kCounted = base::kFileCreate | base::kFileWrite | base::kFileRemove | base::kFileRename;
  if ((e.op & kCounted) == 0) return;
  std::string parent = fsevents_cpp::dirName(e.path);
  std::string name = baseName(e.path);
  auto stateDir = [&](std::string_view sub) { return paths::Join({stateRoot_, sub}); };
  if (parent == stateDir("preuploads")) {
    if (name == repoFile_) signal();
    return;
  }
  if (parent == stateDir("hook-diagnostics")) {
    if (runner_.debug && runner_.hookDiagnostics) diagnosticsCursor_ = runner_.hookDiagnostics(path_, diagnosticsCursor_);
    return;
  }
  if (parent == stateRoot_) {
    if ((e.op & base::kFileCreate) && (name == "repositories" || name == "feedback" || name == "hook-diagnostics")) {
      // Best effort: the loop still polls at its interval.
      (void)watcher_->Add(e.path);
    }
    return;
  }
  if (parent == stateDir("repositories")) {
    if (name == repoFile_) stateRule();
    return;
  }
  if (parent == stateDir("feedback")) {
    signal();
    return;
  }
  if (!gitDir_.empty() && parent == gitDir_) {
    if (name == "HEAD" || name == "index") signal();
    return;
  }
  // The checkout. A changed ignore file changes the answers of the
  // long-lived checker, which reads each one once.
  if (name == ".gitignore") checker_.restart();
  if (ignored(ctx, e.path)) return;
  if (e.op & base::kFileCreate) {
    struct stat st;
    if (lstat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (base::Status s = addTree(ctx, e.path); !s && !ctx.Done() && runner_.logf) {
        runner_.logf(fmt::format("{}: could not watch new directory; periodic rescans remain enabled.", baseName(path_)));
      }
    }
  }
  signal();
}

bool waitForChanges(filesystemEvents* events, const base::Context& ctx, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds delay, const settleTimings& settle) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = fsevents_cpp::kDefaultInterval;
  if (delay <= std::chrono::nanoseconds::zero() || delay >= interval) delay = interval;
  if (events == nullptr) return static_cast<bool>(ctx.Sleep(delay));

  // Wake the condition when the context is cancelled; its deadline is
  // looked at with every timed wait below. Registered before the lock is
  // taken (the callback may run at once, here) and dropped after it is
  // released (dropping waits for a callback running elsewhere).
  auto reg = ctx.OnCancel([events] {
    std::lock_guard<std::mutex> l(events->mu_);
    events->cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(events->mu_);
  auto until = [&](base::Clock::time_point t) {
    if (auto d = ctx.Deadline(); d && *d < t) t = *d;
    return t;
  };
  auto timerAt = base::Clock::now() + delay;
  for (;;) {
    if (ctx.Done()) return false;
    if (events->changed_) break;
    if (base::Clock::now() >= timerAt) return true;
    events->cv_.wait_until(lock, until(timerAt));
  }
  events->changed_ = false;
  auto quietAt = base::Clock::now() + settle.quiet;
  auto capAt = base::Clock::now() + settle.cap;
  for (;;) {
    if (ctx.Done()) return false;
    if (events->changed_) {
      events->changed_ = false;
      quietAt = base::Clock::now() + settle.quiet;
    }
    auto now = base::Clock::now();
    if (now >= quietAt || now >= capAt) return true;
    events->cv_.wait_until(lock, until(std::min(quietAt, capAt)));
  }
}

}  // namespace velmor::reviewloop
