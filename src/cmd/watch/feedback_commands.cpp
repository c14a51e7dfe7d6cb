// The commands the coding agent runs against its turn's watcher while the
// turn lasts: `watch results`, `watch findings ls|respond` and the hidden
// `watch notice-ack`, each one exchange over the control socket, and the
// live form of `watch hypotheses`. None talks to the service, and the
// first four read no settings: they run on every step of an agent's turn.
#include "cmd/watch/feedback_commands.h"

#include <chrono>
#include <istream>
#include <ostream>

#include "base/json.h"
#include "base/json_tokens.h"
#include "base/stream_write.h"
#include "cmd/watch/agent_texts.h"
#include "cmd/watch/feedback_report.h"
#include "cmd/watch/watch.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/protocol_json.h"

namespace velmor::cmd {
namespace feedback_commands {
namespace {

namespace op = sessionwatch::operation;

// These limits cover only the exchange with the watcher. Each context is made after the key check
// and after standard input has been read, so slow input does not use up the time.
constexpr std::chrono::seconds kFindingsDeadline{5};
constexpr std::chrono::seconds kRespondDeadline{25};
// The watcher answers a checkpoint once the turn's reviews have settled.
constexpr std::chrono::seconds kResultsDeadline{55};
constexpr std::chrono::seconds kNoticeAckDeadline{5};
constexpr std::chrono::seconds kHypothesesDeadline{5};

constexpr std::string_view kControlUsage = "watch control key supplied by the hook";

// Takes the place of both root hooks and reports success, so the command's own run goes ahead.
base::Status noHook(cli::Command&, const cli::Args&) { return base::Ok(); }

// No settings, no notices printed afterwards: the agent reads the output
// whole.
void withoutRootHooks(cli::Command& cmd) {
  cmd.persistent_pre_run = noHook;
  cmd.persistent_post_run = noHook;
}

// Called before standard input is read or a connection is made. An upper-cased key is refused, as
// is one that lacks its first character.
base::Status requireControlKey(std::string_view key) {
  if (!sessionwatch::validControlKey(key)) return base::Fail("a valid --control key from the hook is required");
  return base::Ok();
}

// One JSON line, as the agent's tools read it.
base::Status writeJSONLine(cli::Command& cmd, const base::JSON& value) {
  // The newline option ends the line here, so nothing is appended as in writeText.
  return base::WriteAll(cmd.OutOrStdout(), base::Write(value, {.escape_html = true, .newline = true}));
}

// Takes the text by value because it appends to it; the newline is added whatever the text ends
// in.
base::Status writeText(cli::Command& cmd, std::string text) {
  text += '\n';
  return base::WriteAll(cmd.OutOrStdout(), text);
}

base::Status runFindingsList(cli::Command& cmd, const base::Environment& env, const std::string& key) {
  VELMOR_TRY(requireControlKey(key));
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kFindingsDeadline);
  sessionwatch::Response answer;
  base::Status st = sessionwatch::Call(ctx, key, sessionwatch::Request{.Operation = std::string(op::kFindings)}, answer);
  // Comes before VELMOR_TRY because that returns at once on failure and would skip it. The other
  // exchanges keep the same order.
  cancel();
  VELMOR_TRY(st);
  std::string text = feedbackInstructionsForHook(watchFeedbackExecutable(env), key, answer);
  // Empty instructions mean the answer holds nothing to hand to the agent, so it gets the plain
  // report instead. An empty answer prints feedbackReport of that answer and a newline.
  if (text.empty()) text = feedbackReport(answer);
  return writeText(cmd, std::move(text));
}

// Reads and checks the whole array before it connects, so input that cannot be decoded never
// reaches the watcher.
base::Status runRespond(cli::Command& cmd, const base::Environment& env, const std::string& key) {
  VELMOR_TRY(requireControlKey(key));
  auto responses = readOneJSONValue<std::vector<sessionwatch::Feedback>>(cmd.InOrStdin(), "expected one JSON array");
  if (!responses) {
    // This error already carries the text "expected one JSON array" and is passed on as it is; any
    // other gets the prefix, as in "read finding responses: unexpected end of JSON input".
    if (responses.error().Is(ErrTrailingData())) return base::Fail(responses.error());
    return base::Failf("read finding responses: {}", responses.error().message());
  }
  // Both "[]" and "null" decode to an empty list and end here.
  if (responses->empty()) return base::Fail("at least one finding response is required");
  // Taken now because the list is moved into SubmitFeedback below and its size cannot be relied on
  // afterwards.
  const size_t count = responses->size();
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kRespondDeadline);
  sessionwatch::Response answer;
  base::Status st = sessionwatch::SubmitFeedback(ctx, key, std::move(*responses), answer);
  cancel();
  VELMOR_TRY(st);
  base::JSON out = base::JSON::object();
  // The number of decisions sent, not a figure from the answer; the report beside it is built from
  // the answer. Three decisions give 3 whatever the watcher says about its findings.
  out["recorded"] = count;
  out["report"] = makeFeedbackReport(watchNoticeCommands(watchFeedbackExecutable(env), key, answer));
  return writeJSONLine(cmd, out);
}

base::Status runResults(cli::Command& cmd, const base::Environment& env, const std::string& key) {
  VELMOR_TRY(requireControlKey(key));
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kResultsDeadline);
  sessionwatch::Response answer;
  base::Status st =
      sessionwatch::Call(ctx, key, sessionwatch::Request{.Operation = std::string(op::kCheckpoint)}, answer);
  cancel();
  VELMOR_TRY(st);
  const std::string executable = watchFeedbackExecutable(env);
  // A pending assessment changes the form of the output from one JSON line to plain text. Findings
  // that wait as well are put in front, since this branch returns before the JSON report that
  // would otherwise carry their instructions.
  if (!answer.HypothesisRequests.empty()) {
    std::string text;
    if (answer.FindingHandoff) {
      text = "Velmor has findings awaiting decisions as well as the assessment below. " +
             findingDecisionInstructions(executable, key) + "\n\n";
    }
    text += hypothesisInstructions(executable, key, answer);
    return writeText(cmd, std::move(text));
  }
  // Left empty without a handoff; otherwise the text appears in the report as
  // finding_instructions.
  const std::string findings = answer.FindingHandoff ? findingDecisionInstructions(executable, key) : "";
  return writeJSONLine(cmd, makeFeedbackReport(watchNoticeCommands(executable, key, answer), findings));
}

