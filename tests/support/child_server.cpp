/*
 * Runs the bodies of a test child executable as forks of one long-lived server process. On the
 * test's side RunServed starts the server at the first run that qualifies, sends it one message
 * with the command and three descriptors, reads the child's output to its end and then takes the
 * wait status. On the server's side ServeChildren forks for a well-formed message and RunForked
 * turns the fork into the child. One mutex keeps requests and answers in step; a failed send or a
 * lost answer stops the server for good, and later runs get nullopt.
 */
#include "support/child_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/child_body.h"

namespace velmor::testing {
namespace {

// A request: the counts of arguments and environment entries, then the
// working directory, the arguments (body name first) and the entries, each
// NUL-terminated; its descriptors are the child's standard input, output
// and error. The answer is the child's wait status.
constexpr std::size_t kMaxRequest = 256 * 1024;

// Spares 0 to 2, since RunServed can pass STDERR_FILENO itself, and skips the -1 of a descriptor
// that was not opened or did not arrive.
void CloseFds(const int* fds, int n) {
  for (int i = 0; i < n; i++) {
    if (fds[i] > 2) ::close(fds[i]);
  }
}

// Status 125 means that the streams or the working directory could not be set up and the body did
// not run.
[[noreturn]] void RunForked(int (*run)(const std::vector<std::string>&), const int fds[3], const std::string& dir,
                            const std::vector<std::string>& args, const std::vector<std::string>& env) {
  for (int i = 0; i < 3; i++) {
    if (::dup2(fds[i], i) < 0) ::_exit(125);
  }
  CloseFds(fds, 3);
  // As a started child would: a process group of its own, the test's
  // working directory and environment.
  (void)::setpgid(0, 0);
  if (::chdir(dir.c_str()) != 0) ::_exit(125);
  ::clearenv();
  // putenv keeps the pointer it is given, so each entry needs a copy that lives as long as the
  // process.
  for (const auto& e : env) ::putenv(::strdup(e.c_str()));
  int status = run(args);
  // _exit does not flush stdio, so output still buffered would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

// Moves p past what it takes, so successive calls read the directory, the arguments and the
// environment in turn. From "/t\0run\0" with n = 1 it returns "/t" and advances p by 3. A message
// that ends early gives fewer than n strings.
std::vector<std::string> TakeStrings(const char*& p, const char* end, std::uint32_t n) {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < n && p < end; i++) {
    std::size_t len = ::strnlen(p, static_cast<std::size_t>(end - p));
    out.emplace_back(p, len);
    p += len + 1;
  }
  return out;
}

struct Server;
Server& TheServer();

struct Server {
  std::mutex mu;
  int sock = -1;
  pid_t pid = -1;
  // Set once a start has failed or Stop has run; Start then refuses at once, so a lost server is
  // not started anew.
  bool failed = false;

  bool Start(const std::string& exe, const std::vector<std::string>& env) {
    if (sock >= 0) return true;
    if (failed) return false;
    // Assumed until the end, so that every early return below leaves the failure recorded.
    failed = true;
    int sv[2];
    // Close-on-exec keeps our end out of the server, which would otherwise hold its own socket
    // open and never see it close. SOCK_SEQPACKET keeps message boundaries: one receive takes one
    // request.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_s = {exe, "--serve"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      pid = -1;
      ::close(sv[0]);
      return false;
    }
    sock = sv[0];
    failed = false;
    static const bool reaped_at_exit = (std::atexit([] { TheServer().Stop(); }), true);
    (void)reaped_at_exit;
    return true;
  }

