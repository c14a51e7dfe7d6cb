// The account commands run in this process against the stand-in, for a
// scratch user, with an application clock the test drives: a timer fires
// at once and moves the clock on by its duration, so a five-second poll or
// a ten-minute expiry costs no real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/application.h"
#include "application/browser_auth.h"
#include "application/clock.h"
#include "cmd/root.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/run_root.h"
#include "support/tempdir.h"

namespace velmor::cmd::accounts_fixture {

// Declared ahead because the timer points to the clock, while Wait needs the clock's full
// definition and so is defined after it.
class DrivenClock;

class drivenTimer : public application::Timer {
 public:
  drivenTimer(DrivenClock* clock, std::chrono::nanoseconds d) : clock_(clock), d_(d) {}
  base::Result<application::TimePoint> Wait(const base::Context& ctx) override;
  // Time moves only inside Wait, so there is nothing pending to stop.
  bool Stop() override { return false; }

 private:
  DrivenClock* clock_;
  std::chrono::nanoseconds d_;
};

class DrivenClock {
 public:
  // An arbitrary start 18,250 days after the default time point. Tests may change it directly,
  // since NowFunc reads it on each call.
  application::TimePoint now = application::TimePoint{} + std::chrono::hours(24 * 365 * 50);
  // Durations of the completed waits, in order, so a test can check how long the code meant to
  // pause.
  std::vector<std::chrono::nanoseconds> waits;

  // Both functions keep a pointer to this object, so it must stay in place and outlive the
  // returned clock and its timers.
  std::shared_ptr<application::dependencies::Clock> Make() {
    auto c = std::make_shared<application::dependencies::Clock>();
    c->NowFunc = [this] { return now; };
    c->TimerFunc = [this](std::chrono::nanoseconds d) -> std::shared_ptr<application::Timer> {
      return std::make_shared<drivenTimer>(this, d);
    };
    return c;
  }
};

inline base::Result<application::TimePoint> drivenTimer::Wait(const base::Context& ctx) {
  // A cancelled context fails before anything is recorded or moved. Otherwise five-second polls
  // reach a ten-minute expiry after 120 waits.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  clock_->waits.push_back(d_);
  clock_->now += std::chrono::duration_cast<application::TimePoint::duration>(d_);
  return clock_->now;
}

// A terminal that answers the password prompt with a fixed text.
class scriptedTTY : public application::TTY {
 public:
  std::string answer = "standin-password";
  int prompts = 0;
  base::Result<std::string> ReadSecret(const base::Context&, std::istream&, int, std::ostream& output) override {
    // Counted so that a test can tell whether the password was asked for at all.
    ++prompts;
    output << "Password: \n";
    return answer;
  }
};

class AccountsTest : public ::testing::Test {
 protected:
  // The server starts first because its address goes into the environment and into the keys under
  // which logins are stored.
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    api = srv->BaseURL();
    env.WithAPIURL(api);
    // The platform opener is a browser that visits the page it is given.
    testing::WriteFile(bin / "xdg-open", "#!/bin/sh\nexec curl -s -o /dev/null \"$1\"\n", 0700);
    // The script's directory goes in front, so its xdg-open is found before an installed one,
    // while the shell and curl still resolve through the rest.
    const char* path = std::getenv("PATH");
    env.Set("PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    store.Path = env.ConfigDir() + "/config.json";
    app.Deps.Auth = std::make_shared<application::ConfigStoreAuth>(store);
    app.Deps.Services = std::make_shared<serviceFactory>();
    app.Deps.RegistryHost = "registry.standin.test";
    app.Deps.Clock = clock.Make();
    app.Deps.TTY = tty;
    // browser is looked up at each call, so a test may assign it after SetUp. While it is empty,
    // opening a page succeeds without visiting anything.
    app.Deps.BrowserAuth = application::dependencies::SystemBrowserAuth(
        [this](const base::Context&, std::string_view url) { return browser ? browser(std::string(url)) : base::Ok(); });
  }

  // The command tree is new for each run, but app, env and clock are shared, so a second run sees
  // the files and the time the first left behind.
  testing::Outcome Run(const std::vector<std::string>& args, const std::string& in = "") {
    auto root = newRootCommand(env.Env(), &app);
    return testing::ExecuteRoot(*root, args, env, in);
  }

  // A failed read is recorded as a test failure and yields an empty lookup, so the test goes on to
  // its own checks.
  ferrowick::AuthLookup Stored(const std::string& profile) {
    auto r = store.StoredAuthE(ferrowick::AuthKey(api, profile));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ferrowick::AuthLookup{};
  }

  void Store(const std::string& profile, const ferrowick::Auth& a) {
    auto st = store.SetAuth(base::Context::Background(), ferrowick::AuthKey(api, profile), a);
    // The assertion leaves only this helper; the calling test continues after a failure.
    ASSERT_TRUE(st) << st.error().message();
  }

  // A login the stand-in knows, as the service issued it.
  std::string IssuedToken(const std::string& account = "", bool ci = false) {
    auto j = standin::IssueLogin(*srv, account, ci);
    EXPECT_TRUE(j.has_value());
    return j ? (*j)["token"].get<std::string>() : "";
  }

  std::string Settings() { return testing::ReadFile(env.ConfigDir() + "/settings.yaml"); }

  testing::TempDir bin;

  std::unique_ptr<standin::StandIn> srv;
  std::string api;
  testing::CommandEnv env;
  ferrowick::ConfigStore store;
  DrivenClock clock;
  std::shared_ptr<scriptedTTY> tty = std::make_shared<scriptedTTY>();
  std::function<base::Status(const std::string&)> browser;
  // Declared last and so destroyed first, while the clock and browser that its functions point to
  // still exist.
  application::App app;
};

}  // namespace velmor::cmd::accounts_fixture
