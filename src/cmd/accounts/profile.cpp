/*
 * Lists, saves, selects, removes and renames connection profiles kept in the settings file. Names
 * given as arguments pass through normalise and validProfile before use, so lookups and writes
 * agree on one lower-case form. Changes to the file go through UpdateSettings, whose callback
 * edits the settings under the lock and can refuse by returning an error. Removing and renaming
 * share one function, which checks first, then changes the credentials, then writes the file,
 * since the two stores are not updated as one.
 */
#include "cmd/accounts/profile.h"

#include <set>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "base/yaml.h"
#include "cmd/settled.h"
#include "cmd/settings.h"
#include "ferrowick/client.h"

namespace velmor::cmd {

namespace profile_cmd {

// Trims and lower-cases, so " Work " and "WORK" both mean work.
std::string normalise(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// The settings file's own contents, a missing file counting as empty.
base::Result<Settings> readFile(const Settled& settled) {
  Settings s(settled.settings.Path());
  VELMOR_TRY(s.ReadFile());
  return s;
}

base::Status runList(cli::Command& cmd) {
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  const Settings& root = settled->settings;
  // The set sorts the names and drops duplicates. It starts with default and the profile in
  // effect, so both are listed even without an entry: with --profile ghost on an empty file the
  // output has default and a starred ghost.
  std::set<std::string> names{"default", settled->profile};
  for (const auto& n : root.SubKeys("profiles")) names.insert(n);
  std::string text;
  for (const auto& name : names) {
    std::string api = root.GetString("profiles." + name + ".api-url");
    if (api.empty()) api = build::kDefaultAPIURL;
    text += fmt::format("{} {}\t{}\n", name == settled->profile ? "*" : " ", name, api);
  }
  return base::FlushOutput(cmd.OutOrStdout() << text);
}

base::Status runAdd(cli::Command& cmd, const std::string& arg, const std::string& endpoint) {
  std::string name = normalise(arg);
  // Name and endpoint are checked before the settings are touched, so a bad value leaves the file
  // as it was.
  if (!validProfile(name)) return base::Fail("invalid profile name");
  VELMOR_TRY(ferrowick::ValidateAPIURL(endpoint));
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  // Trailing slashes go, so an endpoint ending in /api// is saved ending in /api.
  std::string api = base::TrimRight(endpoint, "/");
  VELMOR_TRY(UpdateSettings(cmd.Context(), settled->settings.Path(), [&](Settings& s) -> base::Status {
    s.Set("profiles." + name + ".api-url", api);
    return base::Ok();
  }));
  return base::FlushOutput(cmd.OutOrStdout() << fmt::format("Saved profile {}.\n", name));
}

base::Status runUse(cli::Command& cmd, const std::string& arg) {
  std::string name = normalise(arg);
  if (!validProfile(name)) return base::Fail("invalid profile name");
  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  // Checked again under the settings lock, so a profile removed meanwhile
  // is not selected.
  VELMOR_TRY(UpdateSettings(cmd.Context(), settled->settings.Path(), [&](Settings& s) -> base::Status {
    // default needs no entry, so it can be selected on an empty file.
    if (name != "default" && !s.InConfig("profiles." + name)) {
      return base::Failf("unknown profile {}; use profile add first", base::Quote(name));
    }
    s.Set("profile", name);
    return base::Ok();
  }));
  return base::FlushOutput(cmd.OutOrStdout() << fmt::format("Selected profile {}.\n", name));
}

// Removing (next empty) or renaming a profile: credentials first, then the
// settings file.
base::Status runRemoveOrRename(cli::Command& cmd, const cli::Args& args, bool rename) {
  std::vector<std::string> names;
  for (const auto& a : args) {
    std::string n = normalise(a);
    if (!validProfile(n)) return base::Failf("invalid profile name {}", base::Quote(a));
    names.push_back(n);
  }
  const std::string& oldName = names[0];
  // names[1] exists because the rename command demands exactly two arguments.
  const std::string newName = rename ? names[1] : "";
  if (rename && oldName == newName) return base::Fail("new profile name must differ from the current name");

  VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(cmd));
  VELMOR_ASSIGN(Settings file, readFile(*settled));
  auto deps = settled->app.Dependencies();
  auto creds = std::dynamic_pointer_cast<application::ProfileCredentials>(deps.Auth);
  if (!creds) return base::Fail("credential store does not support profile management");
  // A profile may exist as a login with no settings entry, so either one is enough for it to be
  // known; default is accepted with neither.
  VELMOR_ASSIGN(bool ownsLogin, creds->ProfileExists(oldName, deps.RegistryHost));
  if (oldName != "default" && !file.InConfig("profiles." + oldName) && !ownsLogin) {
    return base::Failf("unknown profile {}", base::Quote(oldName));
  }

  const base::Context& ctx = cmd.Context();
  if (rename) {
    // default counts as taken even without an entry. A new name that has only a login passes this
    // check and is left to RenameProfile, whose error ends the run before the settings are
    // written.
    if (newName == "default" || file.InConfig("profiles." + newName)) {
      return base::Failf("profile {} already exists", base::Quote(newName));
    }
    VELMOR_TRY(creds->RenameProfile(ctx, oldName, newName, deps.RegistryHost));
  } else {
    VELMOR_TRY(creds->RemoveProfile(ctx, oldName, deps.RegistryHost));
  }

  // The file is read again under the lock, so keys another process wrote
  // since the checks above are kept.
  auto written = UpdateSettings(ctx, settled->settings.Path(), [&](Settings& s) -> base::Status {
    base::yaml::Node all = s.AllSettings();
    if (!all.IsMapping()) all = base::yaml::Node::Mapping();
    base::yaml::Node profiles = base::yaml::Node::Mapping();
    if (const base::yaml::Node* p = all.Find("profiles"); p != nullptr && p->IsMapping()) profiles = *p;
    const base::yaml::Node* selected = all.Find("profile");
    const std::string current = selected != nullptr && selected->IsScalar() ? selected->value() : "";
    if (rename) {
      // The whole entry is copied, so keys besides api-url move with it. Without an entry, the new
      // one takes the top-level api-url, or the built-in endpoint if that is empty too.
      if (const base::yaml::Node* entry = profiles.Find(oldName)) {
        profiles.Set(newName, *entry);
      } else {
        std::string api;
        if (const base::yaml::Node* top = all.Find("api-url"); top != nullptr && top->IsScalar()) api = top->value();
        if (api.empty()) api = build::kDefaultAPIURL;
        base::yaml::Node made = base::yaml::Node::Mapping();
        made.Set("api-url", base::yaml::Node::Text(api));
        profiles.Set(newName, std::move(made));
      }
      // A file with no profile key means default is selected. Renaming default to main must then
      // write profile: main, or the selection would stay on the old name.
      if (current == oldName || (oldName == "default" && selected == nullptr)) {
        all.Set("profile", base::yaml::Node::Text(newName));
      }
    } else if (current == oldName) {
      all.Set("profile", base::yaml::Node::Text("default"));
    }
    // Comes after the copy above, which still needs the old entry.
    profiles.Remove(oldName);
    all.Set("profiles", std::move(profiles));
    Settings fresh(s.Path());
    // s is replaced only once the edited tree has loaded, so a failed load leaves it unchanged.
    VELMOR_TRY(fresh.Load(all));
    s = std::move(fresh);
    return base::Ok();
  });
  // The credentials have already changed by now and are not put back; the wrapped message tells
  // the user so.
  if (!written) {
    base::Error err = written.error();
    return base::Fail(base::Error::Wrap(err, "profile credentials updated, but could not save settings"));
  }
  std::ostream& out = cmd.OutOrStdout();
  if (rename) return base::FlushOutput(out << fmt::format("Renamed profile {} to {}.\n", oldName, newName));
  return base::FlushOutput(out << fmt::format("Removed profile {} and its local credentials.\n", oldName));
}

}  // namespace profile_cmd

std::unique_ptr<cli::Command> newProfileCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("profile", "Manage SaaS connection profiles");
  cmd->args = cli::NoArgs;

