// Environment variables as values. The process's environment is read once,
// at the entry, into an immutable Environment; code below the entry takes
// the values it needs from one, never from the process, so a command that
// overlays a checkout's settings sees them everywhere it passes them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// ---- "KEY=VALUE" entry lists, as a child process gets them ----

// The process's environment, in order: what Environment::Process holds.
std::vector<std::string> CurrentEnvironment();
// env without the entries that start with prefix: "GIT_" drops every
// GIT_ variable, "NAME=" exactly the variable NAME.
std::vector<std::string> EnvWithoutPrefix(std::vector<std::string> env, std::string_view prefix);
// env with key set to value: an existing entry is replaced in place (any
// duplicates dropped), otherwise one is appended.
std::vector<std::string> EnvSet(std::vector<std::string> env, std::string_view key, std::string_view value);
// The value of key in env (the last entry wins, as getenv would see it).
std::optional<std::string> EnvLookup(const std::vector<std::string>& env, std::string_view key);

// ---- One environment ----

// An immutable set of variables. Copies share one list, so handing an
// Environment down costs a reference count. A variable set to the empty
// text is set: Lookup tells it apart from an unset one.
class Environment {
 public:
  // No variables at all.
  Environment();
  // A snapshot of this process's environment.
  static Environment Process();
  // The given "KEY=VALUE" entries; of a repeated key the last one counts.
  static Environment FromEntries(std::vector<std::string> entries);

  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, or "" when unset.
  std::string Get(std::string_view name) const;

  // This environment with each of values set, an empty value included:
  // a layer that wins over what it covers, and nothing else changes.
  Environment Overlay(const std::map<std::string, std::string>& values) const;
  Environment With(std::string_view name, std::string_view value) const;
  // Without every variable whose name starts with prefix ("GIT_").
  Environment WithoutPrefix(std::string_view prefix) const;
  Environment Without(std::string_view name) const;

  // The entries a child process is started with.
  const std::vector<std::string>& Entries() const { return *entries_; }

 private:
  explicit Environment(std::vector<std::string> entries);
  std::shared_ptr<const std::vector<std::string>> entries_;
};

// The directory for scratch files of this process: TMPDIR when set and
// not empty, else /tmp. Where scratch files go is a property of the process, which
// no checkout's settings can move, so the kit's spools and staging files
// ask here instead of taking it from every caller.
std::string TempDir();

// A directory for small scratch trees that live for one call: /dev/shm,
// memory-backed, when TMPDIR is not set and /dev/shm is a directory, else
// TempDir(). Creating and removing directories there costs no disk work
// (on a file system that discards freed blocks, removing a directory can
// take milliseconds). Callers fall back to TempDir() when it is full.
std::string MemoryTempDir();

}  // namespace velmor::base
