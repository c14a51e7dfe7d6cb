// Git's configuration files read without starting git, for callers that
// ask a few settings where a git start would cost more than the rest of
// their work. Only the plain syntax is read; whatever Git might read
// differently (escapes, line continuations, includes, a key on a section's
// line) makes the reading give up, and the caller asks git.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace velmor::git {

// One setting of a file: its name as Git prints it ("section.key" or
// "section.subsection.key", section and key lower-cased), its value as Git
// reads it (nullopt for a key without "=", which Git takes as true), and
// whether quotes were part of it.
struct ConfigEntry {
  std::string key;
  std::optional<std::string> value;
  bool quoted = false;
};

// The settings of one file in order, and whether it has an include or
// includeIf section; nullopt when the text is outside the plain syntax.
struct ConfigFile {
  std::vector<ConfigEntry> entries;
  bool includes = false;
};
std::optional<ConfigFile> ReadPlainConfig(std::string_view text);

// The settings `git config -z` prints (`--list`, `--get-regexp`) in
// order: each name, with its value unless Git printed the name alone.
std::vector<std::pair<std::string, std::optional<std::string>>> ParseConfigListing(std::string_view out);

// The values of keys (names as Git prints them) that `git config
// --get-regexp` run without GIT_* variables in a repository whose common
// Git directory is commonDir would give, the last one of each: from the
// system file, the user's two files under env's HOME and XDG_CONFIG_HOME,
// then the repository's. nullopt when that is not certain: the git on
// env's PATH is not the distribution's (which alone is sure to read
// /etc/gitconfig), a file is unreadable, a link or outside the plain
// syntax, or any of them includes another.
std::optional<std::map<std::string, std::optional<std::string>>> PlainSettings(
    const base::Environment& env, const std::string& commonDir, const std::vector<std::string>& keys);

}  // namespace velmor::git
