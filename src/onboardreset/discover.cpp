/*
 * Finds what an onboarding reset would have to change or remove under a home directory and
 * collects it in a Plan of entries, edits, removals and problems. Discovery::Run first gathers
 * agent homes, then state directories, then reads each state, each agent home and last the
 * repositories met on the way. The order matters: permission receipts found in a state tell which
 * rules to take out of agent settings, and tasks and watch profiles name the repositories whose
 * instructions are searched. Records that cannot be read or recognised are mostly reported as
 * problems for the user.
 */
#include "onboardreset/discover.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentfiles/guarded_file.h"
#include "agentfiles/reset_edits.h"
#include "agentfiles/spelled_json.h"
#include "agentfiles/toml_decode.h"
#include "base/files.h"
#include "base/json.h"
#include "managed/claude_permissions.h"
#include "managed/codex_policy.h"
#include "managed/portable.h"
#include "managed/task.h"
#include "managed/wrapper.h"
#include "managed/wrapper_inspect.h"
#include "onboardreset/discover_tasks.h"
#include "paths/paths.h"

namespace velmor::onboardreset {

namespace discover {

constexpr std::string_view kStartMarker = "<!-- velmor-review:start -->";
constexpr std::string_view kEndMarker = "<!-- velmor-review:end -->";
// Compared byte for byte with the skill's policy file; a file edited by the user does not match
// and is kept.
constexpr std::string_view kSkillPolicyFile = "policy:\n  allow_implicit_invocation: true\n";

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// What lstat says of a path itself, links not followed: a link to a directory is kOther, a failed
// lookup other than not-found is kError.
enum class Link { kMissing, kDirectory, kOther, kError };

struct LinkStatus {
  Link kind = Link::kError;
  base::Error error;
};

LinkStatus linkStatus(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return {Link::kMissing, {}};
    return {Link::kError, st.error()};
  }
  return {S_ISDIR(st->st_mode) ? Link::kDirectory : Link::kOther, {}};
}

// The names in dir matching pattern, full paths in byte order. A missing
// directory matches nothing; one that is a link, no directory, or cannot
// be listed is an error, since what it holds stays unknown.
base::Result<std::vector<std::string>> listing(const std::string& dir, const char* pattern, bool hidden) {
  std::vector<std::string> out;
  // Lstat, so that a link in place of dir is refused below and not followed.
  auto st = base::Lstat(dir);
  if (!st) {
    if (base::IsNotExist(st.error())) return out;
    return base::Fail(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return base::Failf("not a regular directory: {}", dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::Errno("open", dir, errno));
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Hidden names only where the pattern or the caller asks for them, as
    // a shell glob.
    if (name.starts_with('.') && pattern[0] != '.' && !hidden) continue;
    // With flags 0 fnmatch lets * match a leading dot, which is why hidden names are filtered out
    // beforehand.
    if (::fnmatch(pattern, e->d_name, 0) == 0) out.push_back(join(dir, name));
  }
  ::closedir(d);
  // readdir gives names in no set order; sorting makes two runs over the same files plan alike.
  std::sort(out.begin(), out.end());
  return out;
}

base::WriteOptions recordForm(bool sorted) {
  base::WriteOptions o;
  o.indent = true;
  o.sort_keys = sorted;
  return o;
}

// Removes every string element of list equal to one of texts.
int removeStrings(agentfiles::SpelledJSON& list, const std::vector<std::string>& texts) {
  const std::size_t before = list.items.size();
  std::erase_if(list.items, [&](const agentfiles::SpelledJSON& e) {
    return e.is(agentfiles::SpelledJSON::Kind::String) && std::find(texts.begin(), texts.end(), e.text) != texts.end();
  });
  return static_cast<int>(before - list.items.size());
}

// Space-separated JSON strings in brackets, as in ["a" "b"], with <, > and & left unescaped
// because the text goes into a message for the user.
std::string quotedList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Write(base::JSON(texts[i]), {.escape_html = false});
  }
  return out + "]";
}

// One discovery run. plan_ and agents_ fill up step by step and later steps read what earlier ones
// left there, so the calls in Run cannot be reordered freely. Use an object for a single Run,
// which moves the plan out. env is held by reference and must outlive the object.
class Discovery {
 public:
  Discovery(const std::string& home, const base::Environment& env, WatcherStop stop)
      : home_(home), env_(env), stop_(std::move(stop)) {}

