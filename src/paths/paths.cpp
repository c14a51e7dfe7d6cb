/*
 * Finds the user's config, cache and data directories from the environment, with the home
 * directory as fallback, and joins and cleans slash-separated paths. Config and cache share one
 * XDG lookup; data has its own override and a branch for each platform. Join, Clean and the
 * directory functions work on text and create nothing; only ResolveLinks follows links on disk.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace velmor::paths {
namespace {

// A value of blanks counts as unset, and the result is trimmed. XdgDir does not trim, so a leading
// space makes its value relative and thus ignored.
std::optional<std::string> NonEmpty(const base::Environment& env, std::string_view name) {
  auto v = env.Lookup(name);
  if (!v) return std::nullopt;
  std::string t = base::TrimSpace(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// An XDG base directory: used only when absolute, as the XDG rules ask,
// so that a stray relative value cannot move credentials with the
// working directory.
std::optional<std::string> XdgDir(const base::Environment& env, std::string_view name) {
  auto v = env.Lookup(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return *v;
}

// The XDG value is tried first, so a missing home is an error only when it is needed.
// XDG_CONFIG_HOME=/x gives /x/velmor; otherwise home /h gives /h/.config/velmor.
base::Result<std::string> UserDir(const base::Environment& env, std::string_view xdgVar, std::string_view homeRel,
                                  std::string_view what) {
  if (auto x = XdgDir(env, xdgVar)) return Join({*x, "velmor"});
  auto home = HomeDir(env);
  if (!home) return base::Wrapped(home.error(), fmt::format("locate {} directory", what));
  return Join({*home, homeRel, "velmor"});
}

}  // namespace

base::Result<std::string> HomeDir(const base::Environment& env) {
  if (auto h = env.Lookup("HOME"); h && !h->empty()) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit: double the buffer and ask again.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A return of 0 with found still null means that the user has no entry.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into buf, which dies with this call, so the text is copied.
    return std::string(found->pw_dir);
  }
  return base::Fail("$HOME is not defined");
}

base::Result<std::string> ConfigDir(const base::Environment& env) {
  return UserDir(env, "XDG_CONFIG_HOME", ".config", "config");
}

base::Result<std::string> ConfigRoot(const base::Environment& env) {
  // The override is returned as written, neither cleaned nor made absolute, and without "velmor"
  // appended.
  if (std::string dir = env.Get("VELMOR_CONFIG_DIR"); !dir.empty()) return dir;
  return ConfigDir(env);
}

base::Result<std::string> CacheDir(const base::Environment& env) {
  return UserDir(env, "XDG_CACHE_HOME", ".cache", "cache");
}

base::Result<std::string> DataDir(const base::Environment& env) {
  return dataDir("linux", env, [&env] { return HomeDir(env); });
}

// The platform and the home lookup are parameters, so each branch can be run on one system.
// VELMOR_DATA_DIR returns before home is called and is made absolute against the working
// directory.
base::Result<std::string> dataDir(std::string_view goos, const base::Environment& env, const HomeLookup& home) {
  if (auto d = NonEmpty(env, "VELMOR_DATA_DIR")) {
    auto abs = Absolute(*d);
    if (!abs) return base::Wrapped(abs.error(), "resolve VELMOR_DATA_DIR");
    return abs;
  }
  auto h = home();
  if (!h) return base::Wrapped(h.error(), "locate home directory");
  if (goos == "darwin") return Join({*h, "Library/Application Support/Velmor"});
  if (goos == "windows") {
    if (auto local = NonEmpty(env, "LOCALAPPDATA")) return Join({*local, "Velmor"});
    return Join({*h, "AppData/Local/Velmor"});
  }
  if (auto xdg = NonEmpty(env, "XDG_DATA_HOME")) return Join({*xdg, "velmor"});
  return Join({*h, ".local/share/velmor"});
}

// Works on the text alone, so "x/.." vanishes even where x is a link leading elsewhere.
// "a//b/../c/" becomes "a/c", "/../x" becomes "/x", and "../x" stays.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes the end, so the piece after a trailing slash is visited as an empty element
  // and dropped; i then passes the size and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the last real element. With none left it is kept in a relative path and
      // dropped at the root, which has no parent.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s.push_back('/');
    s += out[k];
  }
  return s.empty() ? "." : s;
}

// Empty elements are skipped so that they add no slash. A later element with a leading slash does
// not start over: "/h" and "/x" give "/h/x". All empty gives "", where Clean alone would give ".".
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string s;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!s.empty()) s.push_back('/');
    s += e;
  }
  return s.empty() ? "" : Clean(s);
}

base::Result<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return Clean(path);
  std::vector<char> cwd(4096);
  // ERANGE again means a buffer too small; any other error, such as a removed working directory,
  // is returned.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(base::Error::Errno("getwd", errno));
    cwd.resize(cwd.size() * 2);
  }
  return Join({cwd.data(), path});
}

base::Result<std::string> ResolveLinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which is copied and then freed. It fails
  // when the path does not exist, unlike Clean.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return base::Fail(base::Error::Errno("lstat", path, errno));
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace velmor::paths