struct noticeAckFlags {
  std::string control;
  std::string id;
  // Zero stands for a flag that was not given and is refused together with negative numbers.
  int revision = 0;
};

base::Status runNoticeAck(cli::Command& cmd, const noticeAckFlags& flags) {
  // Tested here and not through requireControlKey, so that one message covers all three flags.
  if (!sessionwatch::validControlKey(flags.control) || flags.id.empty() || flags.revision <= 0) {
    return base::Fail("control key, advisory ID and revision are required");
  }
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), kNoticeAckDeadline);
  sessionwatch::Response answer;
  base::Status st = sessionwatch::AcknowledgeNotice(ctx, flags.control, flags.id, flags.revision, answer);
  cancel();
  VELMOR_TRY(st);
  // Built only to read its values; the report itself is not printed, so the answer needs no notice
  // commands added.
  const base::JSON report = makeFeedbackReport(answer);
  // One of the four conditions is enough. With only ReviewPending set, notices_pending is false
  // and follow_up_required is still true.
  const bool followUp = answer.ReviewPending || !answer.HypothesisRequests.empty() ||
                        report["unanswered"].get<int>() > 0 || report["notices_pending"].get<bool>();
  base::JSON out = base::JSON::object();
  out["acknowledged"] = true;
  out["complete"] = report["complete"];
  out["notices_pending"] = report["notices_pending"];
  out["follow_up_required"] = followUp;
  return writeJSONLine(cmd, out);
}

// A command of the agent's: --control, no arguments, no root hooks.
std::unique_ptr<cli::Command> agentCommand(const char* use, const char* help, std::shared_ptr<std::string> key) {
  auto cmd = std::make_unique<cli::Command>(use, help);
  cmd->args = cli::NoArgs;
  // The flag gets only the raw pointer, so the caller must capture key in its run function to keep
  // the string alive until the flags are parsed.
  cmd->Flags().StringVar(key.get(), "control", "", "", std::string(kControlUsage));
  withoutRootHooks(*cmd);
  return cmd;
}

}  // namespace
}  // namespace feedback_commands

const base::Error& ErrTrailingData() {
  // A single object for the whole process, so that readOneJSONValue can wrap it with another text
  // and runRespond can still recognise it with Is.
  static const base::Error err = base::Error::Sentinel("trailing data after the JSON value");
  return err;
}