  Plan Run() {
    agentHomes();
    stateDirectories();
    // A copy, because discoverState erases a state that fails its check from plan_.states.
    std::vector<std::string> states(plan_.states.begin(), plan_.states.end());
    for (const std::string& s : states) discoverState(s);
    for (const auto& [path, kind] : agents_) discoverAgent(kind, path);
    plan_.repos.insert(home_);
    for (const auto& [path, kind] : agents_) plan_.repos.insert(path);
    // discoverInstructions must not add to plan_.repos while this loop walks it. Agent directories
    // it finds in a repository go straight to discoverAgent, not into agents_ or plan_.repos.
    for (const std::string& repo : plan_.repos) discoverInstructions(repo);
    return std::move(plan_);
  }

 private:
  // A listing whose failure becomes a problem of kind for dir.
  std::vector<std::string> matches(std::string_view kind, const std::string& dir, const char* pattern,
                                   bool hidden = false) {
    auto found = listing(dir, pattern, hidden);
    if (!found) {
      plan_.Problem(std::string(kind), dir, found.error().message());
      return {};
    }
    return std::move(*found);
  }

  // Records path as a home of this kind if something is there. Empty or missing paths are skipped
  // without a problem, as the callers try places that need not exist. The absolute path is the
  // key, so CODEX_HOME naming the .codex directory of the home again adds nothing; if both kinds
  // name one path, the later call wins.
  void candidate(std::string_view kind, const std::string& path) {
    if (path.empty()) return;
    auto abs = paths::Absolute(path);
    if (!abs) {
      plan_.Problem(std::string(kind), path, abs.error().message());
      return;
    }
    LinkStatus st = linkStatus(*abs);
    if (st.kind == Link::kMissing) return;
    if (st.kind == Link::kError) {
      plan_.Problem(std::string(kind), *abs, st.error.message());
      return;
    }
    agents_[*abs] = std::string(kind);
  }

  void agentHomes() {
    candidate("Codex", join(home_, ".codex"));
    candidate("Codex", env_.Get("CODEX_HOME"));
    candidate("Claude", join(home_, ".claude"));
    candidate("Claude", env_.Get("CLAUDE_CONFIG_DIR"));
    // The leading dot in these patterns lets listing show hidden names, so .codex-work is found as
    // a Codex home and .claude_old as a Claude one.
    static constexpr std::array<std::pair<const char*, std::string_view>, 4> kPatterns = {{
        {".codex-*", "Codex"}, {".codex_*", "Codex"}, {".claude-*", "Claude"}, {".claude_*", "Claude"}}};
    for (const auto& [pattern, kind] : kPatterns) {
      for (const std::string& dir : matches("discovery", home_, pattern)) {
        // A link to an agent home is the user's, and never walked.
        if (linkStatus(dir).kind == Link::kDirectory) candidate(kind, dir);
      }
    }
    std::vector<std::string> accounts = {join(home_, "Library/Application Support/Codex Accounts"),
                                         join(home_, ".config/Codex Accounts")};
    for (const char* var : {"XDG_CONFIG_HOME", "APPDATA"}) {
      if (std::string v = env_.Get(var); !v.empty()) accounts.push_back(join(v, "Codex Accounts"));
    }
    for (const std::string& dir : accounts) {
      for (const std::string& profile : matches("discovery", join(dir, "profiles"), "*")) {
        std::string h = join(profile, "home");
        if (linkStatus(h).kind != Link::kMissing) candidate("Codex", h);
      }
      candidate("Codex", join(dir, "original-runtime"));
    }
  }

  // Like candidate, but a path whose lookup fails is kept as a state, leaving it to the directory
  // check in discoverState.
  void stateCandidate(const std::string& path) {
    if (path.empty()) return;
    auto abs = paths::Absolute(path);
    if (!abs) {
      plan_.Problem("Velmor", path, abs.error().message());
      return;
    }
    if (linkStatus(*abs).kind != Link::kMissing) plan_.states.insert(*abs);
  }

