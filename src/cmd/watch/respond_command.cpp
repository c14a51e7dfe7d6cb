// watch respond: the agent pipes its answers to the leads of a review into
// this command, which prints them inside the envelope the next hook event
// records from the tool's output. It checks what needs no turn record;
// the hook checks the rest against the pending leads.
#include <istream>
#include <ostream>

#include "base/json.h"
#include "cmd/watch/agent_handoff.h"
#include "cmd/watch/watch.h"
#include "hooks/lead_responses.h"
#include "hooks/tool_output_search.h"

namespace velmor::cmd {
namespace respond_command {
namespace {

struct respondFlags {
  std::string state;
  std::string session;
  std::string request;
};

base::Result<std::vector<hooks::LeadResponse>> readResponses(std::istream& in) {
  // Larger input could not pass through the hook's read of tool output.
  std::string data(hooks::kMaxToolOutputBytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  auto doc = base::Parse(data);
  std::vector<hooks::LeadResponse> items;
  if (!doc || !doc->is_array() ||
      !base::Decode(*doc, items, base::DecodeOptions{.fold_case = false, .strict = true})) {
    return base::Fail("invalid lead responses");
  }
  VELMOR_TRY(hooks::checkResponseItems(items));
  return items;
}

base::Status runRespond(cli::Command& cmd, const respondFlags& flags) {
  if (flags.session.empty() || flags.request.empty()) return base::Fail(hooks::ErrResponseRequestUnavailable());
  VELMOR_TRY(agentHandoffFor(cmd, flags.state));
  VELMOR_ASSIGN(auto items, readResponses(cmd.InOrStdin()));
  base::JSON doc = base::JSON::object();
  doc["pending_hook"] = true;
  doc["velmor_responses"] = base::EncodeValue(
      hooks::responseEnvelope{.Session = flags.session, .Request = flags.request, .Items = std::move(items)});
  std::ostream& out = cmd.OutOrStdout();
  out << base::Write(doc) << '\n';
  out.flush();
  if (!out) return base::Fail("cannot write the lead responses");
  return base::Ok();
}

}  // namespace
}  // namespace respond_command

std::unique_ptr<cli::Command> newWatchRespondCommand() {
  auto cmd = std::make_unique<cli::Command>("respond");
  cmd->hidden = true;
  cmd->args = cli::NoArgs;
  auto flags = std::make_shared<respond_command::respondFlags>();
  cmd->Flags().StringVar(&flags->state, "state", "", "", "private integration state directory");
  cmd->Flags().StringVar(&flags->session, "session", "", "", "agent session of the handed-out leads");
  cmd->Flags().StringVar(&flags->request, "request", "", "", "turn-scoped response request");
  cmd->run = [flags](cli::Command& c, const cli::Args&) { return respond_command::runRespond(c, *flags); };
  return cmd;
}

}  // namespace velmor::cmd
