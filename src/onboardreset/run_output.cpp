/*
 * Turns a plan into terminal text or JSON without changing it. The text forms pass each entry
 * field through the control-character filter, while the JSON form hands the fields to the JSON
 * writer unfiltered.
 */
#include "onboardreset/run_output.h"

#include "base/json.h"
#include "base/text_filter.h"
#include "onboardreset/run.h"

namespace velmor::onboardreset {

namespace run_output_cpp {

// Paths and error texts come from the file system and from other
// programs' files; on a terminal none of their bytes may move the cursor
// or forge a line.
std::string shown(std::string_view s) { return base::FilterControls(s, {.blank = true}); }

}  // namespace run_output_cpp

std::string DiscoveryText(const Plan& plan) {
  using run_output_cpp::shown;
  std::string out = "Discovered Velmor integrations (login credentials will be kept):\n";
  for (const Entry& e : plan.entries)
    out += "  " + shown(e.kind) + ": " + shown(e.path) + " — " + shown(e.detail) + "\n";
  return out;
}

std::string ResultText(const Plan& plan) {
  using run_output_cpp::shown;
  std::string out;
  for (const Entry& e : plan.entries) {
    // Entries that merely report, such as a discovered installation, have neither action nor error
    // and are left out of the results.
    if (!e.apply && e.error.empty()) continue;
    out += shown(e.status) + ": " + shown(e.path) + " — " + shown(e.detail) + " " + shown(e.error) + "\n";
  }
  // The dry run is tested first, so its closing line appears even when the plan has problems. A
  // real run with an error gets no closing line.
  if (plan.dry_run) {
    out += "Dry run: nothing changed.\n";
  } else if (!Incomplete(plan)) {
    out += "Reset complete. Login credentials kept. Restart running agents to unload cached hooks and policy; onboard "
           "again to grant access.\n";
  }
  return out;
}

std::string PlanJSON(const Plan& plan) {
  base::JSON entries = base::JSON::array();
  for (const Entry& e : plan.entries) {
    base::JSON o = base::JSON::object();
    o["kind"] = e.kind;
    o["path"] = e.path;
    o["detail"] = e.detail;
    o["status"] = e.status;
    if (!e.error.empty()) o["error"] = e.error;
    entries.push_back(std::move(o));
  }
  base::JSON doc = base::JSON::object();
  doc["entries"] = std::move(entries);
  doc["dry_run"] = plan.dry_run;
  // Copied from the plan rather than worked out with Incomplete, so the caller must have set it
  // before.
  doc["complete"] = plan.complete;
  return base::Write(doc, {.escape_html = true, .newline = true});
}

}  // namespace velmor::onboardreset
