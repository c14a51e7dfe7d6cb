/*
 * Runs a registered change in a child process with a hook on its failpoints, and turns the child's
 * exit and output into a StepRun. In the parent, RunStepBody builds the command line with
 * StepBodyOptions and passes it to RunStepChild. In the child, StepChild reads the same arguments
 * back, arms the hook, runs the body and prints the count and outcome. The hook's state sits in
 * process-wide variables without a lock, so arming comes before the body and disarming after it.
 */
#include "support/failpoint_child.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rootreplace/failpoint.h"
#include "support/child_body.h"
#include "support/child_server.h"

namespace velmor::testing {
namespace {

StepAction armed_action = StepAction::kPlain;
long armed_step = 0;
long points_met = 0;

base::Status StepHook(std::string_view step) {
  // The count rises before it is compared, so with armed_step 3 the points 1 and 2 pass and the
  // third acts. A counting run arms step 0, which no point matches.
  if (++points_met != armed_step) return base::Ok();
  if (armed_action == StepAction::kKill) ::kill(::getpid(), SIGKILL);
  if (armed_action == StepAction::kFail) return base::Fail(base::Error::Errno(step, EIO));
  return base::Ok();
}

std::map<std::string, StepBody, std::less<>>& StepBodies() {
  // Built on first use, because registrations run in static initialisers whose order across source
  // files is not fixed.
  static std::map<std::string, StepBody, std::less<>> bodies;
  return bodies;
}

constexpr std::pair<StepAction, std::string_view> kActionNames[] = {
    {StepAction::kPlain, "plain"}, {StepAction::kCount, "count"}, {StepAction::kKill, "kill"}, {StepAction::kFail, "fail"}};

// The child body of every step body, registered under the step body's own
// name, so that a test runs it in whichever executable registers it.
// args: body name, action, step, then the body's own. Writes the points met
// and the outcome to standard output.
int StepChild(const std::vector<std::string>& args) {
  // Exit code 2 keeps a bad command line apart from the body's own 0 and 1.
  if (args.size() < 3) return 2;
  auto body = StepBodies().find(args[0]);
  const auto* action = std::find_if(std::begin(kActionNames), std::end(kActionNames),
                                    [&](const auto& a) { return a.second == args[1]; });
  if (body == StepBodies().end() || action == std::end(kActionNames)) return 2;
  ArmFailpoint(action->first, std::atol(args[2].c_str()));
  base::Status st = body->second(std::vector<std::string>(args.begin() + 3, args.end()));
  const long met = DisarmFailpoint();
  // The count goes first so that Steps() can read it with atol, which stops at the space: "7 ok"
  // gives 7, and a killed child's empty output gives 0.
  std::string out = fmt::format("{} {}", met, st ? "ok" : "error: " + st.error().message());
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
  return st ? 0 : 1;
}

}  // namespace

void ArmFailpoint(StepAction action, long step) {
  armed_action = action;
  armed_step = action == StepAction::kKill || action == StepAction::kFail ? step : 0;
  points_met = 0;
  rootreplace::failpoint_hook = action == StepAction::kPlain ? nullptr : StepHook;
}

long DisarmFailpoint() {
  rootreplace::failpoint_hook = nullptr;
  return points_met;
}

bool RegisterStepBody(std::string_view name, StepBody body) {
  // emplace keeps the first body when a name is registered twice.
  StepBodies().emplace(name, body);
  return RegisterChildBody(name, &StepChild);
}

long StepRun::Steps() const { return std::atol(out.c_str()); }

bool StepRun::Killed() const { return exit.signal == SIGKILL; }

base::ChildOptions StepBodyOptions(std::string_view name, StepAction action, long step,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> child_args = {std::string(name)};
  for (const auto& [a, text] : kActionNames) {
    if (a == action) child_args.emplace_back(text);
  }
  child_args.push_back(std::to_string(step));
  child_args.insert(child_args.end(), args.begin(), args.end());
  return ChildBodyOptions(name, std::move(child_args));
}

StepRun RunStepBody(std::string_view name, StepAction action, long step, const std::vector<std::string>& args,
                    std::vector<std::string> prefix) {
  auto opts = StepBodyOptions(name, action, step, args);
  opts.stdin_mode = base::Stdio::kNull;
  prefix.insert(prefix.end(), opts.argv.begin(), opts.argv.end());
  opts.argv = std::move(prefix);
  return RunStepChild(std::move(opts));
}

StepRun RunStepChild(base::ChildOptions opts) {
  // The leak checker cannot run in a traced or killed child.
  opts.env = base::EnvSet(opts.env, "ASAN_OPTIONS", "detect_leaks=0");
  if (auto served = RunServed(opts)) return {served->exit, std::move(served->out)};
  auto ctx = base::Context::Background();
  auto child = base::Child::Start(ctx, opts);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  // Output is read before Wait, since a child blocked on a full pipe would never exit.
  auto out = child->ReadAll(ctx, base::Stream::kStdout, 1 << 20);
  auto exit = child->Wait(ctx);
  EXPECT_TRUE(exit);
  return {exit ? *exit : base::ChildExit{}, out ? *out : ""};
}

}  // namespace velmor::testing
