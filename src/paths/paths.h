// The per-user directories of the program: configuration (credentials,
// settings, notice and watch state), data (the local artifact repository)
// and cache (private build state), found from the environment the caller
// passes. Nothing here creates a directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace velmor::paths {

// The user's home directory.
using HomeLookup = std::function<base::Result<std::string>()>;

// "velmor" in the user's configuration directory ($XDG_CONFIG_HOME, else
// ~/.config). Errors read "locate config directory: ...".
base::Result<std::string> ConfigDir(const base::Environment& env);
// The program's configuration root: VELMOR_CONFIG_DIR when set and not
// empty, else ConfigDir. As given, not made absolute.
base::Result<std::string> ConfigRoot(const base::Environment& env);
// "velmor" in the user's cache directory ($XDG_CACHE_HOME, else ~/.cache).
// Errors read "locate cache directory: ...".
base::Result<std::string> CacheDir(const base::Environment& env);
// dataDir for this system, env and its home directory.
base::Result<std::string> DataDir(const base::Environment& env);

// The data directory for the system named goos ("darwin", "windows",
// "linux", ...): VELMOR_DATA_DIR made absolute when set, else the
// system's per-user data location under the home directory.
base::Result<std::string> dataDir(std::string_view goos, const base::Environment& env, const HomeLookup& home);

// HOME of env, else the home directory of the user's passwd entry.
base::Result<std::string> HomeDir(const base::Environment& env);

// Lexical clean-up of a slash-separated path: no "." elements, no ".."
// that can be resolved, no doubled or trailing separators; "" is ".".
std::string Clean(std::string_view path);
// The elements joined with "/" and cleaned; empty elements are skipped.
std::string Join(std::initializer_list<std::string_view> elems);
// The path made absolute against the working directory and cleaned;
// "getwd: ..." when the working directory cannot be read.
base::Result<std::string> Absolute(std::string_view path);
// realpath(3): absolute, every link resolved; "lstat <path>: ..." on
// failure.
base::Result<std::string> ResolveLinks(const std::string& path);

}  // namespace velmor::paths
