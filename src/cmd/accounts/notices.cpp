/*
 * Answers the notices command in one of two ways. An acknowledgement is recorded from the local
 * cache and printed as JSON, and the run ends there. Otherwise the service is asked without a
 * login, a deferral is applied if one was named, and the resulting advisories are printed as JSON
 * or text. The flags write into an options object that the run closure shares, so runNotices sees
 * the parsed values.
 */
#include "cmd/accounts/notices.h"

#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/publishing_output.h"
#include "cmd/settled.h"
#include "ferrowick/client.h"
#include "ferrowick/notice_check.h"
#include "ferrowick/notice_render.h"
#include "ferrowick/notices.h"
#include "ferrowick/notices_json.h"

namespace velmor::cmd {

namespace notices_cmd {

// An empty defer or ack means the flag was not given, since both flags default to the empty
// string.
struct noticesOptions {
  bool json = false;
  std::string defer;
  std::string ack;
  int revision = 0;
};

base::Status runNotices(cli::Command& cmd, const noticesOptions& o) {
  const base::Context& ctx = cmd.Context();
  std::ostream& out = cmd.OutOrStdout();
  if (!o.ack.empty()) {
    // Local only: what this program cached is all that can be confirmed.
    VELMOR_TRY(ferrowick::AcknowledgeNotice(ctx, o.ack, o.revision));
    // Acknowledging answers in JSON whether or not --json was passed.
    base::JSON data = base::JSON::object();
    data["displayed"] = true;
    data["id"] = o.ack;
    data["revision"] = o.revision;
    return writeJSONVersion(out, 1, "notice_acknowledgement", data);
  }

  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  // No credential store: advisories are for everyone.
  auto client = ferrowick::NewClientWithBaseURL(settled->apiURL);
  // The check comes before the deferral, so an unreachable service ends the run with nothing
  // deferred.
  VELMOR_ASSIGN(ferrowick::NoticeEnvelope answer, ferrowick::CheckNotices(client, ctx));
  if (!o.defer.empty()) VELMOR_TRY(ferrowick::DeferNotice(ctx, o.defer));

  // Read after the deferral, so the list can reflect it; the service's own answer is used when the
  // context holds no notices.
  std::vector<ferrowick::ClientNotice> listing = ferrowick::NoticesFromContext(ctx);
  if (listing.empty()) listing = answer.Notices;

  if (o.json) {
    base::JSON data = base::JSON::object();
    data["notice_schema"] = answer.NoticeSchema;
    // No advisories gives a null, not an empty array.
    if (listing.empty()) {
      data["notices"] = nullptr;
    } else {
      base::JSON list = base::JSON::array();
      for (const auto& n : listing) list.push_back(ferrowick::NoticeToJSON(n));
      data["notices"] = std::move(list);
    }
    data["instructions"] = base::TrimSuffix(ferrowick::NoticeDeliveryInstructions(), "\n");
    return writeJSONVersion(out, 1, "notices", data);
  }
  if (listing.empty()) {
    out << "No current Velmor advisories.\n";
  } else {
    for (const auto& n : listing) out << ferrowick::AdvisoryTerminal(n) << "\n";
  }
  return base::FlushOutput(out);
}

}  // namespace notices_cmd

std::unique_ptr<cli::Command> newNoticesCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("notices", "Check current Velmor advisories (no account needed)");
  cmd->aliases = {"advisories"};
  cmd->args = cli::NoArgs;
  auto o = std::make_shared<notices_cmd::noticesOptions>();
  auto& f = cmd->Flags();
  f.BoolVar(&o->json, "json", "", false, "print structured advisories and delivery instructions");
  f.StringVar(&o->defer, "defer", "", "", "defer an optional advisory for seven days");
  f.StringVar(&o->ack, "ack", "", "", "confirm an advisory was displayed to the user (local, no network)");
  f.IntVar(&o->revision, "revision", "", 0, "exact revision of the displayed advisory");
  // Both names exist just above.
  (void)f.MarkHidden("ack");
  (void)f.MarkHidden("revision");
  // Giving --ack or --revision alone is refused, so an acknowledgement does not run with the
  // default revision 0.
  cmd->MarkFlagsRequiredTogether({"ack", "revision"});
  cmd->MarkFlagsMutuallyExclusive({"ack", "defer"});
  cmd->run = [o](cli::Command& c, const cli::Args&) { return notices_cmd::runNotices(c, *o); };
  return cmd;
}

}  // namespace velmor::cmd