// Cuts longer input at limit without an error. JSON cut in the middle of its value then fails in
// the parser as unfinished.
base::Result<std::string> readBoundedInput(std::istream& in, std::size_t limit) {
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Input shorter than limit sets the end and fail bits, which is the normal case, so only the bad
  // bit counts as an error.
  if (in.bad()) return base::Fail("read standard input: input/output error");
  // Drops the zero bytes left over from the buffer, which would otherwise follow the JSON as
  // trailing data.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

base::Result<firstValue> firstJSONValue(std::string_view data) {
  base::JSONTokenizer tokens(data);
  VELMOR_ASSIGN(base::JSONToken first, tokens.Next());
  if (!first.IsValueStart()) return base::Fail("unexpected end of JSON input");
  VELMOR_ASSIGN(base::JSON value, base::ReadValue(tokens, std::move(first)));
  // Can be asked only now that ReadValue has consumed the whole value. What follows is noted and
  // not judged here, so readOneJSONValue reports a decoding error before trailing data.
  return firstValue{.value = std::move(value), .trailing = tokens.More()};
}

std::unique_ptr<cli::Command> newWatchFindingsCommand(const base::Environment& env) {
  auto group = std::make_unique<cli::Command>("findings", "Read review findings and record decisions");
  group->args = cli::NoArgs;
  feedback_commands::withoutRootHooks(*group);

  // Each subcommand has its own string for --control. The run function shares it and copies env,
  // because it is called after this function has returned.
  auto lsKey = std::make_shared<std::string>();
  auto ls = feedback_commands::agentCommand("ls", "Read finding details and response instructions for a watch", lsKey);
  ls->run = [env, lsKey](cli::Command& c, const cli::Args&) {
    return feedback_commands::runFindingsList(c, env, *lsKey);
  };
  group->AddCommand(std::move(ls));

  auto respondKey = std::make_shared<std::string>();
  auto respond = feedback_commands::agentCommand("respond", "Record decisions for watch findings from JSON on stdin",
                                                 respondKey);
  respond->run = [env, respondKey](cli::Command& c, const cli::Args&) {
    return feedback_commands::runRespond(c, env, *respondKey);
  };
  group->AddCommand(std::move(respond));
  return group;
}

std::unique_ptr<cli::Command> newWatchResultsCommand(const base::Environment& env) {
  auto key = std::make_shared<std::string>();
  auto cmd = feedback_commands::agentCommand("results", "Wait for reviews and read the current watch results", key);
  cmd->run = [env, key](cli::Command& c, const cli::Args&) { return feedback_commands::runResults(c, env, *key); };
  return cmd;
}

// Takes no environment: the output of runNoticeAck names no command to run, so the executable's
// path is not needed.
std::unique_ptr<cli::Command> newWatchNoticeAckCommand() {
  auto flags = std::make_shared<feedback_commands::noticeAckFlags>();
  auto cmd = std::make_unique<cli::Command>("notice-ack", "Acknowledge an advisory after user-visible display");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  cmd->Flags().StringVar(&flags->control, "control", "", "", std::string(feedback_commands::kControlUsage));
  cmd->Flags().StringVar(&flags->id, "id", "", "", "advisory ID");
  cmd->Flags().IntVar(&flags->revision, "revision", "", 0, "exact advisory revision displayed");
  feedback_commands::withoutRootHooks(*cmd);
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return feedback_commands::runNoticeAck(c, *flags); };
  return cmd;
}

// The form of `watch hypotheses` that talks to a running watcher. The key is checked before
// standard input is read.
base::Status submitLiveHypotheses(cli::Command& cmd, const std::string& key) {
  if (!sessionwatch::validControlKey(key)) return base::Fail("valid control key required");
  auto answer = readOneJSONValue<sessionwatch::HypothesisResponse>(cmd.InOrStdin(), "expected one JSON object");
  // Passed on without a prefix, unlike in runRespond, so an unknown key reads: json: unknown field
  // "note".
  if (!answer) return base::Fail(answer.error());
  auto [ctx, cancel] = base::Context::WithTimeout(cmd.Context(), feedback_commands::kHypothesesDeadline);
  sessionwatch::Response reply;
  base::Status st = sessionwatch::SubmitHypotheses(ctx, key, std::move(*answer), reply);
  cancel();
  VELMOR_TRY(st);
  // Reached only when the exchange succeeded; a refusal in the watcher's answer has already
  // returned as the error. Nothing else from the reply is printed.
  return feedback_commands::writeJSONLine(cmd, base::JSON{{"accepted", true}});
}

}  // namespace velmor::cmd
