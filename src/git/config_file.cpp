#include "git/config_file.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace velmor::git {
namespace {

// Larger than any configuration a person writes; past it git decides.
constexpr std::size_t kConfigLimit = 1 << 20;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool keyChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// The rest of a line is blank or a comment.
bool blankOrComment(std::string_view rest) {
  rest = trimBlanks(rest);
  return rest.empty() || rest.front() == '#' || rest.front() == ';';
}

// A section header line as the prefix of its keys' names: "name." or
// "name.subsection." (the name lower-cased, as is the whole of the older
// dotted form). False for anything but `[name]`, `[name.sub]` and
// `[name "sub"]` (without escapes) followed by nothing but a comment.
bool header(std::string_view line, std::string& prefix, bool& includes) {
  line.remove_prefix(1);
  std::size_t i = 0;
  while (i < line.size() && (keyChar(line[i]) || line[i] == '.')) ++i;
  if (i == 0) return false;
  prefix = base::ToLower(line.substr(0, i));
  const bool dotted = prefix.find('.') != std::string::npos;
  includes = includes || prefix == "include" || prefix == "includeif";
  line.remove_prefix(i);
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line = trimBlanks(line);
    if (dotted || line.empty() || line.front() != '"') return false;
    auto close = line.find('"', 1);
    if (close == std::string_view::npos) return false;
    std::string_view sub = line.substr(1, close - 1);
    if (sub.find('\\') != std::string_view::npos) return false;
    prefix += ".";
    prefix += sub;
    line.remove_prefix(close + 1);
  }
  prefix += ".";
  if (line.empty() || line.front() != ']') return false;
  return blankOrComment(line.substr(1));
}

// A value as Git reads it: quotes removed, a comment outside them ending
// it, blanks outside them at either end dropped and each one within kept
// as a space. False when a quote stays open or a backslash escapes
// anything (a line continuation may carry the next line into the value).
bool valueText(std::string_view raw, std::string& out, bool& quoted) {
  out.clear();
  quoted = false;
  bool inQuote = false;
  std::size_t spaces = 0;
  for (char c : raw) {
    if (c == '\\') return false;
    if ((c == ' ' || c == '\t') && !inQuote) {
      if (!out.empty()) spaces++;
      continue;
    }
    if (!inQuote && (c == '#' || c == ';')) break;
    out.append(spaces, ' ');
    spaces = 0;
    if (c == '"') {
      inQuote = !inQuote;
      quoted = true;
      continue;
    }
    out.push_back(c);
  }
  return !inQuote;
}

}  // namespace

std::optional<ConfigFile> ReadPlainConfig(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  ConfigFile out;
  std::string prefix;
  bool inSection = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    line = trimBlanks(line);
    if (blankOrComment(line)) continue;
    if (line.front() == '[') {
      if (!header(line, prefix, out.includes)) return std::nullopt;
      inSection = true;
      continue;
    }
    if (!inSection || !isAlpha(line.front())) return std::nullopt;
    std::size_t k = 0;
    while (k < line.size() && keyChar(line[k])) ++k;
    ConfigEntry e{.key = prefix + base::ToLower(line.substr(0, k))};
    // Git takes nothing after a key's name but "=" and a value.
    std::string_view rest = trimBlanks(line.substr(k));
    if (!rest.empty()) {
      if (rest.front() != '=') return std::nullopt;
      std::string value;
      if (!valueText(rest.substr(1), value, e.quoted)) return std::nullopt;
      e.value = std::move(value);
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> ParseConfigListing(std::string_view out) {
  std::vector<std::pair<std::string, std::optional<std::string>>> settings;
  while (!out.empty()) {
    std::string_view rec = out.substr(0, out.find('\0'));
    out.remove_prefix(std::min(out.size(), rec.size() + 1));
    if (rec.empty()) continue;
    auto nl = rec.find('\n');
    if (nl == std::string_view::npos) {
      settings.emplace_back(std::string(rec), std::nullopt);
    } else {
      settings.emplace_back(std::string(rec.substr(0, nl)), std::string(rec.substr(nl + 1)));
    }
  }
  return settings;
}

std::optional<std::map<std::string, std::optional<std::string>>> PlainSettings(
    const base::Environment& env, const std::string& commonDir, const std::vector<std::string>& keys) {
  // Where a git reads its system file is fixed when it is built; every
  // distribution builds /usr/bin/git to read /etc/gitconfig.
  auto git = base::LookPath("git", env.Entries());
  if (!git) return std::nullopt;
  char* real = ::realpath(git->c_str(), nullptr);
  const bool distributions = real != nullptr && std::string_view(real) == "/usr/bin/git";
  std::free(real);
  if (!distributions) return std::nullopt;
  const std::optional<std::string> home = env.Lookup("HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  const std::optional<std::string> xdg = env.Lookup("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && !xdg->starts_with('/')) return std::nullopt;
  const std::string files[] = {"/etc/gitconfig",
                               (xdg && !xdg->empty() ? *xdg : *home + "/.config") + "/git/config",
                               *home + "/.gitconfig", commonDir + "/config"};
  const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  std::map<std::string, std::optional<std::string>> values;
  for (const std::string& file : files) {
    auto text = base::ReadRegularFile(file, kConfigLimit);
    if (!text) {
      if (base::IsNotExist(text.error())) continue;
      return std::nullopt;
    }
    auto read = ReadPlainConfig(*text);
    if (!read || read->includes) return std::nullopt;
    for (ConfigEntry& e : read->entries) {
      if (wanted.contains(e.key)) values.insert_or_assign(std::move(e.key), std::move(e.value));
    }
  }
  return values;
}

}  // namespace velmor::git
