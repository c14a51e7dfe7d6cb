#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/poller.h"
#include "base/task_group.h"

namespace velmor::base {
namespace {

std::string_view KeyOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Later entries win over earlier ones with the same key, so that callers
// can override a variable by appending it.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(KeyOf(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string SignalName(int sig) {
  const char* s = ::sigdescr_np(sig);
  std::string name = s ? s : fmt::format("signal {}", sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The signals a parent may ignore or handle whose default a child gets
// back, whether started by posix_spawn or from a descriptor.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP,
                                     SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ};

// Spawn attributes shared by every start: an empty signal mask and the
// default disposition for the signals a parent may ignore, so a child
// never inherits our SIGPIPE ignore.
class SpawnAttr {
 public:
  explicit SpawnAttr(short extra_flags) {
    ::posix_spawnattr_init(&attr_);
    sigset_t mask, def;
    sigemptyset(&mask);
    sigemptyset(&def);
    for (int sig : kDefaultedSignals) sigaddset(&def, sig);
    ::posix_spawnattr_setsigmask(&attr_, &mask);
    ::posix_spawnattr_setsigdefault(&attr_, &def);
    if (extra_flags & POSIX_SPAWN_SETPGROUP) ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Resolves argv[0] and starts it. Errors read "fork/exec <path>: ..." or
// "chdir <dir>: ..." for a working directory that is not there.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
                    posix_spawn_file_actions_t* actions, const SpawnAttr& attr) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    VELMOR_ASSIGN(path, LookPath(path, env));
  }
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Fail(Error::Errno("chdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno("chdir", dir, ENOTDIR));
    ::posix_spawn_file_actions_addchdir_np(actions, dir.c_str());
  }
  // Libraries (libcurl's resolver among them) may hold descriptors we
  // cannot mark close-on-exec; a child gets only its three streams.
  ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  const std::vector<std::string> final_env = DedupEnv(env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(final_env);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), actions, attr.get(), cargv.data(), cenv.data());
  if (err != 0) return Fail(Error::Errno("fork/exec", path, err));
  return pid;
}

// The kernel's own sigaction (x86-64 and arm64 alike): the child of a
// vfork calls the kernel directly, past any wrapper a sanitizer or libc
// puts around the C functions.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Before execveat of an opened program: the default disposition for every
// handled signal (a handler of ours must never run in the child) and for
// the ignorable ones, and an empty mask. System calls only.
void ResetSignalsForExec() {
  for (int sig = 1; sig < NSIG; ++sig) {
    KernelSigaction old{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, sizeof(std::uint64_t)) != 0) continue;
    if (old.handler == SIG_DFL) continue;
    bool reset = old.handler != SIG_IGN;
    for (int d : kDefaultedSignals) reset = reset || d == sig;
    if (!reset) continue;
    KernelSigaction def{};
    def.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &def, nullptr, sizeof(std::uint64_t));
  }
  const std::uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(std::uint64_t));
}

long ExecveatEmpty(int fd, char* const* argv, char* const* envp) {
  static char kEmpty[] = "";
  return ::syscall(SYS_execveat, fd, kEmpty, argv, envp, AT_EMPTY_PATH);
}

// What the child of SpawnOpened does, prepared in full by the parent: the
// child only makes system calls.
struct OpenedExec {
  int program;        // close-on-exec, above the three streams
  int stdio[3];       // the descriptor each stream gets, -1 to keep ours
  bool own_group;
  pid_t parent;       // with die_with_parent: the process the child dies with, else 0
  const char* dir;    // nullptr: stay
  char* const* argv;
  char* const* envp;
  volatile int failed;  // errno of the step that failed, set by the child
};

