/*
 * Reads, checks and writes the skill wrapper, a text whose YAML front matter carries an update
 * policy. On the reading side, ResolveBootstrap picks which wrapper applies and ReadBootstrap
 * turns its front matter into a Bootstrap, ending in ValidatePolicy. On the writing side,
 * BootstrapTextForScope picks a template and bootstrapText fills it, after the same ValidatePolicy
 * check and under the same metadata keys. The functions share no mutable state; results go out
 * through return values and out parameters.
 */
#include "managed/wrapper.h"

#include <charconv>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "base/yaml.h"
#include "managed/agent_text_build_values.h"
#include "managed/catalog.h"
#include "managed/instructions.h"
#include "managed/wrapper_text.h"
#include "runtimeversion/runtimeversion.h"

namespace velmor::managed {
namespace wrapper {

// A decimal integer as the metadata writes it: an optional sign and
// digits, nothing else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over, as in "12h", and a value too large for int64_t both give nullopt, as does an
  // empty string.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, since an empty string matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// One metadata value as a YAML encoder writes it: text that would read as
// a number, boolean or null in double quotes, text that a plain scalar
// cannot start with or hold in single quotes, the rest plain.
std::string yamlValue(const std::string& v) {
  bool printable = true;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) printable = false;
  // Quoting keeps the value text when it is read back: a delay of 24 is written as "24", not as a
  // number. The empty string also leaves here, which is what lets the code below call front() and
  // back().
  if (v.empty() || !printable || base::yaml::Node::Plain(v).Resolve() != base::yaml::ScalarType::String)
    return base::Quote(v);
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // A range such as >=1.2.0 <2.0.0 starts with an indicator, so it comes out as '>=1.2.0 <2.0.0'.
  // A colon or hash inside the text matters only next to a space or, for the colon, at the end.
  if (kIndicators.find(v.front()) != std::string_view::npos || v.front() == ' ' || v.back() == ' ' ||
      v.find(": ") != std::string::npos || v.find(" #") != std::string::npos || v.back() == ':') {
    std::string out = "'";
    // Inside single quotes YAML has one escape, a doubled quote: it's becomes 'it''s'.
    for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  return v;
}

// The metadata mapping as the block under `metadata:`: keys in order,
// two spaces of indent, no final line end.
std::string metadataBlock(const std::map<std::string, std::string>& metadata) {
  std::string out;
  // std::map iterates in key order, so equal metadata gives identical text whatever order it was
  // filled in.
  for (const auto& [key, value] : metadata) {
    if (!out.empty()) out += '\n';
    out += "  " + key + ": " + yamlValue(value);
  }
  return out;
}

// The folded description of the current template: from its
// "description: >-" line up to the line before "metadata:".
std::string_view currentDescription() {
  std::string_view t = wrapper_text::kCurrentTemplate;
  // Both markers must be in the template, in this order. The leading newline ties each to the
  // start of a line; from + 1 then drops it, and the result ends without a newline.
  std::size_t from = t.find("\ndescription: >-\n");
  std::size_t to = t.find("\nmetadata:", from);
  return t.substr(from + 1, to - from - 1);
}

// Fills name and metadata from what the front matter holds and leaves them untouched for what it
// lacks, so the caller decides which entries are required. Other top-level keys are ignored. After
// a failure, metadata may already hold the entries read before the bad one.
base::Status readFrontMatter(std::string_view yaml, std::string& name, std::map<std::string, std::string>& metadata) {
  auto doc = base::yaml::Parse(yaml);
  if (!doc) return base::Fail(doc.error());
  if (!doc->IsMapping()) return base::Fail(doc->ErrorAt("bootstrap frontmatter must be a mapping"));
  if (const base::yaml::Node* n = doc->Find("name")) {
    if (!n->IsScalar() && !n->IsNull()) return base::Fail(n->ErrorAt("name must be text"));
    auto v = n->AsText();
    if (!v) return base::Fail(v.error());
    name = *v;
  }
  const base::yaml::Node* meta = doc->Find("metadata");
  if (meta == nullptr || meta->IsNull()) return base::Ok();
  if (!meta->IsMapping()) return base::Fail(meta->ErrorAt("metadata must be a mapping of text to text"));
  for (const auto& [k, v] : meta->entries()) {
    if (!v.IsScalar() && !v.IsNull()) return base::Fail(v.ErrorAt("metadata must be a mapping of text to text"));
    auto key = k.AsText();
    auto value = v.AsText();
    if (!key) return base::Fail(key.error());
    if (!value) return base::Fail(value.error());
    metadata[*key] = *value;
  }
  return base::Ok();
}

// An empty dir yields rel alone, not a path from the root.
std::string joinPath(const std::string& dir, std::string_view rel) {
  std::string out = dir;
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

}  // namespace wrapper

// Each channel accepts only the fields it uses: stable and manual neither, pinned a version,
// delayed a number of hours. Empty and 0 count as not given, so metadata that spells out a delay
// of 0 passes for stable.
base::Status ValidatePolicy(const Policy& p) {
  if (p.bootstrap_protocol != kBootstrapProtocol)
    return base::Failf("bootstrap protocol {} is unsupported; expected {}", p.bootstrap_protocol, kBootstrapProtocol);
  const std::string& channel = p.update_policy;
  if (channel == "stable" || channel == "manual") {
    if (!p.version.empty() || p.delay_hours != 0)
      return base::Failf("{} policy cannot specify version or delay-hours", channel);
    return base::Ok();
  }
  if (channel == "pinned") {
    if (!runtimeversion::IsStableVersion(p.version) || p.delay_hours != 0)
      return base::Fail("pinned policy requires an exact stable version");
    return base::Ok();
  }
  if (channel == "delayed") {
    if (p.delay_hours < 1 || p.delay_hours > 8760 || !p.version.empty())
      return base::Fail("delayed policy requires delay-hours between 1 and 8760");
    return base::Ok();
  }
  // A wrapper without the update-policy key also ends here, with an empty channel.
  return base::Failf("unknown update-policy {}", base::Quote(channel));
}

// Sets path and scope before anything can fail, so a caller can still tell which wrapper an error
// concerns. The policy is stored before its final check, so out is usable only when the returned
// status is ok.
base::Status ReadBootstrap(const std::string& path, std::string_view scope, Bootstrap& out) {
  out = Bootstrap{.path = path, .scope = std::string(scope), .policy = {}, .revision = {}, .cli_range = {}};
  // Wrappers sit in checkouts anyone may have written: never through a
  // link, never blocking on a FIFO, never more than the limit.
  auto fd = base::OpenRegularFile(path);
  // The open error is passed on as it is because ResolveBootstrap tests it for a missing file.
  if (!fd) return base::Fail(fd.error());
  auto bytes = base::ReadAll(fd->get(), kMaxBootstrapBytes);
  if (!bytes) {
    if (bytes.error().Is(base::ErrTooLarge())) return base::Fail("bootstrap exceeds 64 KiB");
    return base::Fail(bytes.error());
  }
  std::string text = std::move(*bytes);
  // Must come before the delimiter search, which looks for bare newlines.
  wrapper::replaceAll(text, "\r\n", "\n");
  std::size_t split = text.find("\n---\n");
  if (split == std::string::npos || !text.starts_with("---\n"))
    return base::Fail("bootstrap requires YAML frontmatter");
  // For "---\nname: x\n---\n" split is 11: the first 12 characters are kept, then the opening 4
  // dropped, leaving "name: x\n". As the text starts with "---\n", split is at least 3, so
  // substr(4) stays in range even for empty front matter.
  std::string_view front = std::string_view(text).substr(0, split + 1).substr(4);

  std::string name;
  std::map<std::string, std::string> meta;
  if (auto st = wrapper::readFrontMatter(front, name, meta); !st) return st;
  if (name != "velmor-review") return base::Fail("unexpected bootstrap name");
  // Looking up an absent key yields an empty string, which parseDecimal refuses, so the protocol
  // is required. An absent delay stays 0.
  auto protocol = wrapper::parseDecimal(meta["velmor-protocol"]);
  if (!protocol) return base::Fail("invalid velmor-protocol metadata");
  int64_t delay = 0;
  if (const std::string& d = meta["velmor-delay-hours"]; !d.empty()) {
    auto parsed = wrapper::parseDecimal(d);
    if (!parsed) return base::Fail("invalid velmor-delay-hours metadata");
    delay = *parsed;
  }
  out.policy = Policy{.bootstrap_protocol = *protocol,
                      .update_policy = meta["velmor-update-policy"],
                      .version = meta["velmor-version"],
                      .delay_hours = delay};
  out.revision = meta["velmor-bootstrap-version"];
  out.cli_range = meta["velmor-cli-range"];
  if (!out.revision.empty() && !runtimeversion::IsStableVersion(out.revision))
    return base::Fail("invalid velmor-bootstrap-version metadata");
  if (!out.cli_range.empty()) {
    // Only a malformed range is refused. One that is well formed but excludes kBootstrapRevision
    // is accepted and left in out.cli_range.
    if (auto ok = BootstrapSupports(out.cli_range, kBootstrapRevision); !ok) return base::Fail(ok.error());
  }
  return ValidatePolicy(out.policy);
}

// Wrappers in the worktree take precedence over the personal one, and both worktree places are
// read whichever agent asks. The agent matters only for choosing the personal path, where a
// missing file is returned as an error.
base::Status ResolveBootstrap(const std::string& worktree_root, const std::string& home, std::string_view agent,
                              Bootstrap& out) {
  out = Bootstrap{};
  if (agent != "codex" && agent != "claude") return base::Fail("agent must be codex or claude");
  std::optional<Bootstrap> first;
  for (std::string_view rel : {kAgentsBootstrapPath, kClaudeBootstrapPath}) {
    Bootstrap b;
    if (auto st = ReadBootstrap(wrapper::joinPath(worktree_root, rel), kProjectScope, b); !st) {
      // Only a missing file is skipped; a wrapper that exists but cannot be read or is invalid
      // stops the search, so it never falls back to another policy unnoticed.
      if (base::IsNotExist(st.error())) continue;
      out = std::move(b);
      return st;
    }
    if (!first) {
      // Only the policies must agree. Revision and range may differ, and those of the first
      // wrapper found are returned.
      first = std::move(b);
    } else if (!(first->policy == b.policy)) {
      out = std::move(*first);
      return base::Fail("repository bootstrap policies disagree");
    }
  }
  if (first) {
    out = std::move(*first);
    return base::Ok();
  }
  return ReadBootstrap(wrapper::joinPath(home, agent == "codex" ? kAgentsBootstrapPath : kClaudeBootstrapPath),
                       kPersonalScope, out);
}

// Every comparison in the range must hold: ">=1.2.0 <2.0.0" accepts 1.4.0, while 2.0.0 fails the
// second part. Whitespace separates comparisons, so an operator must touch its version.
base::Result<bool> BootstrapSupports(std::string_view range, std::string_view version) {
  std::vector<std::string_view> comparisons;
  for (std::size_t i = 0; i < range.size();) {
    while (i < range.size() && base::IsSpace(range[i])) ++i;
    std::size_t start = i;
    while (i < range.size() && !base::IsSpace(range[i])) ++i;
    if (i > start) comparisons.push_back(range.substr(start, i - start));
  }
  if (comparisons.empty()) return base::Fail("empty velmor-cli-range");
  bool ok = CatalogVersion(version);
  for (std::string_view c : comparisons) {
    std::string_view op = "=";
    // The two-character operators come first; otherwise ">=1.2.0" would match ">" and leave
    // "=1.2.0" as the version.
    for (std::string_view candidate : {">=", "<=", ">", "<", "="}) {
      if (c.starts_with(candidate)) {
        op = candidate;
        c.remove_prefix(candidate.size());
        break;
      }
    }
    if (!CatalogVersion(c)) return base::Fail("invalid velmor-cli-range comparison");
    bool holds = op == ">="   ? !VersionLess(version, c)
                 : op == "<=" ? !VersionLess(c, version)
                 : op == ">"  ? VersionLess(c, version)
                 : op == "<"  ? VersionLess(version, c)
                              : !VersionLess(version, c) && !VersionLess(c, version);
    // No early exit once ok is false, so a malformed comparison later in the range is still
    // reported as an error.
    ok = ok && holds;
  }
  return ok;
}

std::string_view CurrentBootstrapTemplate() { return wrapper_text::kCurrentTemplate; }

std::string PersonalBootstrapTemplate(std::string_view tmpl) {
  std::string out(tmpl);
  // A template without the earlier description comes back unchanged.
  wrapper::replaceAll(out, kEarlierBootstrapDescription, wrapper::currentDescription());
  return out;
}

base::Result<std::string> bootstrapText(const Policy& policy, std::string_view tmpl, std::string_view revision,
                                        std::string_view range) {
  // A template of any other revision has its earlier prompt rules expanded first; the shared
  // expansion at the end then runs for both kinds.
  std::string text = revision == kBootstrapRevision ? std::string(tmpl) : expandEarlierPromptRules(tmpl);
  if (auto st = ValidatePolicy(policy); !st) return base::Fail(st.error());
  std::map<std::string, std::string> meta;
  meta["velmor-protocol"] = std::to_string(policy.bootstrap_protocol);
  meta["velmor-update-policy"] = policy.update_policy;
  // An empty revision leaves out the range too, even if one was passed.
  if (!revision.empty()) {
    meta["velmor-bootstrap-version"] = std::string(revision);
    meta["velmor-cli-range"] = std::string(range);
  }
  // Fields at their empty value are left out, so a stable policy writes neither key and
  // ReadBootstrap restores the same defaults.
  if (!policy.version.empty()) meta["velmor-version"] = policy.version;
  if (policy.delay_hours != 0) meta["velmor-delay-hours"] = std::to_string(policy.delay_hours);
  if (std::size_t at = text.find("{{metadata}}"); at != std::string::npos)
    text.replace(at, std::string_view("{{metadata}}").size(), wrapper::metadataBlock(meta));
  wrapper::replaceAll(text, "{{guide_url}}", build::kSkillGuideURL);
  wrapper::replaceAll(text, "{{guide_sha256}}", build::kSkillGuideSHA256);
  return expandPromptRules(text);
}

base::Result<std::string> BootstrapTextForScope(const Policy& policy, std::string_view scope) {
  if (scope == kPersonalScope)
    return bootstrapText(policy, PersonalBootstrapTemplate(wrapper_text::kCurrentTemplate), kBootstrapRevision,
                         kBootstrapCLIRange);
  if (scope != kProjectScope) return base::Failf("unknown bootstrap scope {}", base::Quote(scope));
  return bootstrapText(policy, wrapper_text::kCurrentTemplate, kBootstrapRevision, kBootstrapCLIRange);
}

}  // namespace velmor::managed