  void stateDirectories() {
    stateCandidate(env_.Get("VELMOR_CONFIG_DIR"));
    if (auto dir = paths::ConfigDir(env_); dir) {
      stateCandidate(*dir);
    } else {
      plan_.Problem("Velmor", home_, dir.error().message());
    }
    // agents_ must be filled by now, since state is also looked for below each agent home.
    for (const auto& [path, kind] : agents_) {
      stateCandidate(join(path, ".config/velmor"));
      stateCandidate(join(path, "Library/Application Support/velmor"));
    }
  }

  // ------------------------------------------------------------ state

  void discoverState(const std::string& s) {
    // A state that fails the check is reported and dropped from plan_.states, and none of its
    // records are read.
    if (auto ok = agentfiles::ResetCheckDirectory(s); !ok) {
      plan_.Problem("Velmor", s, ok.error().message());
      plan_.states.erase(s);
      return;
    }
    // No action goes with this entry, which only tells the user what was found.
    plan_.Add({"Velmor", s, "all saved profiles; credentials preserved", std::string(kStatusFound), "", {}});
    std::string m = join(s, "managed");
    LinkStatus mst = linkStatus(m);
    // A missing managed directory is fine: the listings below it come back empty. A lookup error
    // also goes on, leaving the report to those listings.
    if (mst.kind != Link::kMissing && mst.kind != Link::kError) {
      if (auto ok = agentfiles::ResetCheckDirectory(m); !ok) {
        plan_.Problem("Velmor", m, ok.error().message());
        plan_.states.erase(s);
        return;
      }
    }
    // Must come before discoverAgent, whose settingsFile looks up the rules collected here.
    claudeReceipts(m);
    for (const std::string& path : matches("task", join(m, "tasks"), "*.json")) {
      TaskFinding found = DiscoverTask(path);
      // With an error the rest of the finding is not used, so neither the repository nor the pause
      // reaches the plan.
      if (!found.error.empty()) {
        plan_.Problem("task", path, found.error);
        continue;
      }
      if (!found.repo.empty()) plan_.repos.insert(found.repo);
      if (!found.repository_id.empty()) discoverPortable(found.repository_id);
      if (found.apply) {
        plan_.Add({"task", path, "pause task and clear activation", std::string(kStatusFound), "",
                   std::move(found.apply)});
      }
    }
    // These records are edited to withdraw consent, whereas the ones in the next loop are planned
    // for removal, hidden files included.
    for (const char* dir : {"consents", "integration-consents", "update-authorizations", "selections"}) {
      for (const std::string& path : matches(dir, join(m, dir), "*.json")) grant(dir, path);
    }
    for (const char* dir : {"sessions", "codex-policy-offers", "bootstrap-deferrals", "approvals"}) {
      for (const std::string& path : matches(dir, join(m, dir), "*", true)) plan_.Remove(dir, path);
    }
    for (const std::string& w : matches("watch profile", join(s, "watch"), "*")) watchProfile(w);
  }

  void claudeReceipts(const std::string& m) {
    std::vector<std::string> receipts = matches("Claude permissions", join(m, "claude-permissions"), "*.json");
    if (receipts.empty()) return;
    auto current = managed::ClaudePermissionPath(env_);
    for (const std::string& path : receipts) {
      managed::ClaudePermissionReceipt r;
      auto read = agentfiles::ResetReadFile(path);
      if (!read || !base::Unmarshal(read->bytes, r)) {
        plan_.Problem("Claude permissions", path, "invalid permission ownership receipt");
        continue;
      }
      // A receipt written for another settings path is not acted on, since that file may belong to
      // another home. The message lists the recorded rules so that they can be removed by hand.
      if (!current || *current != r.config_path) {
        plan_.Problem("Claude permissions", r.config_path,
                      fmt::format("settings path does not match the current home; manually review and remove the "
                                  "recorded Velmor rules {} (ownership receipt: {})",
                                  quotedList(r.added), path));
        continue;
      }
      for (const std::string& rule : r.added) {
        // The receipt alone is not enough; a rule must also be one of kClaudeReviewRules, so an
        // unrelated rule in a receipt stays in the settings.
        if (std::find(managed::kClaudeReviewRules.begin(), managed::kClaudeReviewRules.end(), rule) !=
            managed::kClaudeReviewRules.end()) {
          plan_.claude_rules[r.config_path].push_back(rule);
        }
      }
      for (const std::string& policy : r.added_policies) {
        if (managed::RecognizedClaudeClassifierPolicy(policy)) plan_.claude_policies[r.config_path].push_back(policy);
      }
    }
  }

