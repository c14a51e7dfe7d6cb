/*
 * Brings the single managed Codex policy to the state "configured" by running the given
 * executable's `watch codex-policy` at most twice. The first run only reports; if the policy is
 * neither configured nor declined, the second run allows the proposal that the first one named.
 * One lock covers both runs, so another holder cannot act between the report and the decision.
 */
#include <chrono>

#include "base/json.h"
#include "base/process.h"
#include "cmd/mdm/managed.h"
#include "publock/publock.h"

namespace velmor::cmd {
namespace mdm_codex_policy {
namespace {

using namespace std::chrono_literals;

// 1 MiB. A longer report fails the run instead of being cut short.
constexpr std::size_t kMaxReport = 1 << 20;

// The states of the report's policies, and the proposal of the first;
// nullopt when the run or its report failed.
struct report {
  // One entry for each policy, "" where the state is not text, so the size is the number of
  // policies.
  std::vector<std::string> states;
  std::string proposal;
};

std::optional<report> inspect(const base::Context& ctx, const std::string& executable, const std::string& home,
                              const std::string& apiURL, const base::Environment& env,
                              const std::vector<std::string>& decision) {
  base::Command cmd{.argv = {executable, "--api-url", apiURL, "watch", "codex-policy", "--manager-home", home}};
  // Empty on the first run, which then carries no decision.
  cmd.argv.insert(cmd.argv.end(), decision.begin(), decision.end());
  cmd.env = env.Entries();
  cmd.dir = home;
  cmd.stdout_limit = kMaxReport;
  cmd.overflow = base::OutputOverflow::kFail;
  cmd.discard_stderr = true;
  cmd.timeout = 15s;
  auto run = base::Run(ctx, cmd);
  if (!run) return std::nullopt;
  auto doc = base::Parse(run->stdout_data);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto policies = doc->find("policies");
  if (policies == doc->end() || !policies->is_array()) return std::nullopt;
  report r;
  for (const auto& p : *policies) {
    if (!p.is_object()) return std::nullopt;
    auto state = p.find("state");
    r.states.push_back(state != p.end() && state->is_string() ? state->get<std::string>() : "");
    // Later policies only add to the count, which the caller checks; the proposal comes from the
    // first alone.
    if (r.states.size() > 1) continue;
    auto install = p.find("install_command");
    if (install == p.end() || !install->is_array()) continue;
    // The bound keeps i + 1 inside the array, and an empty array gives 1 < 0 and no pass. In ["x",
    // "--proposal", "abc"] the match is at i = 1 and the proposal is "abc".
    for (std::size_t i = 0; i + 1 < install->size(); ++i) {
      if ((*install)[i] == "--proposal" && (*install)[i + 1].is_string()) {
        r.proposal = (*install)[i + 1].get<std::string>();
        break;
      }
    }
  }
  return r;
}

}  // namespace
}  // namespace mdm_codex_policy

base::Status applyMDMCodexPolicy(const base::Context& ctx, const std::string& executable,
                                 const std::string& managerHome, const std::string& apiURL,
                                 const base::Environment& env) {
  namespace mp = mdm_codex_policy;
  VELMOR_ASSIGN(publock::Lock lock, publock::Acquire(ctx, managerHome, "codex-policy"));
  auto seen = mp::inspect(ctx, executable, managerHome, apiURL, env, {});
  if (!seen || seen->states.size() != 1 || seen->states[0] == "declined")
    return base::Fail("managed Codex policy unavailable");
  if (seen->states[0] == "configured") return lock.Close();
  // A report without a proposal leaves "" here, of size 0, and fails as well. Only the length is
  // checked.
  if (seen->proposal.size() != 64) return base::Fail("invalid managed Codex policy");
  auto applied = mp::inspect(ctx, executable, managerHome, apiURL, env,
                             {"--proposal", seen->proposal, "--decision", "allow"});
  // The second run must itself report the new state: a run that merely succeeded is not enough.
  if (!applied || applied->states.size() != 1 || applied->states[0] != "configured")
    return base::Fail("could not apply managed Codex policy");
  return lock.Close();
}

}  // namespace velmor::cmd