  // Closing our end ends the server. It is reaped here, so that its time
  // and its children's count as this process's children's, as the time of
  // children started directly does (bench/build.sh measures it so).
  void Stop() {
    if (sock >= 0) ::close(sock);
    sock = -1;
    failed = true;
    if (pid > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
};

Server& TheServer() {
  static Server* server = new Server;  // never destroyed: children may run from exit handlers
  return *server;
}

}  // namespace

void ServeChildren(int (*run)(const std::vector<std::string>&)) {
  std::vector<char> buf(kMaxRequest);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(STDIN_FILENO, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the test process closed its end.
    if (n <= 0) return;
    int fds[3] = {-1, -1, -1};
    int got = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      got = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      std::memcpy(fds, CMSG_DATA(c), std::min(got, 3) * sizeof(int));
    }
    // Stays -1, which is no child's wait status, when the request is malformed or the fork fails;
    // RunServed looks for that value.
    int status = -1;
    // A request needs its 8 bytes of counts and all three descriptors, with neither data nor
    // control part cut short.
    if (got == 3 && n >= 8 && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      std::uint32_t counts[2];
      std::memcpy(counts, buf.data(), sizeof counts);
      const char* p = buf.data() + sizeof counts;
      const char* end = buf.data() + n;
      std::vector<std::string> dir = TakeStrings(p, end, 1);
      std::vector<std::string> args = TakeStrings(p, end, counts[0]);
      std::vector<std::string> env = TakeStrings(p, end, counts[1]);
      pid_t pid = dir.size() == 1 && !args.empty() ? ::fork() : -1;
      if (pid == 0) {
        ::close(STDIN_FILENO);
        RunForked(run, fds, dir[0], args, env);
      }
      if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    // The server's copy of the pipe's write end must go too, or the reader in RunServed would wait
    // for an end of output that never comes.
    CloseFds(fds, std::min(got, 3));
    if (::send(STDIN_FILENO, &status, sizeof status, MSG_NOSIGNAL) != sizeof status) return;
  }
}

std::optional<ServedRun> RunServed(const base::ChildOptions& opts) {
  const std::string& exe = ChildExecutablePath();
  // argv[1] must name the body. Options straight from ChildBodyOptions do not qualify, as their
  // standard input is a pipe.
  if (exe.empty() || opts.argv.size() < 2 || opts.argv[0] != exe || !opts.dir.empty() ||
      opts.stdin_mode != base::Stdio::kNull || opts.stdout_mode != base::Stdio::kPipe ||
      opts.stderr_mode == base::Stdio::kPipe) {
    return std::nullopt;
  }
  Server& server = TheServer();
  // Held until the answer is in: answers carry no id, so a second request in between could take
  // the wrong one. Concurrent runs therefore queue.
  std::lock_guard<std::mutex> lock(server.mu);
  if (!server.Start(exe, opts.env)) return std::nullopt;

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  std::string req(8, '\0');
  // The program name is not sent. For argv {exe, "run", "x"}, directory "/t" and environment
  // {"A=1"} the counts are 2 and 1, and the request is 8 + 3 + 4 + 2 + 4 = 21 bytes.
  const std::uint32_t counts[2] = {static_cast<std::uint32_t>(opts.argv.size() - 1), static_cast<std::uint32_t>(opts.env.size())};
  std::memcpy(req.data(), counts, sizeof counts);
  req.append(cwd).push_back('\0');
  for (std::size_t i = 1; i < opts.argv.size(); i++) req.append(opts.argv[i]).push_back('\0');
  for (const auto& e : opts.env) req.append(e).push_back('\0');
  // The server's buffer has this size; a longer request would arrive truncated, so the caller
  // starts that child itself.
  if (req.size() > kMaxRequest) return std::nullopt;

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int fds[3] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), out[1],
                opts.stderr_mode == base::Stdio::kInherit ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  iovec iov{req.data(), req.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  const bool sent = fds[0] >= 0 && fds[2] >= 0 && ::sendmsg(server.sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  CloseFds(fds, 3);
  if (!sent) {
    ::close(out[0]);
    server.Stop();
    return std::nullopt;
  }

  ServedRun run;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit, because a child blocked on a full pipe would never exit. For
    // the same reason the output is drained before the status is awaited.
    if (run.out.size() < (1u << 20)) run.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = -1;
  ssize_t n;
  while ((n = ::recv(server.sock, &status, sizeof status, 0)) < 0 && errno == EINTR) {
  }
  if (n != sizeof status || status == -1) {
    // The server is gone or could not fork: its answer is lost, so the run
    // is reported as one that never started.
    server.Stop();
    std::fprintf(stderr, "test child server: no answer for %s\n", opts.argv[1].c_str());
    // Not nullopt, on which the caller would start the child itself although the body may already
    // have run.
    run.exit = base::ChildExit{};
    return run;
  }
  // A raw status of 9 gives signal 9 and exit code -1; a body that returned 3 arrives as 0x300 and
  // gives exit code 3.
  if (WIFSIGNALED(status)) {
    run.exit = base::ChildExit{.exit_code = -1, .signal = WTERMSIG(status)};
  } else {
    run.exit = base::ChildExit{.exit_code = WEXITSTATUS(status), .signal = 0};
  }
  return run;
}

}  // namespace velmor::testing