  // Withdraws consent in one saved record by setting Approved and authorized to false. Only
  // members that are boolean true are touched, so a record with neither is left as it is, except
  // that an integration consent also gets a new revocation_id and a source and is rewritten even
  // when already withdrawn.
  void grant(const std::string& kind, const std::string& path) {
    auto read = agentfiles::ResetReadFile(path);
    if (!read) {
      plan_.Problem(kind, path, read.error().message());
      return;
    }
    auto doc = base::Parse(read->bytes);
    if (!doc || !doc->is_object()) {
      plan_.Problem(kind, path, doc ? "grant record is not a JSON object" : doc.error().message());
      return;
    }
    bool changed = false;
    for (const char* member : {"Approved", "authorized"}) {
      auto it = doc->find(member);
      if (it != doc->end() && it->is_boolean() && it->get<bool>()) {
        *it = false;
        changed = true;
      }
    }
    if (kind == "integration-consents") {
      auto handle = managed::NewHandle();
      if (!handle) {
        plan_.Problem(kind, path, handle.error().message());
        return;
      }
      (*doc)["revocation_id"] = *handle;
      (*doc)["source"] = "onboarding_reset";
      changed = true;
    }
    if (!changed) return;
    std::string out = base::Write(*doc, recordForm(true));
    if (out != read->bytes) {
      plan_.Edit(kind, path, "revoke saved permission", std::move(*read), std::move(out));
    }
  }

  // Takes the watched directories of a profile as repositories, then plans the removal of its
  // config and the stop of its watchers. A bad config is reported but does not keep the later
  // steps from running, so the stop entries are still added.
  void watchProfile(const std::string& w) {
    std::string c = join(w, "config.json");
    if (auto read = agentfiles::ResetReadFile(c); read) {
      auto doc = base::Parse(read->bytes);
      bool ok = doc && doc->is_object();
      if (ok) {
        auto dirs = doc->find("directories");
        // An absent or null list means no directories; any other non-array makes the record
        // invalid.
        if (dirs != doc->end() && !dirs->is_null()) {
          ok = dirs->is_array();
          for (const auto& d : ok ? *dirs : base::JSON::array()) {
            // Names before the first non-string stay in plan_.repos even though the record is then
            // reported.
            if (!d.is_string()) {
              ok = false;
              break;
            }
            if (!d.get_ref<const std::string&>().empty()) plan_.repos.insert(d.get<std::string>());
          }
        }
      }
      if (!ok) plan_.Problem("watch profile", c, doc ? "invalid watch profile record" : doc.error().message());
    } else if (!base::IsNotExist(read.error())) {
      plan_.Problem("watch profile", c, read.error().message());
    }
    plan_.Remove("watch consent", c);
    // Watcher state may lie in the profile itself, in supervisor and in each runtime; only real
    // directories among them are used, not links.
    std::vector<std::string> dirs = {w, join(w, "supervisor")};
    for (const std::string& r : matches("watcher", join(w, "runtimes"), "*")) dirs.push_back(r);
    for (const std::string& d : dirs) {
      if (linkStatus(d).kind == Link::kDirectory) watcherState(d);
    }
  }

  // Adds the repository a watcher file names. With record set, the path is a member of an object,
  // as in {"path":"/r"}; without it the whole document is the string "/r".
  void repositoryPath(const std::string& file, bool record) {
    auto read = agentfiles::ResetReadFile(file);
    // A read failure is carried into doc, so that one check below reports read, parse and layout
    // errors alike.
    base::Result<base::JSON> doc = read ? base::Parse(read->bytes) : base::Result<base::JSON>(base::Fail(read.error()));
    const base::JSON* path = nullptr;
    if (doc) {
      if (record && doc->is_object() && doc->contains("path")) path = &(*doc)["path"];
      if (!record) path = &*doc;
    }
    if (path == nullptr || !path->is_string()) {
      plan_.Problem("watch repository", file, doc ? "invalid repository record" : doc.error().message());
      return;
    }
    if (!path->get_ref<const std::string&>().empty()) plan_.repos.insert(path->get<std::string>());
  }

