// The agent's side of a turn's watcher through the built program: the
// command lines that `watch results` and `watch findings ls` print are run
// by bash exactly as printed (quoted executable, here-document), against a
// real control socket whose loop the test plays. The program is started by
// a relative path from a directory whose name holds a space and a single
// quote, as the shown executable must survive both.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "e2e/printed_command.h"
#include "e2e/run_to_end.h"
#include "sessionwatch/control_server_fixture.h"
#include "support/tempdir.h"

namespace velmor::watch_feedback_e2e {
namespace {

using sessionwatch::Response;
using sessionwatch::control_server_fixture::ServedSocket;

class WatchFeedbackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir_ = dir_ / "it's bin";
    std::filesystem::create_directories(binDir_);
    std::filesystem::create_symlink(VELMOR_BIN, binDir_ + "/velmor");
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "TMPDIR=" + dir_.path()};
    socket_.loop().onControl = [this](std::shared_ptr<sessionwatch::Control> c) {
      std::lock_guard lock(mu_);
      seen_.push_back(c);
      Response r = answer_;
      r.Ready = true;
      c->PutReply(std::move(r));
    };
  }

  template <class Change>
  void answer(Change change) {
    std::lock_guard lock(mu_);
    change(answer_);
  }

  testing::Outcome velmor(std::vector<std::string> args, std::string in = "") {
    args.insert(args.begin(), "./velmor");
    return e2e::RunToEnd({.argv = args, .env = env_, .dir = binDir_, .stdin_data = in});
  }
  testing::Outcome bash(const std::string& line) {
    return e2e::RunToEnd({.argv = {"/bin/bash", "-c", line}, .env = env_, .dir = dir_.path()});
  }

  testing::TempDir dir_;
  std::string binDir_;
  std::vector<std::string> env_;
  ServedSocket socket_;
  std::mutex mu_;
  std::vector<std::shared_ptr<sessionwatch::Control>> seen_;
  Response answer_;
};

TEST_F(WatchFeedbackE2E, PrintedCommandsRunAsPrinted) {
  const std::string key = socket_.key();
  const std::string exe = "'" + dir_.path() + "/it'\"'\"'s bin/velmor'";

  answer([&](Response& a) { a.HypothesisRequests = {{.RequestID = "r1", .Repository = dir_.path(), .Diff = "+x"}}; });
  auto got = velmor({"watch", "results", "--control", key});
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_TRUE(got.out.starts_with("Quick review assessment pending.")) << got.out;
  const std::string submission = e2e::PrintedCommand(got.out, exe, "hypotheses");
  ASSERT_FALSE(submission.empty()) << got.out;

  answer([](Response& a) { a = {}; });
  got = bash(submission);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "{\"accepted\":true}\n");
  {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(seen_.back()->hypotheses);
    EXPECT_EQ(seen_.back()->hypotheses->RequestID, "exact request ID");
  }

  sessionwatch::Finding f;
  f.Repository = dir_.path() + "/app";
  f.ReviewID = "rev";
  f.Lead = {.ID = "lead-1", .Path = "main.go", .Line = 4, .Concern = "nil map write", .Check = "call New"};
  answer([&](Response& a) { a.Findings = {f}; });
  got = velmor({"watch", "findings", "ls", "--control", key});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_NE(got.out.find("\n1. app — main.go:4: nil map write\nCheck: call New\n"), std::string::npos) << got.out;
  const std::string respond = e2e::PrintedCommand(got.out, exe, "findings respond");
  ASSERT_FALSE(respond.empty()) << got.out;

  answer([](Response& a) { a.Findings[0].Disposition = sessionwatch::Feedback{.Status = "deferred", .Reason = "later"}; });
  got = bash(respond);
  ASSERT_EQ(got.status, 0) << got.err;
  auto doc = base::Parse(got.out);
  ASSERT_TRUE(doc) << got.out;
  EXPECT_EQ((*doc)["recorded"], 1);
  EXPECT_EQ((*doc)["report"]["deferred"], 1);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.back()->feedback.size(), 1u);
    EXPECT_EQ(seen_.back()->feedback[0].LeadID, "lead-1");
  }

  // A refusal before connecting: status 1, the message once, nothing else.
  got = velmor({"watch", "notice-ack", "--control", key, "--id", "n", "--revision", "0"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "control key, advisory ID and revision are required\n");
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace velmor::watch_feedback_e2e
