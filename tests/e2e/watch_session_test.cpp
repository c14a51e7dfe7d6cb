// `watch [directory]` as the built executable in the foreground: against
// the stand-in, with an installer state granting the service, it prints a
// review result as one JSON line after an edit, and an interrupt lets it
// finish and exit cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::watch_session_e2e {
namespace {

using namespace std::chrono_literals;

TEST(WatchSessionE2E, TheForegroundWatcherPrintsEachReviewAndEndsOnInterrupt) {
  auto srv = standin::StandIn::Start();
  ASSERT_TRUE(srv) << srv.error().message();
  const std::string api = (*srv)->BaseURL();
  testing::TempDir home;
  testing::gitrepo::Repo repo;
  repo.write("main.go", "package main\n");
  repo.commitAll();
  const std::string root = std::filesystem::canonical(repo.root()).string();
  const std::string manager = home.path() + "/manager";
  std::filesystem::create_directories(manager);
  testing::WriteFile(manager + "/state.json", R"({"version":1,"api":")" + api +
                                                  R"(","grants":[{"scope":"global","api":")" + api +
                                                  R"(","approvedAt":"2026-01-02T03:04:05Z"}]})");

  base::ChildOptions opts{
      .argv = {VELMOR_BIN, "watch", root},
      .env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TMPDIR=" + home.path(), "VELMOR_HOME=" + manager,
              "VELMOR_API_URL=" + api, std::string("VELMOR_TOKEN=") + standin::kDefaultToken},
      .dir = home.path(),
      .stdout_mode = base::Stdio::kPipe,
      .stderr_mode = base::Stdio::kPipe,
  };
  auto started = base::Child::Start(base::Context::Background(), opts);
  ASSERT_TRUE(started) << started.error().message();
  base::Child child = std::move(*started);

  // Edits before the first scan belong to the baseline, and nothing tells
  // a foreground watcher's caller when that scan is done: edit until a
  // review shows. On a loaded machine an edit can land while the previous
  // one is captured, which prints that capture's failure first.
  std::string out;
  const auto readyLine = [&out] {
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      if (line.find("\"status\":\"ready\"") != std::string::npos) return line;
    }
    return std::string();
  };
  for (int edit = 0; edit < 40 && readyLine().empty(); ++edit) {
    repo.write("main.go", "package main\n\n// edit " + std::to_string(edit) + "\n");
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1500ms);
    while (readyLine().empty()) {
      auto some = child.ReadSome(ctx, base::Stream::kStdout, 4096);
      if (!some || some->empty()) break;
      out += *some;
    }
    cancel();
  }
  const std::string line = readyLine();
  auto result = base::Parse(line);
  ASSERT_TRUE(result) << out;
  EXPECT_EQ((*result)["repository"], root) << line;
  EXPECT_EQ((*result)["status"], "ready") << line;
  EXPECT_TRUE((*result)["id"].get<std::string>().starts_with("wr_")) << line;

  ASSERT_TRUE(child.Signal(SIGINT));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto rest = child.ReadAll(ctx, base::Stream::kStdout, 1 << 20);
  auto err = child.ReadAll(ctx, base::Stream::kStderr, 1 << 20);
  auto exit = child.Wait(ctx);
  cancel();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->exit_code, 0) << (err ? *err : "");
  EXPECT_EQ(err ? *err : "?", "");
  ASSERT_TRUE(rest);
  // Everything it printed is one JSON object per line.
  std::string more = out + *rest;
  for (size_t at = 0; at < more.size();) {
    size_t end = more.find('\n', at);
    ASSERT_NE(end, std::string::npos) << more;
    EXPECT_TRUE(base::Parse(more.substr(at, end - at))) << more;
    at = end + 1;
  }
}

}  // namespace
}  // namespace velmor::watch_session_e2e