  void watcherState(const std::string& d) {
    for (const std::string& f : matches("watch repository", join(d, "checkouts"), "*.json")) repositoryPath(f, true);
    for (const std::string& f : matches("watch repository", join(d, "discovered"), "*.json")) repositoryPath(f, false);
    for (const char* dir : {"task-handoffs", "onboarding", "activations", "hook-diagnostics", "turns"}) {
      for (const std::string& f : matches("onboarding state", join(d, dir), "*.json")) plan_.Remove("onboarding state", f);
    }
    // Without a stop function the action stays empty and the entry only reports the watcher. The
    // lambda copies stop_ and d, because it runs from the plan after this object is gone.
    Action stop;
    if (stop_) {
      stop = [stop = stop_, d](const base::Context& ctx) { return stop(ctx, d); };
    }
    plan_.Add({"watcher", d, "stop background watcher", std::string(kStatusFound), "", std::move(stop)});
  }

  void discoverPortable(const std::string& common_dir) {
    // Many tasks share a repository; its records are read once.
    if (!portables_.insert(common_dir).second) return;
    for (const std::string& path : matches("portable grant", join(common_dir, "velmor/portable"), "*.json")) {
      if (plan_.HasEntryFor(path)) return;
      auto read = agentfiles::ResetReadFile(path);
      managed::PortableSetup record;
      if (!read) {
        plan_.Problem("portable grant", path, read.error().message());
        continue;
      }
      if (auto ok = base::Unmarshal(read->bytes, record); !ok) {
        plan_.Problem("portable grant", path, ok.error().message());
        continue;
      }
      // A record with both flags already off needs no edit.
      if (!record.grant.Approved && !record.authorized) continue;
      record.grant.Approved = false;
      record.authorized = false;
      std::string out = base::Write(base::EncodeValue(record), recordForm(false));
      if (out != read->bytes) {
        plan_.Edit("portable grant", path, "revoke portable permissions; preserve credential", std::move(*read),
                   std::move(out));
      }
    }
  }

  // ------------------------------------------------------------ agents

  void discoverAgent(const std::string& kind, const std::string& h) {
    plan_.Add({kind, h, "installation discovered; credentials preserved", std::string(kStatusFound), "", {}});
    if (kind == "Codex") discoverSkill(join(h, "skills/velmor-review/SKILL.md"));
    // Filled by settingsFile with the trust keys of the hooks it removes and used by codexConfig,
    // which erases them from config.toml; hence config.toml comes last.
    std::vector<std::string> trust;
    std::vector<std::string> files;
    if (kind == "Codex") {
      files = {join(h, "hooks.json")};
    } else {
      files = {join(h, "settings.json"), join(h, "settings.local.json")};
    }
    for (const std::string& f : files) settingsFile(kind, f, trust);
    if (kind == "Codex") codexConfig(join(h, "config.toml"), trust);
  }

