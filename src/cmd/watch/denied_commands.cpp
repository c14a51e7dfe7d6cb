/*
 * Recognises a refused shell command as one of the watcher's own and reports the refusal under the
 * turn's control key. reportClaudeReviewDenial takes the command line from the hook's JSON and
 * tries two matchers in turn, finding commands first and assessment submissions second. Both parse
 * the line into a single statement and compare its words through assessmentShellCall. A submission
 * also needs a quoted here-document whose JSON names a request_id. A mismatch at any of these
 * steps means that no report is sent.
 */
#include "cmd/watch/denied_commands.h"

#include <chrono>
#include <optional>

#include "base/json.h"
#include "cmd/runtime.h"
#include "cmd/watch/agent_texts.h"
#include "sessionwatch/control_client.h"

namespace velmor::cmd {
namespace denied_commands {
namespace {

using shellsyntax::Kind;
using shellsyntax::NodeId;
using shellsyntax::Tree;

// The installer gives the PermissionDenied hook 5 s.
constexpr std::chrono::seconds kReportDeadline{2};

// The one statement of line; none when it does not parse cleanly or holds
// more than one.
std::optional<Tree> singleStatement(const base::Context& ctx, std::string_view line) {
  shellsyntax::Budget budget = shellsyntax::Budget::Default();
  auto tree = shellsyntax::Parse(ctx, line, budget);
  if (!tree || tree->Statements().size() != 1) return std::nullopt;
  return std::move(*tree);
}

// What bash passes for a word written without expansions: unquoted
// literals, plain single-quoted parts and double-quoted literal text, in
// any concatenation (the executable's quoted form is one when the path
// holds a quote). Any other word counts as "".
std::string argumentValue(const Tree& tree, NodeId word) {
  // Neighbouring parts join up as in the shell: /o'p q'"r" gives /op qr.
  std::string value;
  for (NodeId id : tree.Parts(word)) {
    const shellsyntax::Node& part = tree.node(id);
    switch (part.part) {
      case shellsyntax::PartKind::kLiteral:
        value += part.text;
        break;
      case shellsyntax::PartKind::kSingleQuoted:
        // In the $'...' form bash decodes backslash escapes, so the written text need not be the
        // value passed.
        if (part.dollar) return "";
        value += part.text;
        break;
      case shellsyntax::PartKind::kDoubleQuoted:
        for (NodeId inner : tree.Parts(id)) {
          // One expansion inside the quotes discards the whole word, including what was gathered
          // before it.
          if (tree.node(inner).part != shellsyntax::PartKind::kLiteral) return "";
          value += tree.node(inner).text;
        }
        break;
      case shellsyntax::PartKind::kOther:
        return "";
    }
  }
  return value;
}

// Applied to a pipeline as a whole and, through assessmentShellCall, to each of its sides.
bool plainStatement(const shellsyntax::Node& s) {
  return s.kind == Kind::kStatement && !s.negated && !s.background && !s.coprocess;
}

// The direct and the piped form are both matched against this one list, so they cannot drift
// apart.
std::vector<std::string> hypothesesCall(std::string_view executable, std::string_view key) {
  return {std::string(executable), "watch", "hypotheses", "--control", std::string(key)};
}

// The body of a here-document on standard input; none for any other
// redirection. An unquoted body may expand, so it counts as empty.
std::optional<std::string> stdinHeredoc(const Tree& tree, NodeId redirect) {
  const shellsyntax::Node& r = tree.node(redirect);
  // A descriptor of -1 is accepted like 0, so <<EOF and 0<<EOF both pass while 3<<EOF is turned
  // down.
  if (!r.heredoc || (r.op != "<<" && r.op != "<<-") || (r.descriptor != -1 && r.descriptor != 0)) {
    return std::nullopt;
  }
  // None and an empty body differ for deniedAssessmentRequest: after none it goes on to try the
  // piped form, whereas an empty body settles the form and ends without a request ID.
  return r.heredoc_quoted ? std::string(tree.HeredocBody(redirect)) : std::string();
}

// Only a string at the top level counts: {"request_id":"r1"} gives r1, while {"request_id":7} or
// an array gives "".
std::string requestIDOf(std::string_view body) {
  auto doc = base::Parse(body);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("request_id");
  if (it == doc->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Matches EXE watch hypotheses --control KEY <<'EOF'. The here-document must be the only
// redirection, so an added 2>&1 makes the line no match.
std::optional<std::string> directSubmission(const Tree& tree, NodeId stmt, std::string_view executable,
                                            std::string_view key) {
  if (!assessmentShellCall(tree, stmt, hypothesesCall(executable, key))) return std::nullopt;
  auto redirects = tree.Redirects(stmt);
  if (redirects.size() != 1) return std::nullopt;
  return stdinHeredoc(tree, redirects.front());
}

// Matches cat <<'EOF' | EXE watch hypotheses --control KEY. The here-document belongs to cat
// alone; the right side may have no redirection, since one on its input would take the place of
// the pipe.
std::optional<std::string> pipedSubmission(const Tree& tree, NodeId stmt, std::string_view executable,
                                           std::string_view key) {
  const shellsyntax::Node& s = tree.node(stmt);
  if (!plainStatement(s) || s.command == shellsyntax::kNoNode || !tree.Redirects(stmt).empty()) return std::nullopt;
  if (tree.node(s.command).kind != Kind::kPipeline) return std::nullopt;
  auto sides = tree.ChildrenOf(s.command, Kind::kStatement);
  if (sides.size() != 2) return std::nullopt;
  const NodeId left = sides[0], right = sides[1];
  // "|&" would hand the call the error output as well.
  const shellsyntax::Node &l = tree.node(left), &r = tree.node(right);
  // Looks at the source text between the two sides, where "a | b" leaves only the bar and "a |& b"
  // leaves an ampersand too. The condition keeps the length from falling below zero.
  if (l.end <= r.start) {
    std::string_view between = std::string_view(tree.text()).substr(l.end, r.start - l.end);
    if (between.find('&') != std::string_view::npos) return std::nullopt;
  }
  auto leftRedirects = tree.Redirects(left);
  if (!assessmentShellCall(tree, left, {"cat"}) || leftRedirects.size() != 1) return std::nullopt;
  if (!assessmentShellCall(tree, right, hypothesesCall(executable, key)) || !tree.Redirects(right).empty()) {
    return std::nullopt;
  }
  return stdinHeredoc(tree, leftRedirects.front());
}

}  // namespace
}  // namespace denied_commands

// Redirections are not looked at here. The two submission matchers check them on their own, while
// deniedFindingCommand does not, so a findings call matches with or without one.
bool assessmentShellCall(const shellsyntax::Tree& tree, shellsyntax::NodeId statement,
                         const std::vector<std::string>& words) {
  const shellsyntax::Node& s = tree.node(statement);
  if (!denied_commands::plainStatement(s) || s.command == shellsyntax::kNoNode) return false;
  if (tree.node(s.command).kind != shellsyntax::Kind::kCall) return false;
  // A leading assignment, as in X=1 EXE watch, changes the environment of the call and so makes it
  // a different command.
  if (!tree.Assignments(s.command).empty()) return false;
  auto args = tree.Words(s.command);
  // Equal counts keep both indexes below in range and turn down a command with an extra argument.
  if (args.size() != words.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (denied_commands::argumentValue(tree, args[i]) != words[i]) return false;
  }
  return true;
}

bool deniedFindingCommand(const base::Context& ctx, std::string_view line, std::string_view executable,
                          std::string_view key) {
  auto tree = denied_commands::singleStatement(ctx, line);
  if (!tree) return false;
  const shellsyntax::NodeId stmt = tree->Statements().front();
  // The line is parsed once, then compared with two word lists that differ only in the verb.
  for (const char* verb : {"ls", "respond"}) {
    if (assessmentShellCall(*tree, stmt,
                            {std::string(executable), "watch", "findings", verb, "--control", std::string(key)})) {
      return true;
    }
  }
  return false;
}

std::string deniedAssessmentRequest(const base::Context& ctx, std::string_view line, std::string_view executable,
                                    std::string_view key) {
  auto tree = denied_commands::singleStatement(ctx, line);
  if (!tree) return "";
  const shellsyntax::NodeId stmt = tree->Statements().front();
  auto body = denied_commands::directSubmission(*tree, stmt, executable, key);
  if (!body) body = denied_commands::pipedSubmission(*tree, stmt, executable, key);
  return body ? denied_commands::requestIDOf(*body) : "";
}

// Only the beginning of the reason is compared, so "Classifier unavailable: busy" still gives
// classifier_unavailable. An unknown or empty reason falls through to permission_denied, so the
// result is never empty.
std::string_view assessmentDenialKind(std::string_view reason) {
  if (reason.starts_with("[Undermining Oversight]")) return "undermining_oversight";
  if (reason.starts_with("Classifier unavailable")) return "classifier_unavailable";
  if (reason.starts_with("Auto mode could not evaluate this action")) return "no_classifier_verdict";
  return "permission_denied";
}

void reportClaudeReviewDenial(const base::Context& ctx, const base::Environment& env, std::string_view key,
                              const hooks::HookInput& event) {
  auto input = base::Parse(event.Input);
  if (!input || !input->is_object()) return;
  std::string line;
  // An absent or null command leaves line empty, and the matchers then turn it down for holding no
  // statement. A value of another type ends the report here.
  if (auto it = input->find("command"); it != input->end()) {
    if (!it->is_string() && !it->is_null()) return;
    if (it->is_string()) line = it->get<std::string>();
  }
  auto path = executablePath(env);
  if (!path) return;
  const std::string executable = shownExecutable(path);

  // One deadline covers both parsing and the control call, so time spent on matching is no longer
  // available for the report.
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, denied_commands::kReportDeadline);
  sessionwatch::Response answer;
  if (deniedFindingCommand(bounded, line, executable, key)) {
    // Nothing can be told to anyone from here: the hook's answer is {}.
    (void)sessionwatch::Call(bounded, key,
                             sessionwatch::Request{.Key = std::string(key),
                                                   .Operation = std::string(sessionwatch::operation::kFindingDenied)},
                             answer);
  } else if (std::string id = deniedAssessmentRequest(bounded, line, executable, key); !id.empty()) {
    (void)sessionwatch::RecordAssessmentDenial(bounded, key, id, std::string(assessmentDenialKind(event.Reason)),
                                               answer);
  }
  cancel();
}

}  // namespace velmor::cmd
