/*
 * Treats environments as lists of KEY=VALUE strings. The free functions take a list by value and
 * edit it, or search it; Environment holds such a list behind a shared pointer to const, and its
 * layering methods run a copy through those functions and wrap the result, leaving the source as
 * it was. The process itself is read only by CurrentEnvironment and by the two functions that
 * choose a scratch directory.
 */
#include "base/environment.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

extern char** environ;

namespace velmor::base {
namespace environment_cpp {

// Splits at the first '=', so "A=b=c" has the key A. An entry without '=' is a key as a whole.
std::string_view KeyOf(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace environment_cpp

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // environ can be null, for example after clearenv, which gives an empty list.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> EnvWithoutPrefix(std::vector<std::string> env, std::string_view prefix) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  return env;
}

std::vector<std::string> EnvSet(std::vector<std::string> env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  bool placed = false;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (auto& e : env) {
    if (environment_cpp::KeyOf(e) != key) {
      out.push_back(std::move(e));
    } else if (!placed) {
      // The first match takes the new entry and later ones are dropped: setting A to x in {A=1,
      // B=2, A=3} gives {A=x, B=2}.
      out.push_back(entry);
      placed = true;
    }
  }
  if (!placed) out.push_back(std::move(entry));
  return out;
}

std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // The size test passes over a bare "A", which has no '=' and so no value, and the search goes
    // on to earlier entries. "A=" is one character longer than its key and gives an empty string.
    if (environment_cpp::KeyOf(*it) == key && it->size() > key.size()) return it->substr(key.size() + 1);
  }
  return std::nullopt;
}

// Holds an empty list rather than a null pointer, because Lookup and Entries dereference entries_
// without a test.
Environment::Environment() : entries_(std::make_shared<const std::vector<std::string>>()) {}

Environment::Environment(std::vector<std::string> entries)
    : entries_(std::make_shared<const std::vector<std::string>>(std::move(entries))) {}

Environment Environment::Process() { return Environment(CurrentEnvironment()); }

Environment Environment::FromEntries(std::vector<std::string> entries) { return Environment(std::move(entries)); }

std::optional<std::string> Environment::Lookup(std::string_view name) const { return EnvLookup(*entries_, name); }

std::string Environment::Get(std::string_view name) const { return Lookup(name).value_or(""); }

Environment Environment::Overlay(const std::map<std::string, std::string>& values) const {
  std::vector<std::string> out = *entries_;
  for (const auto& [name, value] : values) out = EnvSet(std::move(out), name, value);
  return Environment(std::move(out));
}

Environment Environment::With(std::string_view name, std::string_view value) const {
  return Environment(EnvSet(*entries_, name, value));
}

Environment Environment::WithoutPrefix(std::string_view prefix) const {
  return Environment(EnvWithoutPrefix(*entries_, prefix));
}

Environment Environment::Without(std::string_view name) const {
  // The '=' limits the match to the whole name: removing HOME leaves HOMEDIR=/x in place.
  return Environment(EnvWithoutPrefix(*entries_, fmt::format("{}=", name)));
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string MemoryTempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  struct stat st;
  // stat follows links, so a link to a directory counts too; if it fails, the answer is /tmp.
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm";
  return "/tmp";
}

}  // namespace velmor::base