  // Agent settings are read and written with every number as spelled:
  // only the removed entries change.
  void settingsFile(const std::string& kind, const std::string& f, std::vector<std::string>& trust) {
    using Kind = agentfiles::SpelledJSON::Kind;
    auto read = agentfiles::ResetReadFile(f);
    if (!read) {
      if (!base::IsNotExist(read.error())) plan_.Problem(kind, f, read.error().message());
      return;
    }
    auto doc = agentfiles::ParseSpelled(read->bytes);
    if (!doc || !doc->is(Kind::Object)) {
      plan_.Problem(kind, f, doc ? "settings file is not a JSON object" : doc.error().message());
      return;
    }
    int n = 0;
    // Removes recorded texts from the allow array of one member, here autoMode.allow or
    // permissions.allow. Only texts recorded under this exact path f count, and a member of
    // another shape is passed over without a problem.
    auto take = [&](const std::map<std::string, std::vector<std::string>>& recorded, const char* object) {
      auto texts = recorded.find(f);
      if (texts == recorded.end()) return;
      agentfiles::SpelledJSON* o = doc->Find(object);
      if (o == nullptr || !o->is(Kind::Object)) return;
      agentfiles::SpelledJSON* allow = o->Find("allow");
      if (allow != nullptr && allow->is(Kind::Array)) n += removeStrings(*allow, texts->second);
    };
    take(plan_.claude_policies, "autoMode");
    take(plan_.claude_rules, "permissions");
    agentfiles::SpelledJSON* hooks = doc->Find("hooks");
    // From here a failure returns without an edit, dropping the allow changes too: the file is
    // planned with all its changes or not at all.
    if (hooks != nullptr && !hooks->is(Kind::Null)) {
      if (!hooks->is(Kind::Object)) {
        plan_.Problem(kind, f, "unsupported hooks layout");
        return;
      }
      // Takes the hooks out of doc in place; the text written below comes from that changed doc.
      auto removed = agentfiles::ResetHookGroups(*hooks, f);
      if (!removed) {
        plan_.Problem(kind, f, removed.error().message());
        return;
      }
      trust.insert(trust.end(), removed->trust_keys.begin(), removed->trust_keys.end());
      n += removed->removed;
    }
    // Without a removal the file is left alone, even if rewriting it would change its layout.
    if (n == 0) return;
    auto out = base::Indent(agentfiles::WriteSpelledSorted(*doc), "", "  ");
    if (!out) {
      plan_.Problem(kind, f, out.error().message());
      return;
    }
    *out += '\n';
    if (*out != read->bytes) {
      plan_.Edit("hooks", f, fmt::format("remove {} Velmor hooks and owned command rules", n), std::move(*read),
                 std::move(*out));
    }
  }

  // Removes hooks, their trust records and reviewer policies from config.toml. The decoded
  // document serves to find the hooks and supply the new table; the edits are made on the text in
  // current, one patch on top of the other, and end up in a single plan edit. A failed patch
  // returns with no edit at all.
  void codexConfig(const std::string& t, std::vector<std::string>& trust) {
    auto read = agentfiles::ResetReadFile(t);
    if (!read) {
      if (!base::IsNotExist(read.error())) plan_.Problem("Codex", t, read.error().message());
      return;
    }
    auto doc = agentfiles::DecodeTomlJSON(read->bytes);
    if (!doc) {
      plan_.Problem("Codex", t, doc.error().message());
      return;
    }
    int n = 0;
    std::string current = read->bytes;
    auto hooks = doc->find("hooks");
    if (hooks != doc->end() && hooks->is_object()) {
      auto removed = agentfiles::ResetHookGroups(*hooks, t);
      if (!removed) {
        plan_.Problem("Codex", t, removed.error().message());
        return;
      }
      trust.insert(trust.end(), removed->trust_keys.begin(), removed->trust_keys.end());
      n = removed->removed;
      auto state = hooks->find("state");
      if (state != hooks->end() && state->is_object()) {
        // trust holds the keys from hooks.json as well as those of this file. erase gives 0 for a
        // key without a record, so n counts only records that were there.
        for (const std::string& key : trust) n += static_cast<int>(state->erase(key));
      }
      if (n > 0) {
        // n can be above zero from trust records alone, when the hooks themselves were in
        // hooks.json and only their state lies here.
        auto patched = agentfiles::ResetPatchTable(current, "hooks", *hooks);
        if (!patched) {
          plan_.Problem("Codex", t, patched.error().message());
          return;
        }
        current = std::move(*patched);
      }
    }
    auto policy = managed::CodexExtraPolicy(current);
    if (!policy) {
      plan_.Problem("Codex", t, policy.error().message());
      return;
    }
    // The callback rebuilds the policy block that belongs to a scope line, without the credential
    // directory, and gives nothing for a line that is no scope.
    agentfiles::ResetPolicies left = agentfiles::ResetRemovePolicies(*policy, [](std::string_view line) {
      std::optional<std::string> block;
      if (auto scope = managed::DecodeCodexScope(line)) {
        scope->credential_directory.clear();
        block = managed::CodexPolicyBlock(true, *scope);
      }
      return block;
    });
    if (left.removed > 0) {
      auto patched = managed::PatchCodexAutoReviewString(current, "extra_policy", left.text);
      if (!patched) {
        plan_.Problem("Codex", t, patched.error().message());
        return;
      }
      current = std::move(*patched);
      n += left.removed;
    }
    // A heading left over means that policy text was not recognised. It is reported, and the
    // removals that did work are still planned.
    if (left.text.find(managed::kCodexPolicyHeading) != std::string::npos) {
      plan_.Problem("reviewer policy", t, "unrecognized Velmor policy requires manual cleanup");
    }
    if (n == 0 || current == read->bytes) return;
    plan_.Edit("Codex settings", t, fmt::format("remove {} Velmor hooks, trust records and reviewer grants", n),
               std::move(*read), std::move(current));
  }

