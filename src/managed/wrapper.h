// The `velmor-review` skill wrapper: the SKILL.md a coding agent learns
// the managed workflow from, whose front matter carries the update policy
// that picks the release a task runs. Reading and validating installed
// wrappers, finding the one that governs a checkout, and rendering the
// text this release installs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "managed/task.h"

namespace velmor::managed {

// Wrapper locations, relative to a worktree root (scope "project") or to
// the home directory (scope "personal": .agents for codex, .claude for
// claude).
inline constexpr std::string_view kAgentsBootstrapPath = ".agents/skills/velmor-review/SKILL.md";
inline constexpr std::string_view kClaudeBootstrapPath = ".claude/skills/velmor-review/SKILL.md";
inline constexpr std::string_view kProjectScope = "project";
inline constexpr std::string_view kPersonalScope = "personal";

// The one wrapper revision this release offers, and the releases it
// works with.
inline constexpr std::string_view kBootstrapRevision = "2026.11.10.3";
inline constexpr std::string_view kBootstrapCLIRange = ">=2026.11.10.3";
// The only bootstrap protocol wrappers may declare.
inline constexpr int64_t kBootstrapProtocol = 2;
// Largest wrapper file read.
inline constexpr std::size_t kMaxBootstrapBytes = 65536;

// The policy's own consistency: protocol 2 and a known channel with
// exactly the fields that channel takes.
base::Status ValidatePolicy(const Policy& policy);

// Reads the wrapper at path. out always receives path and scope, and on
// failure whatever was read before it; the error of opening the file is
// returned unchanged (base::IsNotExist tells a missing wrapper).
base::Status ReadBootstrap(const std::string& path, std::string_view scope, Bootstrap& out);

// The wrapper that governs a checkout for agent ("codex" or "claude"):
// the project wrapper (.agents before .claude, their policies must agree),
// else the agent's personal one, whose error, not-exist included, comes
// back unchanged. out as ReadBootstrap.
base::Status ResolveBootstrap(const std::string& worktree_root, const std::string& home, std::string_view agent,
                              Bootstrap& out);

// Whether version is a stable release satisfying every comparison of the
// cli range (">=", "<=", ">", "<", "=" or none for "=", white space
// between comparisons).
base::Result<bool> BootstrapSupports(std::string_view range, std::string_view version);

// The wrapper this release installs with policy in scope ("project" or
// "personal").
base::Result<std::string> BootstrapTextForScope(const Policy& policy, std::string_view scope);

// Renders a wrapper template of the given revision and cli range with
// policy: a template of an earlier revision receives the earlier shared
// sections. Also renders the published earlier wrappers to recognise them.
base::Result<std::string> bootstrapText(const Policy& policy, std::string_view tmpl, std::string_view revision,
                                        std::string_view range);

// The template of the current wrapper, placeholders unexpanded.
std::string_view CurrentBootstrapTemplate();

// tmpl with the earlier short description line replaced by the current
// template's folded one, as the personal rendering reads it.
std::string PersonalBootstrapTemplate(std::string_view tmpl);

// The short description earlier wrappers carried, which the personal
// rendering replaces by the template's folded one.
inline constexpr std::string_view kEarlierBootstrapDescription =
    "description: Review edited source with Velmor and reuse approved setup.";

}  // namespace velmor::managed
