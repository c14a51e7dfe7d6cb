/*
 * Implements the commands that list, show, remove and verify what the local artifact repository
 * holds. Each run function gets its services from deps, which fails when one is not configured,
 * and then works on the repository or resolver. JSON results go out through writeJSONVersion with
 * schema version 1. Only rm changes references: it matches its argument against the same entries
 * that ls prints, so a name shown by ls can be given to rm.
 */
#include "cmd/ziruvovod/local.h"

#include <fmt/format.h>

#include "application/publishing.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "cmd/publishing_output.h"
#include "cmd/settled.h"
#include "oci/digest.h"
#include "repository/verify.h"

namespace velmor::cmd {

namespace local_cmd {

// Demands all three services even from commands that use just one, so callers dereference them
// without a null check.
base::Result<application::Dependencies> deps(const cli::Command& cmd) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  application::Dependencies d = settled->app.Dependencies();
  if (!d.Repository || !d.Resolver || !d.References) return base::Fail("publishing dependencies are not configured");
  return d;
}

base::JSON EntryJSON(const repository::Entry& e) {
  base::JSON obj = base::JSON::object();
  obj["record"] = base::EncodeValue(e.record);
  obj["canonicalReference"] = e.canonicalReference;
  obj["digest"] = e.digest;
  return obj;
}

base::Status ls(cli::Command& cmd) {
  // The format is validated before deps is asked, so a bad --format is reported first.
  VELMOR_ASSIGN(std::string flag, cmd.Flags().GetString("format"));
  VELMOR_ASSIGN(std::string format, validateFormat(flag, false));
  VELMOR_ASSIGN(application::Dependencies d, deps(cmd));
  VELMOR_ASSIGN(auto entries, d.Repository->ReferenceEntries());
  if (format == "json") {
    // Stays null when the repository returns no list at all; a list that exists but is empty
    // becomes [].
    base::JSON data = nullptr;
    if (entries) {
      data = base::JSON::array();
      for (const auto& e : *entries) data.push_back(EntryJSON(e));
    }
    return writeJSONVersion(cmd.OutOrStdout(), 1, "artifacts-list", data);
  }
  // Text output makes no such difference: both cases print nothing and succeed.
  if (!entries || entries->empty()) return base::Ok();
  std::string out;
  for (const auto& e : *entries) {
    out += fmt::format("{}\t{}\t{}\n", e.record.Name, e.record.Version, e.canonicalReference);
  }
  return base::WriteAll(cmd.OutOrStdout(), out);
}

// Hands the reference to the resolver as typed; the trimming and short-name matching of rm are not
// applied here.
base::Status inspect(cli::Command& cmd, const std::string& reference) {
  VELMOR_ASSIGN(application::Dependencies d, deps(cmd));
  VELMOR_ASSIGN(repository::Record rec, d.Resolver->ResolveRecord(reference));
  return writeJSONVersion(cmd.OutOrStdout(), 1, "artifacts-inspect", base::EncodeValue(rec));
}

// Whether target names the entry by its repository path or last element,
// either with the tag, or by the digest; the registry never counts.
base::Result<bool> Matches(const application::References& refs, const repository::Entry& e,
                           std::string_view target) {
  VELMOR_ASSIGN(oci::Reference ref, refs.Parse(e.canonicalReference));
  std::string_view repo = ref.Repository;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // last element. The views point into ref, which outlives them.
  std::string_view last = repo.substr(repo.find_last_of('/') + 1);
  const std::string tag = ref.Tag;
  // For registry.test/team/demo:1.0.0 the targets demo, team/demo, demo:1.0.0, team/demo:1.0.0 and
  // the digest match, while registry.test/team/demo does not.
  return target == last || target == repo || target == fmt::format("{}:{}", last, tag) ||
         target == fmt::format("{}:{}", repo, tag) || target == e.digest;
}

base::Status rm(cli::Command& cmd, const std::string& argument) {
  // Tells a given flag from its empty default: --if-digest "" counts as given and is refused as an
  // invalid digest instead of dropping the guard.
  const bool guarded = cmd.Flags().Changed("if-digest");
  VELMOR_ASSIGN(std::string ifDigest, cmd.Flags().GetString("if-digest"));
  if (guarded) {
    if (auto parsed = oci::ParseDigest(ifDigest); !parsed) {
      return base::Fail(base::Error::Wrapf(parsed.error(), "invalid --if-digest: " + parsed.error().message()));
    }
  }
  VELMOR_ASSIGN(application::Dependencies d, deps(cmd));
  VELMOR_ASSIGN(auto listed, d.Repository->ReferenceEntries());
  // A missing list is treated as empty and ends in the not found error below. The vector must
  // outlive matches, which points into it.
  const std::vector<repository::Entry> entries = listed ? std::move(*listed) : std::vector<repository::Entry>();

  const std::string target(base::TrimSpace(argument));
  std::vector<const repository::Entry*> matches;
  for (const auto& e : entries) {
    // An exact canonical reference is never ambiguous.
    if (e.canonicalReference == target) {
      // Drops the looser matches gathered so far, so the ambiguity test below sees exactly one.
      matches = {&e};
      break;
    }
    // An entry whose canonical reference does not parse ends the command instead of being skipped.
    VELMOR_ASSIGN(bool hit, Matches(*d.References, e, target));
    if (hit) matches.push_back(&e);
  }
  if (matches.empty()) return base::Failf("local ziruvovod reference {} not found", base::Quote(target));
  if (matches.size() > 1) {
    return base::Failf("local ziruvovod reference {} is ambiguous; use a fully qualified reference from velmor "
                       "ziruvovod ls",
                       base::Quote(target));
  }
  const repository::Entry& e = *matches.front();
  // An expected digest is passed in both cases, the user's or the one just listed, so a reference
  // that moved after the listing is refused, not removed.
  VELMOR_TRY(d.Repository->DeleteRef(cmd.Context(), e.canonicalReference, guarded ? ifDigest : e.digest));
  return base::WriteAll(cmd.OutOrStdout(), fmt::format("Removed {}.\n", e.canonicalReference));
}

base::Status check(cli::Command& cmd) {
  VELMOR_ASSIGN(application::Dependencies d, deps(cmd));
  VELMOR_ASSIGN(repository::CheckReport report, d.Repository->CheckAll(cmd.Context()));
  // The repository encodes its own report; parsing it back lets that form sit inside the common
  // envelope.
  VELMOR_ASSIGN(base::JSON data, base::Parse(repository::EncodeCheckReport(report)));
  // Written before health is judged, so an unhealthy repository still yields the full report along
  // with a failing status.
  VELMOR_TRY(writeJSONVersion(cmd.OutOrStdout(), 1, "artifacts-check", data));
  if (!report.Healthy) return base::Fail("artifact repository check failed");
  return base::Ok();
}

}  // namespace local_cmd