  // ------------------------------------------------------------ repositories

  void discoverInstructions(const std::string& d) {
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
      std::string path = join(d, name);
      auto read = agentfiles::ResetReadFile(path);
      if (!read) {
        if (!base::IsNotExist(read.error())) plan_.Problem("instructions", path, read.error().message());
        continue;
      }
      const std::string& text = read->bytes;
      std::size_t start = text.find(kStartMarker);
      std::size_t end = text.find(kEndMarker);
      if (start == std::string::npos && end == std::string::npos) continue;
      // Exactly one start and one end, in that order. With a second pair it would be unclear which
      // text to cut, so nothing is removed then.
      bool valid = start != std::string::npos && end != std::string::npos && end >= start &&
                   text.find(kStartMarker, start + 1) == std::string::npos &&
                   text.find(kEndMarker, end + 1) == std::string::npos;
      if (!valid) {
        plan_.Problem("instructions", path, "malformed Velmor instruction markers");
        continue;
      }
      // Cuts from the start marker through the end marker: a, start, x, end, b leaves ab. Line
      // breaks outside the markers stay.
      std::string out = text.substr(0, start) + text.substr(end + kEndMarker.size());
      plan_.Edit("instructions", path, "remove marked Velmor instructions", std::move(*read), std::move(out));
    }
    discoverSkill(join(d, managed::kAgentsBootstrapPath));
    discoverSkill(join(d, managed::kClaudeBootstrapPath));
    if (d == env_.Get("HOME")) return;
    for (const auto& [name, kind] : {std::pair{".claude", "Claude"}, std::pair{".codex", "Codex"}}) {
      std::string h = join(d, name);
      // A home already discovered as an agent home is not walked twice.
      if (agents_.contains(h)) continue;
      // A repository's own agent directory gets the same treatment as an agent home, but a link is
      // passed over.
      if (linkStatus(h).kind == Link::kDirectory) discoverAgent(kind, h);
    }
  }

  void discoverSkill(const std::string& p) {
    auto read = agentfiles::ResetReadFile(p);
    if (!read) {
      if (!base::IsNotExist(read.error())) plan_.Problem("skill", p, read.error().message());
      return;
    }
    managed::Bootstrap wrapper;
    // Both must hold, the file reading as a bootstrap and its text being recognised for the policy
    // it names; a skill the user has changed is reported and kept.
    if (!managed::ReadBootstrap(p, managed::kPersonalScope, wrapper) ||
        !managed::RecognizedBootstrap(read->bytes, wrapper.policy)) {
      plan_.Problem("skill", p, "custom Velmor skill preserved; remove manually if desired");
      return;
    }
    plan_.Remove("skill", p);
    std::string yaml = join(p.substr(0, p.rfind('/')), "agents/openai.yaml");
    // Any other content, or a file that cannot be read, is left without a problem.
    if (auto policy = agentfiles::ResetReadFile(yaml); policy && policy->bytes == kSkillPolicyFile) {
      plan_.Remove("skill", yaml);
    }
  }

  std::string home_;
  const base::Environment& env_;
  WatcherStop stop_;
  Plan plan_;
  std::set<std::string> portables_;
  // Agent home to its kind, in path order.
  std::map<std::string, std::string> agents_;
};

}  // namespace discover

Plan DiscoverReset(const std::string& home, const base::Environment& env, WatcherStop stop_watcher) {
  return discover::Discovery(home, env, std::move(stop_watcher)).Run();
}

}  // namespace velmor::onboardreset