// The child of SpawnOpened. It shares our memory until the exec: nothing
// here may allocate, lock or touch a C++ object, and it calls the kernel
// directly.
[[noreturn]] __attribute__((noinline)) void RunOpenedChild(OpenedExec* e) {
  int failed = 0;
  if (e->parent != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) failed = errno;
    // A parent that died before the request took effect sent nothing.
    if (failed == 0 && ::syscall(SYS_getppid) != e->parent) ::_exit(127);
  }
  if (failed == 0 && e->own_group && ::syscall(SYS_setpgid, 0, 0) != 0) failed = errno;
  if (failed == 0 && e->dir != nullptr && ::syscall(SYS_chdir, e->dir) != 0) failed = errno;
  for (int fd = 0; failed == 0 && fd < 3; ++fd) {
    if (e->stdio[fd] < 0) continue;
    if (e->stdio[fd] == fd) {
      ::syscall(SYS_fcntl, fd, F_SETFD, 0);
    } else if (::syscall(SYS_dup3, e->stdio[fd], fd, 0) < 0) {
      failed = errno;
    }
  }
  if (failed == 0) {
    // Only the three streams and the program itself (closed by the exec,
    // being close-on-exec) are left.
    if (e->program > 3) ::syscall(SYS_close_range, 3, e->program - 1, 0);
    ::syscall(SYS_close_range, e->program + 1, ~0U, 0);
    ResetSignalsForExec();
    ExecveatEmpty(e->program, e->argv, e->envp);
    failed = errno;
  }
  e->failed = failed;
  ::_exit(127);
}

// Starts the program open on exec_fd. stdio[i] is the descriptor the
// child gets as i, or -1 to keep ours. posix_spawn cannot run a
// descriptor, so this is its like: vfork with every signal blocked, and in
// the child only system calls until execveat or _exit.
Result<pid_t> SpawnOpened(int exec_fd, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& dir, const int (&stdio)[3], bool own_group, bool die_with_parent) {
  if (argv.empty()) return Fail("exec: no command");
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Fail(Error::Errno("chdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::Errno("chdir", dir, ENOTDIR));
  }
  UniqueFd program(::fcntl(exec_fd, F_DUPFD_CLOEXEC, 3));
  if (!program) return Fail(Error::Errno("fork/exec", argv[0], errno));
  const std::vector<std::string> final_env = DedupEnv(env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(final_env);
  OpenedExec e{.program = program.get(),
               .stdio = {stdio[0], stdio[1], stdio[2]},
               .own_group = own_group,
               .parent = die_with_parent ? ::getpid() : 0,
               .dir = dir.empty() ? nullptr : dir.c_str(),
               .argv = cargv.data(),
               .envp = cenv.data(),
               .failed = 0};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) RunOpenedChild(&e);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(Error::Errno("fork/exec", argv[0], fork_errno));
  if (const int failed = e.failed; failed != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Errno("fork/exec", argv[0], failed));
  }
  return pid;
}

// A descriptor that becomes readable when pid exits, -1 on kernels
// without pidfd_open (callers then poll for the exit).
int PidFd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

bool HasExited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place: its pid, and so its process
  // group, cannot be reused while we may still signal the group.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Errno("wait", errno));
  }
  return status;
}

// Writes to a pipe whose reader may be gone without dying of SIGPIPE,
// whatever the program's disposition: the signal is blocked for this
// thread and a pending one consumed.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE) {
    struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

std::optional<Clock::time_point> EarlierOf(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Whether a finished run succeeded; its failure carries the run.
Status ExitErrorOf(const RunResult& r, bool allow_exit_codes) {
  if (r.signal != 0) return Fail(Error::WithPayload<RunResult>("signal: " + SignalName(r.signal), r));
  if (r.exit_code != 0 && !allow_exit_codes) {
    return Fail(Error::WithPayload<RunResult>(fmt::format("exit status {}", r.exit_code), r));
  }
  return Ok();
}

void FillStatus(RunResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
  } else {
    r.exit_code = -1;
  }
}

struct Pipe {
  UniqueFd read, write;
};

constexpr Clock::duration kExitDrainGrace = std::chrono::seconds(1);

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One output stream being drained.
struct Sink {
  const char* name;
  UniqueFd fd;
  std::string* data;
  bool* truncated;
  std::size_t limit;
};

}  // namespace

struct DetachedExit::State {
  std::mutex mu;
  std::optional<Status> result;
  bool taken = false;
  UniqueFd ready;  // eventfd, readable once result is set
  pid_t pid = -1;
  // Set under mu by the same step that reaps the child, so that KillGroup
  // never signals a group id that was freed.
  bool reaped = false;
};

