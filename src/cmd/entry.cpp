#include "cmd/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "cli/command.h"
#include "cmd/root.h"
#include "cmd/runtime.h"

namespace velmor::cmd {
namespace {

// Interrupts only cancel the root context: the handler writes a byte to a
// pipe, and a watcher thread turns it into the cancellation (cancelling
// is not safe inside a signal handler). Commands end by observing the
// context, so a second interrupt does not end the process either.
int g_signal_pipe_write = -1;

extern "C" void OnInterrupt(int) {
  int saved = errno;
  if (g_signal_pipe_write >= 0) {
    char b = 1;
    (void)!::write(g_signal_pipe_write, &b, 1);
  }
  errno = saved;
}

class InterruptHandler {
 public:
  explicit InterruptHandler(base::Context::CancelFunc cancel) {
    if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      CloseAll();
      return;
    }
    g_signal_pipe_write = signal_pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
    watcher_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      bool cancelled = false;
      while (true) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) {
          char buf[64];
          while (::read(signal_pipe_[0], buf, sizeof buf) > 0) {
          }
          if (!cancelled) {
            cancelled = true;
            cancel();
          }
        }
      }
    });
  }

  ~InterruptHandler() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    g_signal_pipe_write = -1;
    if (watcher_.joinable()) {
      char b = 1;
      (void)!::write(stop_pipe_[1], &b, 1);
      watcher_.join();
    }
    CloseAll();
  }

  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  void CloseAll() {
    for (int* p : {signal_pipe_, stop_pipe_}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  }

  int signal_pipe_[2] = {-1, -1};
  int stop_pipe_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction previous_ {};
  std::thread watcher_;
};

base::Status Run(const base::Context& ctx, const cli::Args& args) {
  DispatchResult dispatched = DispatchCLI(ctx, args, std::cin, std::cout, std::cerr);
  if (dispatched.handled || !dispatched.status) return dispatched.status;
  auto root = NewRootCommand();
  return root->ExecuteContext(ctx, args);
}

}  // namespace

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  // Output reaches the terminal as it is written, so that it keeps its
  // order with what child processes print to the same streams.
  std::cout << std::unitbuf;
  setInvokedAs(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  cli::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status st;
  {
    InterruptHandler interrupts(cancel);
    st = Run(ctx, args);
  }
  cancel();
  std::cout.flush();
  if (!st) {
    std::cerr << st.error().message() << "\n";
    std::cerr.flush();
    return 1;
  }
  return 0;
}

}  // namespace velmor::cmd