  auto& ls = cmd->AddCommand("ls", "List profiles without credentials");
  ls.args = cli::NoArgs;
  ls.run = [](cli::Command& c, const cli::Args&) { return profile_cmd::runList(c); };

  auto& add = cmd->AddCommand("add NAME", "Save a profile's API endpoint");
  add.args = cli::ExactArgs(1);
  // The flag writes through a raw pointer to this string; the run closure shares ownership and so
  // keeps it alive.
  auto endpoint = std::make_shared<std::string>();
  add.Flags().StringVar(endpoint.get(), "endpoint", "", build::kDefaultAPIURL, "SaaS API endpoint");
  add.run = [endpoint](cli::Command& c, const cli::Args& a) { return profile_cmd::runAdd(c, a[0], *endpoint); };

  auto& use = cmd->AddCommand("use NAME", "Select the default profile");
  use.args = cli::ExactArgs(1);
  use.run = [](cli::Command& c, const cli::Args& a) { return profile_cmd::runUse(c, a[0]); };

  auto& rm = cmd->AddCommand("rm NAME", "Remove a profile and its local credentials");
  rm.args = cli::ExactArgs(1);
  rm.run = [](cli::Command& c, const cli::Args& a) { return profile_cmd::runRemoveOrRename(c, a, false); };

  auto& rename = cmd->AddCommand("rename OLD NEW", "Rename a profile and preserve its logins");
  rename.args = cli::ExactArgs(2);
  rename.run = [](cli::Command& c, const cli::Args& a) { return profile_cmd::runRemoveOrRename(c, a, true); };
  return cmd;
}

}  // namespace velmor::cmd