std::unique_ptr<cli::Command> newZiruvovodLsCommand() {
  auto cmd = std::make_unique<cli::Command>("ls", "List local adversaries");
  cmd->args = cli::NoArgs;
  cmd->Flags().String("format", "", "text", "output format: text or json");
  cmd->run = [](cli::Command& c, const cli::Args&) { return local_cmd::ls(c); };
  return cmd;
}

std::unique_ptr<cli::Command> newZiruvovodInspectCommand() {
  auto cmd = std::make_unique<cli::Command>("inspect <reference>", "Show local artifact metadata");
  cmd->args = cli::ExactArgs(1);
  cmd->run = [](cli::Command& c, const cli::Args& a) { return local_cmd::inspect(c, a[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> newZiruvovodRmCommand() {
  auto cmd = std::make_unique<cli::Command>("rm <reference>", "Remove a local ziruvovod reference");
  cmd->long_ = "Remove a locally packed or pulled reference. Remote packages and shared local content are retained.";
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().String("if-digest", "", "", "remove only if the reference still points to this digest");
  cmd->run = [](cli::Command& c, const cli::Args& a) { return local_cmd::rm(c, a[0]); };
  return cmd;
}

// Has no format flag: the report is JSON in every case.
std::unique_ptr<cli::Command> newZiruvovodCheckCommand() {
  auto cmd = std::make_unique<cli::Command>("check", "Verify the local artifact repository");
  cmd->args = cli::NoArgs;
  cmd->run = [](cli::Command& c, const cli::Args&) { return local_cmd::check(c); };
  return cmd;
}

}  // namespace velmor::cmd
