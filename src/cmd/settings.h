// The user's settings: settings.yaml in the configuration directory, read
// through a layered reader (flag, VELMOR_ environment, file, default), and
// written whole under the settings lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/yaml.h"

namespace velmor::cli {
class Flag;
}

namespace velmor::cmd {

inline constexpr std::string_view kSettingsFile = "settings.yaml";

// A layered key-value reader over one settings file. Keys are nested at
// "." and matched without regard to case. A key's value is, in order: a
// value Set in code, the bound flag when it was given on the command line
// (even empty), the environment variable VELMOR_<KEY> ("-" as "_", dots
// kept) when set and not empty, the file's value, the default.
class Settings {
 public:
  // A reader of the file's own contents: no flags, no environment, no
  // default.
  explicit Settings(std::string path = {});
  // The root's reader: also the variables of env and the default profile.
  static Settings Layered(std::string path, base::Environment env);

  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }

  // Reads the file at Path; a missing file counts as empty. Errors are the
  // read's or the YAML's ("yaml: line 3: duplicate key \"profile\"").
  base::Status ReadFile();
  // Replaces what the file holds with a mapping (or null for nothing).
  base::Status Load(const base::yaml::Node& tree);

  void BindFlag(std::string_view key, const cli::Flag* flag);
  void SetDefault(std::string_view key, std::string value);
  // Sets a value above every other layer; writeSettings writes it.
  void Set(std::string_view key, std::string value);
  // Removes a key (and what lies below it) from the file's contents and
  // from the values Set in code.
  void Unset(std::string_view key);

  // The effective text of a key; "" when no layer has it or the value is
  // not a scalar.
  std::string GetString(std::string_view key) const;
  // Whether the file or a value Set in code holds the key.
  bool InConfig(std::string_view key) const;
  // The names directly below a nested key (file and Set values), sorted.
  std::vector<std::string> SubKeys(std::string_view key) const;
  // Every key the reader knows with its effective value, as one tree.
  base::yaml::Node AllSettings() const;

 private:
  // The node of a key in a tree, null when absent.
  static const base::yaml::Node* Lookup(const base::yaml::Node& tree, std::string_view key);
  static void Put(base::yaml::Node& tree, std::string_view key, base::yaml::Node value);
  static void Erase(base::yaml::Node& tree, std::string_view key);
  // The effective node of a key; false when no layer has it.
  bool Effective(std::string_view key, base::yaml::Node& out) const;

  std::string path_;
  std::optional<base::Environment> env_;  // set for a layered reader
  base::yaml::Node file_;       // mapping with lower-cased keys
  base::yaml::Node overrides_;  // values Set in code
  std::vector<std::pair<std::string, const cli::Flag*>> flags_;
  std::vector<std::pair<std::string, std::string>> defaults_;
};

// Writes every key the reader knows, with its effective value, to its
// file: the directory is made (0700), a symbolic link or other
// non-regular file at the path is refused with "refusing non-regular
// settings path", and the file is replaced whole (0600) under the
// settings lock of its directory, waited for only as long as ctx lives.
base::Status writeSettings(const base::Context& ctx, const Settings& settings);

// The read-modify-write of the settings file: under the settings lock,
// reads the file afresh into a file-only reader, lets change edit it and
// writes it back. Concurrent updates never lose each other's keys. Errors
// of change are returned as they are and nothing is written. The lock is
// waited for only as long as ctx lives.
base::Status UpdateSettings(const base::Context& ctx, const std::string& path,
                            const std::function<base::Status(Settings&)>& change);

// True for a non-empty text of a-z, 0-9, "_" and "-" only.
bool validProfile(std::string_view profile);

// The profile and API URL that every command shares.
struct Connection {
  std::string profile;
  std::string apiURL;
  // apiURL as it was given, before its trailing "/" went.
  std::string apiURLGiven;
};

// Settles profile and API URL from the reader: the profile trimmed and
// lower-cased, then checked; the API URL from api-url, else
// profiles.<profile>.api-url, resolved (VELMOR_API_URL of env, then the
// built-in endpoint) and checked.
base::Result<Connection> settleConnection(const Settings& settings, const base::Environment& env);

}  // namespace velmor::cmd
