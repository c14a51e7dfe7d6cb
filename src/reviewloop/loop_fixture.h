// What the review loop's tests share: a real repository, the stand-in
// service, a runner pointed at both, a log that several threads may write,
// and the hook's side of the state files played as the hooks play it
// (records written whole under the same named locks).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "base/json.h"
#include "ferrowick/service.h"
#include "reviewloop/loop.h"
#include "reviewloop/review_capture.h"
#include "reviewloop/runner.h"
#include "sourcesnapshot/capture.h"
#include "sourcesnapshot/capture_json.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/baseline_request_json.h"
#include "watch/feed_json.h"
#include "watch/feedback_json.h"
#include "watch/records_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::reviewloop::looptest {

// An ostream that takes whole writes under a lock, as the watcher's shared
// log writer does; lines() reads what was written so far.
class lockedLog : public std::streambuf {
 public:
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("] ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
  }
  std::string text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }
  int count(std::string_view part) const {
    std::string t = text();
    int n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int overflow(int c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> l(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

inline base::Time wallNow() { return base::Time::FromSys(std::chrono::system_clock::now()); }

// Waits (bounded generously, so a fault fails instead of hanging) until
// cond holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline sourcesnapshot::Capture captureOf(const std::string& dir, const std::string& base = {}) {
  sourcesnapshot::Capture c;
  sourcesnapshot::CaptureOptions opts;
  opts.Workspace = true;
  opts.Env = base::Environment::Process();
  opts.Dir = dir;
  opts.Base = base;
  base::Status s = sourcesnapshot::CaptureWorktree(base::Context::Background(), opts, c);
  EXPECT_TRUE(s) << s.error().message();
  return c;
}

// The hook's side: a prompt starts a turn, an edit becomes a request.
struct hookSide {
  std::string root;
  std::string repo;

  void prompt(const watch::Owner& o, const std::string& text) const {
    ASSERT_TRUE(watch::Locked(root, o.Session, [&]() -> base::Status {
      watch::Turn t;
      t.Owner = o;
      t.Prompt = text;
      t.Next = 1;
      t.Agent = "claude";
      return watch::Write(watch::TurnPath(root, o.Session), t);
    }));
  }

  // Records a review request for the worktree as it is now; returns the
  // capture it was made from.
  sourcesnapshot::Capture request(const watch::Owner& o, const std::string& diff = "+ edit\n", bool hypotheses = true,
                                  const std::string& promptText = "make it work",
                                  const std::function<void(watch::State&)>& edit = {}) const {
    sourcesnapshot::Capture c = captureOf(repo);
    EXPECT_TRUE(watch::Locked(root, repo, [&]() -> base::Status {
      VELMOR_TRY(watch::Write(reviewCapturePath(root, repo), c));
      watch::State s;
      s.Agent = "claude";
      s.Owner = o;
      s.Fingerprint = c.Digest;
      s.RequestedAt = wallNow();
      s.AgentDiff = diff;
      s.HypothesesSubmitted = hypotheses;
      s.Prompt = promptText;
      s.Active = std::map<std::string, watch::Operation>{};
      if (edit) edit(s);
      return watch::Write(watch::StatePath(root, repo), s);
    }));
    return c;
  }

  watch::Feed feed() const {
    watch::Feed f;
    (void)watch::Read(watch::FeedPath(root, repo), f);
    return f;
  }
};

// A runner over the stand-in for one repository.
struct loopWorld {
  testing::TempDir dir;
  std::unique_ptr<standin::StandIn> srv;
  testing::gitrepo::Repo repo;
  lockedLog logBuf;
  std::ostream log{&logBuf};
  Runner runner;
  hookSide hook;

  explicit loopWorld(const std::string& objectFormat = "sha1") : repo(objectFormat) {
    srv = standin::StandIn::Start().value();
    runner.Root = dir / "state";
    runner.Config.Version = 1;
    runner.Config.API = srv->BaseURL();
    runner.Config.Profile = "default";
    runner.Config.Directories = {repo.root()};
    runner.Token = standin::kDefaultToken;
    runner.Service = ferrowick::NewService(srv->BaseURL());
    runner.Output = &log;
    runner.Debug = true;
    runner.Env = base::Environment::Process();
    hook = hookSide{runner.Root, repo.root()};
  }

  // A repository with one commit.
  void seed(int files = 3) {
    for (int i = 0; i < files; ++i) repo.write("src/f" + std::to_string(i) + ".c", "int f" + std::to_string(i) + ";\n");
    repo.commitAll("seed");
  }
};

// Fast timers for tests: retries and limits in milliseconds. A ".watch-"
// temporary keeps the program's age before it counts as stale: a running
// loop must not sweep the one a test's own record write is about to rename.
inline loopTimings fastTimings() {
  loopTimings t;
  t.retryDelay = std::chrono::milliseconds(40);
  t.changingDelay = std::chrono::milliseconds(20);
  t.pollInterval = std::chrono::milliseconds(10);
  t.refreshAge = std::chrono::milliseconds(30);
  t.settle.quiet = std::chrono::milliseconds(40);
  t.settle.cap = std::chrono::milliseconds(150);
  return t;
}

// Runs the loop in a task until stop() or destruction.
class runningLoop {
 public:
  runningLoop(const Runner& r, const std::string& checkout, loopTimings t) : timings_(std::move(t)) {
    auto user = timings_.onPass;
    timings_.onPass = [this, user](int n) {
      passes_ = n;
      if (user) user(n);
    };
    EXPECT_TRUE(task_.Spawn([this, r, checkout](const base::Context& ctx) {
      Run(r, ctx, checkout, timings_);
      return base::Ok();
    }));
  }
  ~runningLoop() { stop(); }
  void stop() {
    task_.Cancel();
    (void)task_.Wait();  // the loop returns nothing
  }
  int passes() const { return passes_; }

 private:
  loopTimings timings_;
  std::atomic<int> passes_{0};
  base::TaskGroup task_{base::Context::Background()};
};

}  // namespace velmor::reviewloop::looptest
