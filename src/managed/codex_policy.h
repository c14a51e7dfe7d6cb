// The Codex reviewer policy: one authorization block per upload-consent
// scope in auto_review.extra_policy of Codex's config.toml, merged with
// what is there, written in place (every other byte of the file kept)
// under the Codex lock with a backup and a compare-and-swap rename, the
// repair of a reviewer template without the extra-policy slot, and the
// recorded declines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json_record.h"
#include "managed/consent.h"
#include "publock/publock.h"

namespace velmor::managed {

// The proposal shown to agents.
struct CodexReviewPolicy {
  // The current form of the block for the scope.
  std::string extra_policy;
  std::string config_path;
  // "missing", "configured", "migration_required" or "declined".
  std::string state;
  std::vector<std::string> changes;
  std::string activation = "unverified";
  std::string action;
  std::vector<std::string> install_command;
  std::vector<std::string> decline_command;
  // auto_review.extra_policy as the inspection read it; it enters the
  // decline key and is never shown.
  std::string current_policy;
};

template <class V, base::RecordOf<CodexReviewPolicy> R>
void JSONFields(V& v, R& p) {
  v("extra_policy", p.extra_policy);
  v("config_path", p.config_path, base::kOmitEmpty);
  v("state", p.state, base::kOmitEmpty);
  v("changes", p.changes);
  v("activation", p.activation);
  v("action", p.action, base::kOmitEmpty);
  v("install_command", p.install_command, base::kOmitEmpty);
  v("decline_command", p.decline_command, base::kOmitEmpty);
}

// The first line of every block.
inline constexpr std::string_view kCodexPolicyHeading = "Velmor repository review authorization";
// The marker comment line's prefix; the template's digest follows.
inline constexpr std::string_view kCodexTemplateMarker = "# velmor-review-template-sha256: ";
// The Codex lock's name in the Codex home.
inline constexpr std::string_view kCodexPolicyLockName = "velmor-codex-policy";

// The scope a block's third line carries.
struct CodexPolicyScope {
  std::string credential_directory;
  std::string account;
  std::string repository;
  std::string service;
  std::string profile;
  std::string agent;
  bool all_repositories = false;
};

CodexPolicyScope CodexScopeOf(const ConsentEvidence& evidence);
ConsentEvidence CodexEvidenceOf(const CodexPolicyScope& scope);
// The compact, HTML-escaped scope JSON of the third line.
std::string CodexScopeJSON(const CodexPolicyScope& scope);
// A third line decoded (keys matched without regard to case); none when it
// is no JSON object of that shape.
std::optional<CodexPolicyScope> DecodeCodexScope(std::string_view line);

// The block's text; with findings the current form, else the earlier one.
std::string CodexPolicyBlock(bool findings, const CodexPolicyScope& scope);
// The proposal with extra_policy, the first two changes and activation.
CodexReviewPolicy CodexReviewPolicyText(bool findings, const ConsentEvidence& evidence);

// Walks text for blocks (each heading line starts one; the walk ends where
// fewer than three line breaks remain) and cuts out each block that remove
// accepts (given the decoded scope and the text from the block's start on)
// and whose text begins exactly with its regenerated current or earlier
// form. Blocks the user changed stay.
std::string RemoveCodexPolicyBlocks(
    std::string_view text, const std::function<bool(const CodexPolicyScope& scope, std::string_view at)>& remove);

// The Codex home: CODEX_HOME when set and not empty, else ~/.codex.
base::Result<std::string> CodexHome(const base::Environment& env);
// config.toml in the Codex home, absolute.
base::Result<std::string> CodexConfigPath(const base::Environment& env);
// The file's bytes, empty when it is missing; read without following a
// final link or waiting on a FIFO.
base::Result<std::string> ReadCodexConfig(const std::string& path);

// auto_review.<key> as a string, "" when absent; any other value fails
// with "Codex auto_review.<key> must be a string".
base::Result<std::string> CodexAutoReviewString(std::string_view config, std::string_view key);
base::Result<std::string> CodexExtraPolicy(std::string_view config);

// Changes one string key of the auto_review table in place: the string
// token replaced, or the line inserted after the [auto_review] header, or
// a new table appended.
base::Result<std::string> PatchCodexAutoReviewString(std::string_view config, std::string_view key,
                                                     std::string_view value);

// current merged with the block for evidence: own blocks of the earlier
// form, and those a wider or narrower grant replaces, removed.
std::string MergeCodexExtraPolicy(std::string_view current, const ConsentEvidence& evidence);

// The reviewer template to write into auto_review.experimental_policy_
// template, "" when no repair is due.
base::Result<std::string> CodexReviewerTemplateRepair(const base::Environment& env, const std::string& config_path,
                                                      std::string_view config);
std::string CodexTemplateDigest(std::string_view text);
std::string MarkCodexReviewerTemplate(std::string_view config, std::string_view tmpl);

struct CodexConfigInspection {
  CodexReviewPolicy policy;
  std::string config;
};
base::Result<CodexConfigInspection> InspectCodexReviewPolicy(const base::Environment& env,
                                                             const ConsentEvidence& evidence);

// Merges the block for evidence into config.toml under the Codex lock,
// with the template repair, a backup and a compare-and-swap rename;
// nothing is written when nothing changes. The lock is waited for under
// ctx for at most 30 s.
base::Status InstallCodexReviewPolicy(const base::Context& ctx, const base::Environment& env,
                                      const ConsentEvidence& evidence);

// The approval's policy step: inspects the policy for evidence and, unless
// the user declined exactly that proposal (decline records under store),
// installs it.
base::Status InstallApprovedCodexPolicy(const base::Context& ctx, const base::Environment& env, std::string_view store,
                                        const ConsentEvidence& evidence);

// The Codex lock, waited for under ctx for at most 30 s; then the lock's
// busy error (publock::Busy). Held until the lock is closed or dropped.
base::Result<publock::Lock> LockCodexPolicy(const base::Context& ctx, const std::string& codex_home);
// The same with another bound, for tests.
base::Result<publock::Lock> LockCodexPolicyWithin(const base::Context& ctx, const std::string& codex_home,
                                                  std::chrono::milliseconds bound);

struct CodexConfigReplace {
  // The temporary file's name prefix in the Codex home (a random suffix
  // follows).
  std::string temp_prefix = ".velmor-policy-";
  // The error when the file changed since it was read.
  std::string changed_message = "Codex config changed during migration; retry";
  // Write <path>.before-velmor-<time> of the bytes read first.
  bool backup = true;
};
// Replaces config_path by replacement when it still holds read (empty and
// missing alike): the path must be a regular file or missing ("Codex config
// must be a regular file"); the permission bits and owner are kept (0600
// for a new file), and a file whose owner the running user cannot give
// back is refused before the backup. The caller holds the Codex lock.
base::Status ReplaceCodexConfig(const std::string& codex_home, const std::string& config_path, std::string_view read,
                                std::string_view replacement, const CodexConfigReplace& how);

// Called after the temporary file is written and before the config is
// read the last time: tests play an editor there.
std::function<void(const std::string& config_path)>& codexConfigBeforeSwapHook();

// The decline record <store>/codex-policy-decisions/<digest of the key>.
std::string CodexReviewPolicyDecisionPath(std::string_view store, const CodexReviewPolicy& proposal);
base::Result<bool> CodexReviewPolicyDeclined(std::string_view store, const CodexReviewPolicy* proposal);
base::Status DeclineCodexReviewPolicy(std::string_view store, const CodexReviewPolicy* proposal);

}  // namespace velmor::managed
