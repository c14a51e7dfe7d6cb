/*
 * Reads a YAML settings file into a tree with lower-case keys, ranks it among other sources of
 * values and writes the result back under a lock. Loading folds the keys and checks their shapes
 * before the new tree replaces the old one. Lookups then go through a single ranking of overrides,
 * flags, environment, file and defaults, and writing resolves the known keys through the same
 * ranking. An update holds the lock from the read to the rename, so that two updates cannot lose
 * each other's changes.
 */
#include "cmd/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "cli/command.h"
#include "ferrowick/client.h"
#include "ferrowick/config_store.h"
#include "paths/paths.h"
#include "publock/publock.h"

namespace velmor::cmd {

namespace yaml = base::yaml;

namespace {

// A settings file is a few lines; anything near this size is not one.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The lock that orders every write of the settings file in a directory.
constexpr std::string_view kSettingsLock = "settings";

// "profiles.Work.api-url" becomes "profiles", "work" and "api-url". A dot always separates levels,
// so a file key that itself contains a dot cannot be reached this way.
std::vector<std::string> KeyParts(std::string_view key) {
  return base::Split(base::ToLower(key), ".");
}

// "api-url" becomes VELMOR_API_URL. Hyphens alone are replaced; the dots of a nested key stay in
// the name.
std::string EnvName(std::string_view key) {
  std::string name = "VELMOR_" + base::ToUpper(key);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Lower-cases the keys of every mapping; two keys that differ only in
// case are the same key.
base::Status FoldKeys(yaml::Node& node) {
  // Lists are walked too, since their items may be mappings with keys to fold.
  if (node.IsSequence()) {
    for (auto& item : node.items()) VELMOR_TRY(FoldKeys(item));
  }
  if (!node.IsMapping()) return base::Ok();
  std::set<std::string> seen;
  for (auto& [k, v] : node.entries()) {
    std::string folded = base::ToLower(k.value());
    // With "Profile" and "profile" in one mapping the second fails, and the error shows it as
    // written. The set is local to one mapping, so the same key may occur again at another level.
    if (!seen.insert(folded).second) {
      return base::Fail(k.ErrorAt(fmt::format("duplicate key {}", base::Quote(k.value()))));
    }
    yaml::Node key = yaml::Node::Text(folded);
    if (folded != k.value()) k = std::move(key);
    VELMOR_TRY(FoldKeys(v));
  }
  return base::Ok();
}

const char* ShapeName(const yaml::Node& n) {
  if (n.IsMapping()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  return "a value";
}

// The keys the program itself reads must have the shape it reads them in;
// a mapping where a URL belongs is a mistake to report, not to skip past
// to the default service. Keys of nothing ("api-url:") are fine.
base::Status CheckKnownKeys(const yaml::Node& file) {
  auto scalar = [](const yaml::Node* n, const std::string& key) -> base::Status {
    if (n == nullptr || n->IsNull() || n->IsScalar()) return base::Ok();
    return base::Fail(n->ErrorAt(fmt::format("settings key {} must be a single value, not {}", base::Quote(key),
                                             ShapeName(*n))));
  };
  auto mapping = [](const yaml::Node* n, const std::string& key) -> base::Status {
    if (n == nullptr || n->IsNull() || n->IsMapping()) return base::Ok();
    return base::Fail(n->ErrorAt(fmt::format("settings key {} must be a mapping, not {}", base::Quote(key),
                                             ShapeName(*n))));
  };
  VELMOR_TRY(scalar(file.Find("profile"), "profile"));
  VELMOR_TRY(scalar(file.Find("api-url"), "api-url"));
  const yaml::Node* profiles = file.Find("profiles");
  VELMOR_TRY(mapping(profiles, "profiles"));
  // An absent or empty "profiles" has passed the check above but has no entries to walk.
  if (profiles == nullptr || !profiles->IsMapping()) return base::Ok();
  for (const auto& [name, profile] : profiles->entries()) {
    const std::string key = "profiles." + name.value();
    VELMOR_TRY(mapping(&profile, key));
    // A profile written without a value passes as a mapping, so the shape is tested again before
    // looking inside.
    if (profile.IsMapping()) VELMOR_TRY(scalar(profile.Find("api-url"), key + ".api-url"));
  }
  return base::Ok();
}

// Overlays b onto a: mappings merge key by key, anything else replaces.
void Merge(yaml::Node& a, const yaml::Node& b) {
  if (!b.IsMapping() || !a.IsMapping()) {
    a = b;
    return;
  }
  for (const auto& [k, v] : b.entries()) {
    // Laying {a: {y: 2}} over {a: {x: 1}} gives {a: {x: 1, y: 2}}, while {a: 3} replaces the whole
    // mapping.
    if (yaml::Node* existing = a.Find(k.value()); existing != nullptr && existing->IsMapping() && v.IsMapping()) {
      Merge(*existing, v);
    } else {
      a.Set(k.value(), v);
    }
  }
}

// Collects dotted paths to whatever is not a filled mapping: {profiles: {w: {api-url: u}}} gives
// "profiles.w.api-url". Sequences and empty mappings count as leaves; an empty root gives nothing,
// as it has no name.
void Leaves(const yaml::Node& node, const std::string& prefix, std::vector<std::string>& out) {
  if (!node.IsMapping() || node.entries().empty()) {
    if (!prefix.empty()) out.push_back(prefix);
    return;
  }
  for (const auto& [k, v] : node.entries()) Leaves(v, prefix.empty() ? k.value() : prefix + "." + k.value(), out);
}

}  // namespace

// Starts without environment, flags or defaults, so lookups see just the file and the overrides.
// UpdateSettings relies on this to keep values from other sources out of the file.
Settings::Settings(std::string path) : path_(std::move(path)), file_(yaml::Node::Mapping()), overrides_(yaml::Node::Mapping()) {}

Settings Settings::Layered(std::string path, base::Environment env) {
  Settings s(std::move(path));
  s.env_ = std::move(env);
  s.SetDefault("profile", "default");
  return s;
}

base::Status Settings::ReadFile() {
  auto text = base::ReadRegularFile(path_, kMaxSettingsBytes);
  if (!text) {
    // A missing file means empty settings, not a failure.
    if (base::IsNotExist(text.error())) return Load(yaml::Node());
    // The settings file is one of the paths never followed through a link
    // (dotfile managers make such links); say how to get going again.
    if (text.error().Errno() == ELOOP) {
      // The error can also come from a directory on the way, so the advice is given only if the
      // path itself is a link.
      auto st = base::Lstat(path_);
      if (st && S_ISLNK(st->st_mode)) {
        return base::Failf("{} is a symbolic link, which is not followed; replace it with the file it points to",
                           path_);
      }
    }
    return base::Fail(text.error());
  }
  VELMOR_ASSIGN(yaml::Node tree, yaml::Parse(*text));
  return Load(tree);
}

// Works on a copy and assigns file_ last, so a tree that fails a check leaves the earlier settings
// in place. Overrides are not touched.
base::Status Settings::Load(const yaml::Node& tree) {
  if (tree.IsNull()) {
    file_ = yaml::Node::Mapping();
    return base::Ok();
  }
  if (!tree.IsMapping()) return base::Fail(tree.ErrorAt("settings must be a mapping of keys"));
  yaml::Node folded = tree;
  VELMOR_TRY(FoldKeys(folded));
  VELMOR_TRY(CheckKnownKeys(folded));
  file_ = std::move(folded);
  return base::Ok();
}

// Keeps the pointer, not the value: the flag must outlive these settings, and a value parsed after
// the binding is still seen.
void Settings::BindFlag(std::string_view key, const cli::Flag* flag) {
  flags_.emplace_back(base::ToLower(key), flag);
}

void Settings::SetDefault(std::string_view key, std::string value) {
  defaults_.emplace_back(base::ToLower(key), std::move(value));
}

void Settings::Set(std::string_view key, std::string value) { Put(overrides_, key, yaml::Node::Text(std::move(value))); }

// Removes the key from the file tree and the overrides. A flag, the environment or a default can
// still supply a value afterwards.
void Settings::Unset(std::string_view key) {
  Erase(file_, key);
  Erase(overrides_, key);
}

const yaml::Node* Settings::Lookup(const yaml::Node& tree, std::string_view key) {
  const yaml::Node* node = &tree;
  for (const auto& part : KeyParts(key)) {
    node = node->Find(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Creates the missing levels of a dotted key. Anything on the way that is not a mapping, such as
// an empty "profiles:", is replaced by one.
void Settings::Put(yaml::Node& tree, std::string_view key, yaml::Node value) {
  auto parts = KeyParts(key);
  yaml::Node* node = &tree;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    yaml::Node* next = node->Find(parts[i]);
    if (next == nullptr || !next->IsMapping()) {
      node->Set(parts[i], yaml::Node::Mapping());
      // Looked up again to get the node stored in the tree, since the next level has to be written
      // into that one.
      next = node->Find(parts[i]);
    }
    node = next;
  }
  node->Set(parts.back(), std::move(value));
}

// A missing level means there is nothing to remove. Mappings emptied by the removal stay.
void Settings::Erase(yaml::Node& tree, std::string_view key) {
  auto parts = KeyParts(key);
  yaml::Node* node = &tree;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    node = node->Find(parts[i]);
    if (node == nullptr || !node->IsMapping()) return;
  }
  node->Remove(parts.back());
}

// The first source that has the key wins: override, flag given on the command line, non-empty
// environment variable, file, default, and last the flag's own default. With "profile: work" in
// the file and VELMOR_PROFILE=home the result is "home"; an explicit flag bound to the key would
// beat both. On false, out is left as it was.
bool Settings::Effective(std::string_view key, yaml::Node& out) const {
  std::string k = base::ToLower(key);
  if (const yaml::Node* n = Lookup(overrides_, k)) {
    out = *n;
    return true;
  }
  const cli::Flag* flag = nullptr;
  // There is no break, so the last flag bound to a key counts; among defaults the first one does.
  for (const auto& [name, f] : flags_) {
    if (name == k) flag = f;
  }
  if (flag != nullptr && flag->changed) {
    out = yaml::Node::Text(flag->ValueString());
    return true;
  }
  if (env_) {
    if (auto v = env_->Lookup(EnvName(k)); v && !v->empty()) {
      out = yaml::Node::Text(*v);
      return true;
    }
  }
  // A key written without a value ("profile:" or "profile: ~") holds
  // nothing, so the default still applies.
  if (const yaml::Node* n = Lookup(file_, k); n != nullptr && !n->IsNull()) {
    out = *n;
    return true;
  }
  for (const auto& [name, value] : defaults_) {
    if (name == k) {
      out = yaml::Node::Text(value);
      return true;
    }
  }
  if (flag != nullptr) {
    out = yaml::Node::Text(flag->ValueString());
    return true;
  }
  return false;
}

// Gives an empty string both for a key without a value and for one that holds a mapping or a
// sequence, so callers cannot tell these apart.
std::string Settings::GetString(std::string_view key) const {
  yaml::Node n;
  if (!Effective(key, n) || !n.IsScalar()) return "";
  auto text = n.AsText();
  return text ? *text : "";
}

// Asks whether the key is written down, so "profile:" without a value counts here although
// Effective passes over it.
bool Settings::InConfig(std::string_view key) const {
  return Lookup(file_, key) != nullptr || Lookup(overrides_, key) != nullptr;
}

std::vector<std::string> Settings::SubKeys(std::string_view key) const {
  std::set<std::string> names;
  for (const yaml::Node* tree : {&file_, &overrides_}) {
    const yaml::Node* n = Lookup(*tree, key);
    if (n == nullptr || !n->IsMapping()) continue;
    for (const auto& [k, v] : n->entries()) names.insert(k.value());
  }
  return {names.begin(), names.end()};
}

// Merges file and overrides, then resolves every leaf, default and bound flag through Effective.
// Settings with an environment or flags therefore yield those values too, and writing them stores
// them in the file.
yaml::Node Settings::AllSettings() const {
  yaml::Node merged = file_;
  Merge(merged, overrides_);
  std::vector<std::string> keys;
  Leaves(merged, "", keys);
  for (const auto& [k, v] : defaults_) keys.push_back(k);
  for (const auto& [k, f] : flags_) keys.push_back(k);
  for (const auto& k : keys) {
    yaml::Node value;
    // A key for which no source has a value keeps what the merge left, such as an empty entry from
    // the file.
    if (Effective(k, value)) Put(merged, k, std::move(value));
  }
  return merged;
}

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Status CheckRegular(const std::string& path, bool wantDir) {
  // Lstat does not follow a link, so a link is refused even if it leads to the right kind of file.
  // An absent path passes, as the first write creates it.
  auto st = base::Lstat(path);
  if (!st) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return base::Fail(st.error());
  }
  bool ok = wantDir ? S_ISDIR(st->st_mode) : S_ISREG(st->st_mode);
  if (!ok) return base::Fail("refusing non-regular settings path");
  return base::Ok();
}

// The write itself; the caller holds the settings lock.
base::Status writeSettingsLocked(const Settings& settings, const std::string& dir) {
  // Checked again under the lock, because the directory may have been replaced while the caller
  // waited for it.
  VELMOR_TRY(CheckRegular(dir, /*wantDir=*/true));
  VELMOR_TRY(CheckRegular(settings.Path(), /*wantDir=*/false));
  VELMOR_ASSIGN(std::string text, yaml::Emit(settings.AllSettings()));
  // Flushed before and after the rename: a crash must leave the old file
  // or the new one, never an empty one.
  return base::WriteFileAtomic(settings.Path(), text, {.mode = 0600, .sync_file = true, .sync_dir = true});
}

}  // namespace

// Writes the settings as they are in memory, without reading the file again. A change that depends
// on the file's present content belongs in UpdateSettings.
base::Status writeSettings(const base::Context& ctx, const Settings& settings) {
  // A write the caller gave up on makes nothing, not even the directory.
  if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
  std::string dir = DirName(settings.Path());
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_TRY(CheckRegular(dir, /*wantDir=*/true));
  VELMOR_ASSIGN(publock::Lock lock, publock::Acquire(ctx, dir, kSettingsLock));
  return writeSettingsLocked(settings, dir);
}

base::Status UpdateSettings(const base::Context& ctx, const std::string& path,
                            const std::function<base::Status(Settings&)>& change) {
  if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
  std::string dir = DirName(path);
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_TRY(CheckRegular(dir, /*wantDir=*/true));
  // Taken before the read: with the lock around the write alone, two updates could start from the
  // same content and the later one would drop the earlier change.
  VELMOR_ASSIGN(publock::Lock lock, publock::Acquire(ctx, dir, kSettingsLock));
  Settings settings(path);
  VELMOR_TRY(settings.ReadFile());
  // An error from the callback ends the update before anything is written.
  VELMOR_TRY(change(settings));
  return writeSettingsLocked(settings, dir);
}

// Upper case is refused, so callers fold the name first. Refusing the dot keeps
// "profiles.<name>.api-url" at exactly three levels.
bool validProfile(std::string_view profile) {
  if (profile.empty()) return false;
  return std::all_of(profile.begin(), profile.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

base::Result<Connection> settleConnection(const Settings& settings, const base::Environment& env) {
  Connection c;
  c.profile = base::ToLower(base::TrimSpace(settings.GetString("profile")));
  if (!validProfile(c.profile)) return base::Fail("profile must contain only letters, digits, underscores, or hyphens");
  std::string api = settings.GetString("api-url");
  // A general api-url from any source comes before the one of the chosen profile.
  if (api.empty()) api = settings.GetString("profiles." + c.profile + ".api-url");
  c.apiURL = ferrowick::ResolveAPIURL(api, env);
  c.apiURLGiven = ferrowick::GivenAPIURL(api, env);
  // Checks the resolved URL, so a value that did not come from the settings is validated as well.
  VELMOR_TRY(ferrowick::validateBaseURL(c.apiURL));
  return c;
}

}  // namespace velmor::cmd