namespace {

// A detached child with input to give and an error to keep.
struct DetachedIO {
  UniqueFd input;   // our end of its standard input, non-blocking
  std::string data;
  std::size_t written = 0;
  UniqueFd errors;  // our end of its standard error, non-blocking
  std::string kept;
  std::shared_ptr<DetachedExit::State> result;
};

// What one read of a child's standard error found.
enum class errorsRead { kData, kNothingNow, kEnd };

// Keeps the first kDetachedErrorKept bytes of what a child wrote to its
// standard error and drops the rest.
errorsRead ReadErrors(DetachedIO& io) {
  char buf[16384];
  ssize_t n;
  do {
    n = ::read(io.errors.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return errorsRead::kNothingNow;
  if (n <= 0) return errorsRead::kEnd;
  if (io.kept.size() < kDetachedErrorKept) {
    io.kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kDetachedErrorKept - io.kept.size()));
  }
  return errorsRead::kData;
}

// Writes what the pipe takes now; false once all is written or the child
// closed its end.
bool WriteInput(DetachedIO& io) {
  while (io.written < io.data.size()) {
    ssize_t w = WriteNoSigpipe(io.input.get(), io.data.data() + io.written, io.data.size() - io.written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return true;
    if (w < 0) return false;
    io.written += static_cast<std::size_t>(w);
  }
  return false;
}

// Reaps the children that StartDetached leaves to nobody, so that none
// lingers as a zombie that would still look alive to a pid check, and
// feeds and hears those that StartDetachedWithInput started: one task
// over a poller of their exit descriptors and pipes, started with the
// first of them and joined when the process exits.
class DetachedReaper {
 public:
  // Null when no poller or thread can be had: the children then run all
  // the same and are reaped when this process ends.
  static DetachedReaper* Get() {
    static DetachedReaper* const reaper = [] {
      // Built before the reaper, so that they outlive its last wait.
      (void)ErrCanceled();
      static DetachedReaper r;
      return r.task_ ? &r : nullptr;
    }();
    return reaper;
  }

  void Adopt(pid_t pid, std::unique_ptr<DetachedIO> io = nullptr) {
    {
      std::lock_guard lock(mu_);
      adopted_.emplace_back(pid, std::move(io));
    }
    poller_->Wake();
  }

 private:
  struct Tracked {
    UniqueFd exit;  // pidfd; without one the child is looked at now and then
    std::unique_ptr<DetachedIO> io;
  };

  DetachedReaper() {
    auto p = Poller::New();
    if (!p) return;
    poller_ = std::move(*p);
    task_.emplace(Context::Background());
    if (!task_->Spawn([this](const Context& ctx) { return Run(ctx); })) task_.reset();
  }

  // Closes what is left of the child's pipes and hands over its result.
  void Finish(Tracked& t, std::optional<int> status) {
    if (t.exit) (void)poller_->Remove(t.exit.get());  // cannot fail: it was added
    if (!t.io) return;
    DetachedIO& io = *t.io;
    if (io.input) {
      (void)poller_->Remove(io.input.get());  // not added when there was nothing to write
      io.input = UniqueFd();
    }
    if (io.errors) {
      // What it wrote before it ended is in the pipe; a descendant still
      // writing to it holds the result up for a bounded number of reads.
      for (int i = 0; i < 256 && ReadErrors(io) == errorsRead::kData; i++) {
      }
      (void)poller_->Remove(io.errors.get());
      io.errors = UniqueFd();
    }
    Status result = Ok();
    if (!status) {
      result = Fail(Error::Errno("wait", ECHILD));
    } else {
      RunResult r;
      FillStatus(r, *status);
      result = ExitErrorOf(r, false);
      if (!result && !io.kept.empty()) result = Fail(Error::Wrapf(result.error(), result.error().message() + ": " + io.kept));
    }
    std::lock_guard lock(io.result->mu);
    io.result->result = std::move(result);
    uint64_t one = 1;
    (void)!::write(io.result->ready.get(), &one, sizeof one);
  }

  // Ends when the process exits (the group's cancellation).
  Status Run(const Context& ctx) {
    std::unordered_map<pid_t, Tracked> tracked;
    std::vector<pid_t> looked;  // without a pidfd: looked at now and then
    // Reaps pid when it has ended; true once it is gone, or not ours to
    // wait for.
    auto reaped = [&](pid_t pid) {
      auto it = tracked.find(pid);
      DetachedExit::State* state = it->second.io ? it->second.io->result.get() : nullptr;
      int status = 0;
      pid_t r;
      {
        std::unique_lock<std::mutex> lock;
        if (state != nullptr) lock = std::unique_lock(state->mu);
        do {
          r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        if (state != nullptr) state->reaped = true;
      }
      Finish(it->second, r > 0 ? std::optional<int>(status) : std::nullopt);
      tracked.erase(it);
      return true;
    };
    for (;;) {
      std::vector<std::pair<pid_t, std::unique_ptr<DetachedIO>>> adopted;
      {
        std::lock_guard lock(mu_);
        adopted.swap(adopted_);
      }
      for (auto& [pid, io] : adopted) {
        Tracked& t = tracked[pid];
        t.io = std::move(io);
        if (t.io && t.io->errors) {
          DetachedIO* raw = t.io.get();
          if (!poller_->Add(raw->errors.get(), kPollIn, [this, raw](uint32_t) {
                if (ReadErrors(*raw) == errorsRead::kEnd) {
                  (void)poller_->Remove(raw->errors.get());
                  raw->errors = UniqueFd();
                }
              })) {
            raw->errors = UniqueFd();
          }
        }
        if (t.io && t.io->input && (!WriteInput(*t.io) ||
                                    !poller_->Add(t.io->input.get(), kPollOut, [this, raw = t.io.get()](uint32_t) {
                                      if (WriteInput(*raw)) return;
                                      (void)poller_->Remove(raw->input.get());
                                      raw->input = UniqueFd();
                                    }))) {
          // All written, or its end is gone: end of file for the child.
          t.io->input = UniqueFd();
        }
        UniqueFd fd(PidFd(pid));
        if (!fd || !poller_->Add(fd.get(), kPollIn, [&reaped, pid](uint32_t) { (void)reaped(pid); })) {
          looked.push_back(pid);
          continue;
        }
        t.exit = std::move(fd);
      }
      std::erase_if(looked, reaped);
      std::optional<Clock::time_point> next;
      if (!looked.empty()) next = Clock::now() + std::chrono::milliseconds(100);
      if (!poller_->Wait(ctx, next)) return Ok();
    }
  }

  std::mutex mu_;
  std::vector<std::pair<pid_t, std::unique_ptr<DetachedIO>>> adopted_;
  std::unique_ptr<Poller> poller_;
  // Last: the task is cancelled and joined before the rest goes.
  std::optional<TaskGroup> task_;
};

}  // namespace

const Error& ErrOutputTooLarge() {
  static const Error e = Error::Sentinel("process output exceeds limit");
  return e;
}

const Error& ErrExecNotFound() {
  static const Error e = Error::Sentinel("executable file not found in $PATH");
  return e;
}

Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env) {
  std::string n(name);
  if (n.empty()) return Fail(Error::Wrapf(ErrExecNotFound(), "exec: \"\": executable file not found in $PATH"));
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    struct stat st;
    int err = ::stat(n.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
    return Fail(Error::Wrap(Error::Errno("stat", n, err), fmt::format("exec: \"{}\"", n)));
  }
  std::string path;
  if (auto p = EnvLookup(env, "PATH")) {
    path = *p;
  } else {
    path = Environment::Process().Get("PATH");
  }
  for (std::size_t i = 0; i <= path.size();) {
    auto j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    // Empty and relative entries would make the working directory choose
    // the program; they are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail(Error::Wrapf(ErrExecNotFound(), fmt::format("exec: \"{}\": executable file not found in $PATH", n)));
}

int ExitCode(const Error& e) {
  const RunResult* r = e.As<RunResult>();
  return r && r->signal == 0 ? r->exit_code : -1;
}

// ---- Child ----

Child::~Child() { Reset(); }

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      reaped_(o.reaped_),
      exit_(o.exit_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Reset();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    reaped_ = o.reaped_;
    exit_ = o.exit_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

void Child::Reset() {
  stdin_ = UniqueFd();
  stdout_ = UniqueFd();
  stderr_ = UniqueFd();
  if (Running()) {
    Kill();
    // A reap that fails leaves nothing more to do in a destructor; the
    // process was killed all the same.
    (void)Reap(pid_);
  }
  pidfd_ = UniqueFd();
  pid_ = -1;
  reaped_ = false;
}

Result<Child> Child::Start(const Context& ctx, const ChildOptions& opts) {
  if (Error e = ctx.Err()) return Fail(e);
  FileActions actions;
  Pipe pipes[3];
  static constexpr const char* kNullPath = "/dev/null";
  const Stdio modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
  for (int fd = 0; fd < 3; fd++) {
    switch (modes[fd]) {
      case Stdio::kNull:
        ::posix_spawn_file_actions_addopen(actions.get(), fd, kNullPath, fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kInherit:
        break;
      case Stdio::kPipe: {
        VELMOR_ASSIGN(pipes[fd], MakePipe());
        const int child_end = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
        ::posix_spawn_file_actions_adddup2(actions.get(), child_end, fd);
        break;
      }
    }
  }
  pid_t pid = -1;
  if (opts.exec_fd >= 0) {
    UniqueFd null_fd;
    int stdio[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; fd++) {
      if (modes[fd] == Stdio::kPipe) stdio[fd] = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
      if (modes[fd] != Stdio::kNull) continue;
      if (!null_fd) null_fd = UniqueFd(::open(kNullPath, O_RDWR | O_CLOEXEC));
      if (!null_fd) return Fail(Error::Errno("open", kNullPath, errno));
      stdio[fd] = null_fd.get();
    }
    VELMOR_ASSIGN(pid, SpawnOpened(opts.exec_fd, opts.argv, opts.env, opts.dir, stdio, opts.own_group,
                                   opts.die_with_parent));
  } else {
    if (opts.die_with_parent) return Fail("exec: dying with the parent needs an opened program");
    SpawnAttr attr(opts.own_group ? POSIX_SPAWN_SETPGROUP : 0);
    VELMOR_ASSIGN(pid, Spawn(opts.argv, opts.env, opts.dir, actions.get(), attr));
  }
  Child c;
  c.pid_ = pid;
  c.own_group_ = opts.own_group;
  c.pidfd_ = UniqueFd(PidFd(pid));
  // The child holds its own copies of its ends now; ours must go so that
  // end of file can arrive.
  c.stdin_ = std::move(pipes[0].write);
  c.stdout_ = std::move(pipes[1].read);
  c.stderr_ = std::move(pipes[2].read);
  return c;
}

UniqueFd& Child::End(Stream s) {
  switch (s) {
    case Stream::kStdin: return stdin_;
    case Stream::kStdout: return stdout_;
    case Stream::kStderr: break;
  }
  return stderr_;
}

int Child::Fd(Stream s) const { return const_cast<Child*>(this)->End(s).get(); }

UniqueFd Child::Take(Stream s) { return std::move(End(s)); }

Status Child::Signal(int sig) {
  if (!Running()) return Fail(Error::Errno("kill", ESRCH));
  if (!own_group_) {
    if (::kill(pid_, sig) != 0) return Fail(Error::Errno("kill", errno));
    return Ok();
  }
  // The leader is not reaped yet, so its pid still names our group. A
  // leader that moved to another group is signalled by pid as well.
  const bool group_ok = ::kill(-pid_, sig) == 0;
  const int group_err = errno;
  if (::getpgid(pid_) != pid_ && ::kill(pid_, sig) == 0) return Ok();
  if (!group_ok) return Fail(Error::Errno("kill", group_err));
  return Ok();
}

void Child::Kill() {
  if (!Running()) return;
  if (own_group_) ::kill(-pid_, SIGKILL);
  // By pid too: the leader may have moved to another group, and a wait for
  // it would then never end.
  ::kill(pid_, SIGKILL);
}

bool Child::Exited() const {
  if (!Running()) return pid_ > 0;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  return HasExited(pid_);
}

Result<ChildExit> Child::Wait(const Context& ctx) {
  if (pid_ <= 0) return Fail(Error::Errno("wait", ECHILD));
  if (reaped_) return exit_;
  const int cancel_fd = ctx.CancelFd();
  Error stop;
  while (!Exited()) {
    if (Error e = ctx.Err()) {
      stop = e;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd_) fds[n++] = {pidfd_.get(), POLLIN, 0};
    if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
    int wait_ms = PollTimeoutMs(ctx.Deadline());
    // Without a pidfd the exit is noticed by looking now and then.
    if (!pidfd_ && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) return Fail(Error::Errno("poll", errno));
  }
  if (stop) Kill();
  VELMOR_ASSIGN(int status, Reap(pid_));
  reaped_ = true;
  pidfd_ = UniqueFd();
  RunResult r;
  FillStatus(r, status);
  exit_ = ChildExit{r.exit_code, r.signal};
  if (stop && exit_.signal == SIGKILL) return Fail(Error::WithPayload<ChildExit>("signal: killed", exit_, stop));
  return exit_;
}

Result<std::string> Child::ReadSome(const Context& ctx, Stream s, std::size_t max) {
  UniqueFd& fd = End(s);
  if (s == Stream::kStdin || !fd) return Fail(Error::Errno("read", EBADF));
  VELMOR_TRY(base::WaitReadable(ctx, fd.get()));
  std::string out(std::max<std::size_t>(max, 1), '\0');
  ssize_t r;
  do {
    r = ::read(fd.get(), out.data(), out.size());
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(Error::Errno("read", errno));
  if (r == 0) fd = UniqueFd();
  out.resize(static_cast<std::size_t>(r));
  return out;
}

Result<std::string> Child::ReadAll(const Context& ctx, Stream s, std::size_t limit) {
  std::string out;
  const char* name = s == Stream::kStdout ? "standard output" : "standard error";
  for (;;) {
    // One byte past the limit is enough to know it was exceeded.
    const std::size_t want = std::min<std::size_t>(64 * 1024, limit - std::min(limit, out.size()) + 1);
    VELMOR_ASSIGN(std::string chunk, ReadSome(ctx, s, want));
    if (chunk.empty()) return out;
    out += chunk;
    if (out.size() > limit) {
      return Fail(Error::Wrapf(ErrOutputTooLarge(), fmt::format("{} exceeds {} bytes", name, limit)));
    }
  }
}

// ---- Runs ----

Result<RunResult> Run(const Context& ctx, const Command& cmd) {
  ChildOptions opts{.argv = cmd.argv,
                 .env = cmd.env,
                 .dir = cmd.dir,
                 .stdin_mode = cmd.stdin_data ? Stdio::kPipe : Stdio::kNull,
                 .stdout_mode = Stdio::kPipe,
                 .stderr_mode = cmd.discard_stderr ? Stdio::kNull : Stdio::kPipe,
                 .exec_fd = cmd.exec_fd,
                 .die_with_parent = cmd.die_with_parent};
  VELMOR_ASSIGN(Child child, Child::Start(ctx, opts));

  const auto timeout_at = cmd.timeout ? std::optional(Clock::now() + *cmd.timeout) : std::nullopt;
  const auto deadline = EarlierOf(ctx.Deadline(), timeout_at);
  const int cancel_fd = ctx.CancelFd();

  RunResult result;
  Sink sinks[2] = {{"standard output", child.Take(Stream::kStdout), &result.stdout_data, &result.stdout_truncated,
                    cmd.stdout_limit},
                   {"standard error", child.Take(Stream::kStderr), &result.stderr_data, &result.stderr_truncated,
                    cmd.stderr_limit}};
  UniqueFd stdin_fd = child.Take(Stream::kStdin);
  std::string_view to_write = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (stdin_fd) {
    SetNonBlocking(stdin_fd.get());
    if (to_write.empty()) stdin_fd = UniqueFd();
  }

  bool exited = false;
  // A background process the child left behind (a browser started by an
  // opener, say) may hold the pipes open for as long as it lives; once the
  // child is gone its output is drained for a short grace only.
  std::optional<Clock::time_point> drain_until;
  Error stop;  // why we killed the group, empty if we did not
  // Left uninitialised: a short output (a path from git) then touches one
  // page of it, not sixteen zeroed ones, which every hook would pay.
  constexpr std::size_t kReadBuffer = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  const int exit_fd = child.ExitFd();

  while (true) {
    if (!exited && exit_fd < 0) exited = child.Exited();
    if (exited && !sinks[0].fd && !sinks[1].fd) break;
    if (exited && !drain_until) drain_until = Clock::now() + kExitDrainGrace;
    if (drain_until && Clock::now() >= *drain_until) break;

    std::vector<pollfd> fds;
    int idx_in = -1, idx_out[2] = {-1, -1}, idx_pid = -1;
    if (stdin_fd) {
      idx_in = static_cast<int>(fds.size());
      fds.push_back({stdin_fd.get(), POLLOUT, 0});
    }
    for (int k = 0; k < 2; k++) {
      if (sinks[k].fd) {
        idx_out[k] = static_cast<int>(fds.size());
        fds.push_back({sinks[k].fd.get(), POLLIN, 0});
      }
    }
    if (cancel_fd >= 0) fds.push_back({cancel_fd, POLLIN, 0});
    if (!exited && exit_fd >= 0) {
      idx_pid = static_cast<int>(fds.size());
      fds.push_back({exit_fd, POLLIN, 0});
    }
    int wait_ms = PollTimeoutMs(EarlierOf(deadline, drain_until));
    // Without a pidfd the exit is noticed by looking now and then.
    if (!exited && exit_fd < 0 && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop = Error::Errno("poll", errno);
      break;
    }

    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = WriteNoSigpipe(stdin_fd.get(), to_write.data(), std::min<std::size_t>(to_write.size(), 65536));
      if (w > 0) to_write.remove_prefix(static_cast<std::size_t>(w));
      // A child that stops reading (EPIPE) simply does not get the rest.
      if (to_write.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) stdin_fd = UniqueFd();
    }
    for (int k = 0; k < 2; k++) {
      if (idx_out[k] < 0 || !fds[idx_out[k]].revents) continue;
      Sink& s = sinks[k];
      ssize_t r = ::read(s.fd.get(), buf.get(), kReadBuffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        s.fd = UniqueFd();
        continue;
      }
      std::size_t got = static_cast<std::size_t>(r);
      std::size_t room = s.limit - std::min(s.limit, s.data->size());
      s.data->append(buf.get(), std::min(got, room));
      if (got > room) {
        *s.truncated = true;
        if (cmd.overflow == OutputOverflow::kFail && !stop) {
          stop = Error::Wrapf(ErrOutputTooLarge(), fmt::format("{} exceeds {} bytes", s.name, s.limit));
        }
      }
    }
    if (idx_pid >= 0 && fds[idx_pid].revents) exited = true;
    if (stop) break;
    if (Error e = ctx.Err()) {
      stop = e;
      break;
    }
    if (timeout_at && Clock::now() >= *timeout_at) {
      stop = ErrDeadlineExceeded();
      break;
    }
  }

  if (stop) {
    child.Kill();
    result.killed = true;
  }
  stdin_fd = UniqueFd();
  sinks[0].fd = UniqueFd();
  sinks[1].fd = UniqueFd();
  // Killed already or exited: the wait ends without a context.
  VELMOR_ASSIGN(ChildExit ended, child.Wait(Context::Background()));
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;

  if (stop) {
    if (stop.Is(ErrOutputTooLarge()) || stop.Errno() != 0) {
      return Fail(Error::WithPayload<RunResult>(stop.message(), result, stop));
    }
    // The child may have finished on its own just before we noticed.
    if (result.signal == SIGKILL) return Fail(Error::WithPayload<RunResult>("signal: killed", result, stop));
    result.killed = false;
  }
  VELMOR_TRY(ExitErrorOf(result, cmd.allow_exit_codes));
  return result;
}

Status ExecOpened(int fd, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return Fail("exec: no command");
  const std::vector<std::string> final_env = DedupEnv(env);
  auto cargv = CStrings(argv);
  auto cenv = CStrings(final_env);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  std::vector<struct sigaction> kept(NSIG);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, nullptr, &kept[sig]);
  ResetSignalsForExec();
  ExecveatEmpty(fd, cargv.data(), cenv.data());
  const int err = errno;
  // Still ours: our handlers and mask come back.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &kept[sig], nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return Fail(Error::Errno("fork/exec", argv[0], err));
}

Status RunInherited(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Same process group as ours: the child is the foreground program in the
  // terminal for as long as it runs.
  ChildOptions opts{.argv = argv,
                 .env = env,
                 .stdin_mode = Stdio::kInherit,
                 .stdout_mode = Stdio::kInherit,
                 .stderr_mode = Stdio::kInherit,
                 .own_group = false};
  VELMOR_ASSIGN(Child child, Child::Start(ctx, opts));
  auto ended = child.Wait(ctx);
  if (!ended) {
    const ChildExit* killed = ended.error().As<ChildExit>();
    if (killed == nullptr) return Fail(ended.error());
    RunResult r{.exit_code = killed->exit_code, .signal = killed->signal, .killed = true};
    return Fail(Error::WithPayload<RunResult>("signal: killed", r, ended.error().cause()));
  }
  RunResult result{.exit_code = ended->exit_code, .signal = ended->signal};
  VELMOR_TRY(ExitErrorOf(result, false));
  return Ok();
}

namespace {

// The log of a detached child: never through a link, never a FIFO or
// device someone put there (the open does not wait for a reader), emptied
// and private to its owner.
Result<UniqueFd> OpenDetachedLog(const std::string& path) {
  VELMOR_ASSIGN(UniqueFd fd, OpenNoFollow(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0600));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", path));
  if (::ftruncate(fd.get(), 0) != 0) return Fail(Error::Errno("truncate", path, errno));
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return Fail(Error::Errno("chmod", path, errno));
  return fd;
}

}  // namespace

Result<pid_t> StartDetached(const DetachedCommand& cmd, const std::string& log_path) {
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  UniqueFd log;
  if (log_path.empty()) {
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  } else {
    VELMOR_ASSIGN(log, OpenDetachedLog(log_path));
    ::posix_spawn_file_actions_adddup2(actions.get(), log.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), log.get(), 2);
  }
  SpawnAttr attr(POSIX_SPAWN_SETSID);
  VELMOR_ASSIGN(pid_t pid, Spawn(cmd.argv, cmd.env, cmd.dir, actions.get(), attr));
  // Nobody else waits for it.
  if (DetachedReaper* reaper = DetachedReaper::Get()) reaper->Adopt(pid);
  return pid;
}

Status DetachedExit::Wait(const Context& ctx) const { return WaitReadable(ctx, state_->ready.get()); }

int DetachedExit::Fd() const { return state_->ready.get(); }

namespace {

// The session of the live process whose /proc entry dir is; -1 for a
// zombie or a process gone.
pid_t LiveSessionOf(int dir) {
  UniqueFd fd(::openat(dir, "stat", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp session ...": the name may hold anything,
  // so the fields are counted from its last parenthesis.
  const char* p = std::strrchr(buf, ')');
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (p == nullptr || std::sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4 || state == 'Z') {
    return -1;
  }
  return session;
}

// SIGKILL to every live process of session sid; whether any was met.
bool KillSessionMembers(pid_t sid) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  bool met = false;
  while (const dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    UniqueFd dir(::openat(::dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || LiveSessionOf(dir.get()) != sid) continue;
    // The descriptor names the process of this entry only while the entry
    // still reads: its number cannot have been reused while it lives.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (!pidfd || LiveSessionOf(dir.get()) != sid) continue;
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    met = true;
  }
  return met;
}

}  // namespace

void DetachedExit::KillSession() const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped || state_->pid <= 0) return;
  // Unreaped, the leader keeps its id, and with it the session's, from
  // being reused. A group already gone is what we wanted.
  (void)::kill(-state_->pid, SIGKILL);
  // A member that was starting another when it was signalled is met again;
  // a killed one starts none.
  for (int pass = 0; pass < 4 && KillSessionMembers(state_->pid); ++pass) {
  }
}

std::optional<Status> DetachedExit::Take() {
  std::lock_guard lock(state_->mu);
  if (!state_->result || state_->taken) return std::nullopt;
  state_->taken = true;
  return std::move(*state_->result);
}

Result<DetachedExit> StartDetachedWithInput(const DetachedCommand& cmd, std::string input) {
  DetachedReaper* reaper = DetachedReaper::Get();
  if (reaper == nullptr) return Fail("start detached: no task to feed and reap the child");
  auto state = std::make_shared<DetachedExit::State>();
  state->ready = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->ready) return Fail(Error::Errno("eventfd", errno));
  VELMOR_ASSIGN(Pipe in, MakePipe());
  VELMOR_ASSIGN(Pipe err, MakePipe());
  SetNonBlocking(in.write.get());
  SetNonBlocking(err.read.get());
  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  SpawnAttr attr(POSIX_SPAWN_SETSID);
  VELMOR_ASSIGN(pid_t pid, Spawn(cmd.argv, cmd.env, cmd.dir, actions.get(), attr));
  state->pid = pid;
  auto io = std::make_unique<DetachedIO>();
  io->input = std::move(in.write);
  io->data = std::move(input);
  io->errors = std::move(err.read);
  io->result = state;
  reaper->Adopt(pid, std::move(io));
  return DetachedExit(std::move(state));
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace velmor::base
