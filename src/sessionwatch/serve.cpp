/*
 * Runs one watcher from set-up to teardown on the calling thread. Serve fills a Worker, does a
 * first scan, then lets the loop drive reviews until it ends; file events, control commands, clock
 * moves and finished jobs reach the loop through one poller. The order of set-up matters: the
 * Worker must be filled in before the scan and before ReviewJobs reads it, and the poller must
 * outlive the wake callbacks, which hold a bare pointer to it.
 */
#include "sessionwatch/serve.h"

#include "base/fswatch.h"
#include "base/poller.h"
#include "base/task_group.h"
#include "sessionwatch/control.h"
#include "sessionwatch/control_socket.h"
#include "sessionwatch/loop.h"
#include "sessionwatch/scan.h"
#include "sessionwatch/schedule.h"
#include "sessionwatch/worker.h"

namespace velmor::sessionwatch {
namespace serve_cpp {

constexpr auto kFirstScanLimit = std::chrono::seconds(20);

}  // namespace serve_cpp

const base::Error& ErrIdleWithoutControlTimeout() {
  static const base::Error err = base::Error::Sentinel("an idle timeout needs a control timeout");
  return err;
}

base::Status Serve(const base::Context& parent, WatcherClients clients, ApprovalTest allowed, Config cfg) {
  using namespace serve_cpp;
  if (cfg.IdleTimeout > std::chrono::nanoseconds::zero() && cfg.ControlTimeout <= std::chrono::nanoseconds::zero()) {
    return base::Fail(ErrIdleWithoutControlTimeout());
  }
  std::shared_ptr<LoopClock> clock = cfg.Clock ? cfg.Clock : SteadyLoopClock();
  // Set before cfg is copied into the Worker, so that the copy sleeps on the same clock as the
  // loop.
  if (!cfg.Sleep) {
    cfg.Sleep = [clock](const base::Context& ctx, std::chrono::nanoseconds d) { return clock->Sleep(ctx, d); };
  }

  std::shared_ptr<Listener> listener;
  if (!cfg.ControlKey.empty()) {
    // A failure to listen ends Serve before anything is watched. Without a key there is no
    // listener, and later no control server.
    VELMOR_ASSIGN(auto l, Listener::Listen(cfg.ControlKey));
    listener = std::move(l);
  }
  // Whatever ends Serve closes the listener and removes its socket file.
  struct listenerClose {
    std::shared_ptr<Listener>& l;
    ~listenerClose() {
      if (l) l->Close();
    }
  } closeOnReturn{listener};

  auto [ctx, cancel] = base::Context::WithCancel(parent);
  struct cancelOnReturn {
    base::Context::CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } cancelAtEnd{cancel};

  Worker w;
  w.cfg = cfg;
  w.clients = std::move(clients);
  w.allowed = allowed;
  w.capture = [env = cfg.Env](const base::Context& c, const std::string& root, const EditBaseline* baseline) {
    return capture(c, env, root, baseline);
  };
  w.directories = {cfg.Directory};
  if (listener) w.closeListener = [listener] { listener->Close(); };

  VELMOR_ASSIGN(auto poller, base::Poller::New());
  VELMOR_ASSIGN(auto controls, ControlQueue::New());
  std::shared_ptr<ControlQueue> sharedControls = std::move(controls);
  VELMOR_ASSIGN(w.watcher, base::FileWatcher::New());

  {
    auto [scanCtx, cancelScan] = base::Context::WithTimeout(ctx, kFirstScanLimit);
    base::Status first = scan(scanCtx, w, ScanKind::kInitial);
    cancelScan();
    // A failed first scan becomes Serve's own result; no job or server has started yet.
    if (!first) {
      w.watcher->Close();
      return first;
    }
  }

  base::Poller* p = poller.get();
  auto wake = [p] { p->Wake(); };
  auto clockWake = clock->OnMove(wake);
  auto noop = [](uint32_t) {};
  VELMOR_TRY(poller->Add(w.watcher->Fd(), base::kPollIn, noop));
  VELMOR_TRY(poller->Add(sharedControls->Fd(), base::kPollIn, noop));

  // A lambda, so that a failed step inside leaves only this block: its objects are torn down and
  // the control descriptor is still removed from the poller below.
  base::Status ended = [&]() -> base::Status {
    // Declared in teardown order, reversed: the helper tasks and the
    // server go first, then the jobs are cancelled and waited for.
    ReviewJobs jobs(ctx, w, clock, wake);
    base::TaskGroup helpers(ctx);
    std::unique_ptr<ControlServer> server;
    if (listener) {
      VELMOR_ASSIGN(server, ControlServer::Start(ctx, listener, cfg.ControlKey, StatusFields{cfg.API, cfg.Directory},
                                                 sharedControls));
    }
    if (cfg.Stop) {
      VELMOR_TRY(helpers.Spawn([stop = cfg.Stop, sharedControls](const base::Context& c) -> base::Status {
        // A stop signal takes the same queue as the socket's commands, so the loop receives both
        // in one place.
        if (stop->Wait(c)) (void)sharedControls->Hand(c, Control::SignalledStop());
        return base::Ok();
      }));
    }
    if (cfg.NoticesReady) {
      // A drain that waits for the notices learns of them at once.
      VELMOR_TRY(helpers.Spawn([ready = cfg.NoticesReady, wake](const base::Context& c) -> base::Status {
        if (ready->Wait(c)) wake();
        return base::Ok();
      }));
    }

    Loop loop(w, *poller, *sharedControls, jobs, clock);
    base::Status result = loop.run(ctx);

    w.watcher->Close();
    (void)poller->Remove(w.watcher->Fd());
    // Must precede the wait: jobs run under a child of ctx, and those that require hypotheses have
    // no limit of their own to end them.
    cancel();
    jobs.Wait();
    // A preparation under way outlives a stop within its own deadline; an
    // interrupted or failed watcher stops them too.
    if (!loop.endedGracefully()) jobs.preparations().Cancel();
    jobs.preparations().Wait();
    server.reset();
    return result;
  }();
  (void)poller->Remove(sharedControls->Fd());
  return ended;
}

}  // namespace velmor::sessionwatch
