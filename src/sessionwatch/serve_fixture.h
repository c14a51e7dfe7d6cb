// A session watcher served on a thread for the tests: a repository, the
// stand-in service, a clock the test moves, and calls over the watcher's
// real control socket.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/environment.h"
#include "ferrowick/client.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/driven_clock_fixture.h"
#include "sessionwatch/serve.h"
#include "sessionwatch/service.h"
#include "standin/server.h"
#include "support/git_repo.h"

namespace velmor::sessionwatch::servefixture {

inline base::Environment gitEnv() {
  return base::Environment::Process().WithoutPrefix("GIT_").With("GIT_CONFIG_NOSYSTEM", "1");
}

// What a call gave: its status (the reply's error among them) and reply.
struct Answer {
  base::Status status;
  Response reply;
  std::string error() const { return status ? std::string() : status.error().message(); }
};

class ServedWatcher {
 public:
  // perTurn: the idle limits of the per-turn watcher (30 minutes without
  // activity, an hour without a control); otherwise the foreground's.
  explicit ServedWatcher(bool perTurn = false) {
    srv = standin::StandIn::Start().value();
    svc = std::make_shared<WatcherService>(ferrowick::NewClientWithBaseURL(srv->BaseURL()));
    repo.write("main.go", "package main\n");
    repo.commitAll();
    static std::atomic<int> counter{0};
    cfg.ControlKey = Key(fmt::format("serve-test-{}-{}", ::getpid(), counter++));
    cfg.ID = "WATCHER";
    cfg.Directory = repo.root();
    cfg.API = srv->BaseURL();
    cfg.Token = "turn-token";
    cfg.Env = gitEnv();
    cfg.Clock = clock;
    if (perTurn) {
      cfg.IdleTimeout = std::chrono::minutes(30);
      cfg.ControlTimeout = std::chrono::hours(1);
    }
  }
  ~ServedWatcher() {
    if (serving.joinable()) {
      cancel();
      serving.join();
    }
  }

  // Serves on a thread and waits until "status" is answered.
  void Start() {
    auto [c, cancelFn] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancelFn;
    serving = std::thread([this] {
      base::Status st = Serve(ctx, ClientsOf(svc), [this](const base::Context&, const std::string& r) { return allowed(r); }, cfg);
      std::lock_guard lk(mu);
      ended = st;
    });
    for (int i = 0; i < 400; ++i) {
      if (Ended() || Available(base::Context::Background(), cfg.ControlKey).first) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "watcher did not become available";
  }

  bool Ended() {
    std::lock_guard lk(mu);
    return ended.has_value();
  }
  // Waits (real time) until Serve has returned; its status.
  std::optional<base::Status> WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (ended) return ended;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Whether Serve returned, and with success.
  ::testing::AssertionResult EndedOk() {
    auto st = WaitEnded();
    if (!st) return ::testing::AssertionFailure() << "watcher still serving";
    if (!*st) return ::testing::AssertionFailure() << "watcher failed: " << st->error().message();
    return ::testing::AssertionSuccess();
  }

  Answer Call(Request req, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto [c, cancelFn] = base::Context::WithTimeout(base::Context::Background(), limit);
    Answer a;
    a.status = sessionwatch::Call(c, cfg.ControlKey, std::move(req), a.reply);
    cancelFn();
    return a;
  }
  Answer Op(std::string op) { return Call(Request{.Operation = std::move(op)}); }
  // A call that the watcher may answer only later.
  std::future<Answer> Later(std::string op) {
    return std::async(std::launch::async, [this, op] { return Op(op); });
  }

  // Polls (real time) until pred holds.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  // Moves the clock a step at a time, giving pred a while (real time)
  // after each, until it holds; a few steps at most, so that limits on the
  // clock are not run down while the machine is slow.
  template <class Pred>
  bool AdvanceUntil(Pred pred, std::chrono::nanoseconds step) {
    for (int i = 0; i < 15; ++i) {
      clock->Advance(step);
      if (Eventually(pred, std::chrono::seconds(2))) return true;
    }
    return false;
  }
  size_t Starts() { return srv->Requests("/v1/reviews/workspace").size(); }

  std::function<bool(const std::string&)> allowed = [](const std::string&) { return true; };
  std::unique_ptr<standin::StandIn> srv;
  std::shared_ptr<WatcherService> svc;
  std::shared_ptr<drivenclock::DrivenClock> clock = std::make_shared<drivenclock::DrivenClock>();
  testing::gitrepo::Repo repo;
  Config cfg;

 private:
  base::Context ctx = base::Context::Background();
  base::Context::CancelFunc cancel = [] {};
  std::thread serving;
  std::mutex mu;
  std::optional<base::Status> ended;
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace velmor::sessionwatch::servefixture
