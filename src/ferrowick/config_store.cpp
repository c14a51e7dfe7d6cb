/*
 * Keeps logins and default projects in a JSON credential file and builds the keys they are filed
 * under. Reads go through Load, which checks the path, reads the file or the legacy one in its
 * place, and decodes it into a Config that the lookups then search. Changes pass a callback to
 * locked, which takes the file lock, loads, runs the callback and hands the result to
 * saveUnlocked; a callback that fails leaves the stored file as it was. Path and token checks come
 * before the steps they guard, so their order matters.
 */
#include "ferrowick/config_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>

#include "base/build_config.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "paths/paths.h"
#include "publock/publock.h"

namespace velmor::ferrowick {

// Decoding of the file's records; found by argument-dependent lookup.
base::Status DecodeJSON(base::ObjectReader& r, Auth& a) {
  // These names must match the ones EncodeAuth writes: a member added to Auth needs a line in
  // both, or its value is lost when the next change loads and rewrites the file.
  r.Field("token", a.Token);
  r.Field("client_id", a.ClientID);
  r.Field("expires_at", a.ExpiresAt);
  r.Field("registry_host", a.RegistryHost);
  r.Field("registry_namespace", a.RegistryNamespace);
  r.Field("namespace", a.Namespace);
  r.Field("team", a.Team);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, Config& c) {
  r.Field("auths", c.Auths);
  r.Field("default_projects", c.DefaultProjects);
  return r.Finish();
}

namespace {

// Unicode lower case, as profile names and host names are compared; bytes
// that are not UTF-8 become U+FFFD.
std::string LowerUnicode(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::ToLower(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    base::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    s.remove_prefix(n);
  }
  return out;
}

// Directory part of path: "/xdg/velmor/config.json" gives "/xdg/velmor", "/x" gives "/", and a
// bare name gives ".". The result is cleaned because lstat on a name that ends in "/" follows a
// link, which would hide it from RejectSymlink.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return paths::Clean(path.substr(0, slash));
}

base::Error Refuse(const std::string& path) {
  return base::Error::New("refusing non-regular credential path " + base::Quote(path));
}

// Refuses a credential path whose directory or file is a symbolic link or
// of the wrong kind; entries that do not exist pass.
base::Status RejectSymlink(const std::string& path) {
  const std::string dir = ParentDir(path);
  auto ds = base::Lstat(dir);
  if (ds) {
    if (S_ISLNK(ds->st_mode) || !S_ISDIR(ds->st_mode)) return base::Fail(Refuse(dir));
  } else if (!base::IsNotExist(ds.error())) {
    return base::Fail(ds.error());
  }
  auto fs = base::Lstat(path);
  if (fs) {
    if (!S_ISREG(fs->st_mode)) return base::Fail(Refuse(path));
  } else if (!base::IsNotExist(fs.error())) {
    return base::Fail(fs.error());
  }
  return base::Ok();
}

// Reads a credential file without following a final symbolic link and
// without waiting on a FIFO swapped in after the path check.
base::Result<std::string> ReadCredentialFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, base::kNoLimit);
  if (!text && text.error().Is(base::ErrNotRegular())) {
    return base::Fail("credential path " + base::Quote(path) + " is not regular");
  }
  return text;
}

base::Result<Config> Decode(std::string_view data) {
  Config cfg;
  auto parsed = base::Parse(data);
  if (!parsed) return base::Wrapped(parsed.error(), "parse credentials");
  if (auto st = base::Decode(*parsed, cfg); !st) return base::Wrapped(st.error(), "parse credentials");
  return cfg;
}

// Empty members are left out and read back as empty, so a stored entry compares equal to the one
// that was given. The compare-and-swap methods depend on that, as they compare all members.
base::JSON EncodeAuth(const Auth& a) {
  base::JSON o = base::JSON::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("token", a.Token);
  put("client_id", a.ClientID);
  put("expires_at", a.ExpiresAt);
  put("registry_host", a.RegistryHost);
  put("registry_namespace", a.RegistryNamespace);
  put("namespace", a.Namespace);
  put("team", a.Team);
  return o;
}

std::string Encode(const Config& cfg) {
  // std::map iterates in byte order, which is the order the file keeps.
  base::JSON doc = base::JSON::object();
  base::JSON auths = base::JSON::object();
  for (const auto& [k, a] : cfg.Auths) auths[k] = EncodeAuth(a);
  doc["auths"] = std::move(auths);
  if (!cfg.DefaultProjects.empty()) {
    base::JSON projects = base::JSON::object();
    for (const auto& [k, p] : cfg.DefaultProjects) projects[k] = p;
    doc["default_projects"] = std::move(projects);
  }
  base::WriteOptions opts;
  opts.newline = true;
  return base::WriteIndented(doc, opts);
}

base::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
  return base::Ok();
}

// Wraps the sentinel instead of making a plain error, so callers can test with
// Is(errCredentialConflict()) and still read the key in the message.
base::Error Conflict(const std::string& key) {
  return base::Error::Wrapf(errCredentialConflict(), errCredentialConflict().message() + ": " + key);
}

// A stored token is sent as an Authorization header: a CR, LF or NUL in it
// would add headers or a second request, or cut it short, so such a token
// is never stored (its text is never shown).
base::Status CheckStorableToken(const Auth& a) {
  // The length is given because a view made from the bare literal would end at the NUL and miss
  // it.
  if (a.Token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("refusing to store a credential token holding CR, LF or NUL");
  }
  return base::Ok();
}

// Called when a credential is removed, so that its default project does not outlive it. Removing
// "legacy.host", which lacks the prefix, also erases the project stored under the default
// endpoint's key.
void ClearDefaultProject(Config& cfg, const std::string& key) {
  cfg.DefaultProjects.erase(key);
  // A legacy credential stands in for the default endpoint and profile,
  // whose default project lives under the current key.
  if (!key.starts_with(kAuthKeyPrefix)) cfg.DefaultProjects.erase(AuthKey(build::kDefaultAPIURL, "default"));
}

// Holds the credential lock file open with an exclusive flock.
class FileLock {
 public:
  // Opens, checks and locks the file at path, creating it if needed. The lock lives on a file of
  // its own because saving renames a new file over config.json, and a flock stays with the old
  // inode. The type check uses the open descriptor, so it judges the very file that gets locked.
  static base::Result<FileLock> Take(const base::Context& ctx, const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the check below then refuses it.
    VELMOR_ASSIGN(base::UniqueFd fd, base::OpenNoFollow(path, O_RDWR | O_CREAT | O_NONBLOCK, 0600));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail("credential lock " + base::Quote(path) + " is not regular");
    if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
    if (auto got = publock::LockFile(ctx, fd.get(), /*shared=*/false); !got) {
      if (int err = got.error().Errno(); err != 0) return base::Fail(base::Error::Errno("flock", path, err));
      return base::Fail(got.error());
    }
    FileLock l;
    l.fd_ = std::move(fd);
    return l;
  }
  ~FileLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }
  FileLock(FileLock&&) noexcept = default;

 private:
  FileLock() = default;
  base::UniqueFd fd_;
};

}  // namespace

const base::Error& errCredentialConflict() {
  static const base::Error e = base::Error::Sentinel("credential compare-and-swap conflict");
  return e;
}

std::string GivenAPIURL(std::string_view apiURL, const base::Environment& env) {
  std::string v = base::TrimSpace(apiURL);
  if (v.empty()) v = base::TrimSpace(env.Get("VELMOR_API_URL"));
  if (v.empty()) v = build::kDefaultAPIURL;
  return v;
}

std::string ResolveAPIURL(std::string_view apiURL, const base::Environment& env) {
  std::string v = GivenAPIURL(apiURL, env);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string ResolveRegistryHost(const base::Environment& env) {
  std::string v = base::TrimSpace(env.Get("VELMOR_REGISTRY_HOST"));
  return v.empty() ? std::string(build::kDefaultRegistryHost) : v;
}

std::string canonicalService(std::string_view service) {
  std::string text(service);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) text = "/";
  auto u = base::ParseURL(text);
  if (!u) return "invalid:" + text;
  u->Scheme = LowerUnicode(u->Scheme);
  std::string host = LowerUnicode(u->Hostname());
  std::string port = u->Port();
  if ((port == "443" && u->Scheme == "https") || (port == "80" && u->Scheme == "http")) port.clear();
  // Hostname() gives an IPv6 address without its brackets; they must return before a port is
  // added, or "fe80::1" and the port would run together.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  u->Host = port.empty() ? host : host + ":" + port;
  return u->String();
}

std::string AuthKey(std::string_view service, std::string_view profile) {
  std::string svc = base::TrimSpace(service);
  if (svc.empty()) svc = build::kDefaultAPIURL;
  std::string canonical = canonicalService(svc);
  std::string prof = LowerUnicode(base::TrimSpace(profile));
  if (prof.empty()) prof = "default";
  return fmt::format("{}{}:{}:{}", kAuthKeyPrefix, canonical.size(), canonical, prof);
}

base::Result<ConfigStore> DefaultConfigStore(const base::Environment& env) {
  VELMOR_ASSIGN(std::string cfgDir, paths::ConfigDir(env));
  VELMOR_ASSIGN(std::string home, paths::HomeDir(env));
  ConfigStore s;
  s.Path = paths::Join({cfgDir, "config.json"});
  s.LegacyPath = paths::Join({home, ".quillon", "config.json"});
  s.RegistryHost = ResolveRegistryHost(env);
  return s;
}

// An absent file is an empty store, not an error. The legacy file is read only while the main one
// is missing. Since changes start from this result and save to Path, the first change carries the
// legacy entries over, and the legacy file plays no part after that.
base::Result<Config> ConfigStore::Load() const {
  VELMOR_TRY(RejectSymlink(Path));
  auto data = ReadCredentialFile(Path);
  if (!data) {
    if (!base::IsNotExist(data.error())) return base::Wrapped(data.error(), "read credentials");
    if (LegacyPath.empty()) return Config{};
    if (auto st = RejectSymlink(LegacyPath); !st) return base::Wrapped(st.error(), "read legacy credentials");
    data = ReadCredentialFile(LegacyPath);
    if (!data) {
      if (base::IsNotExist(data.error())) return Config{};
      return base::Wrapped(data.error(), "read credentials");
    }
  }
  return Decode(*data);
}

// The lock is declared before the load and released after the return expression has run, so it
// spans load, change and save, and two writers cannot overwrite each other's work. A failing load
// or change returns before saving, so a file that does not parse is not replaced, not even by
// Save.
base::Status ConfigStore::locked(const base::Context& ctx, const std::function<base::Status(Config&)>& change) const {
  // A change the caller gave up on makes nothing, not even the directory.
  if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
  const std::string dir = ParentDir(Path);
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_TRY(RejectSymlink(Path));
  // Comes after the link check, because chmod follows links and would alter the mode of the link's
  // target.
  VELMOR_TRY(Chmod(dir, 0700));
  const std::string lockPath = Path + ".lock";
  if (auto ls = base::Lstat(lockPath); ls) {
    if (S_ISLNK(ls->st_mode)) return base::Fail("refusing symlinked credential lock " + base::Quote(lockPath));
  } else if (!base::IsNotExist(ls.error())) {
    return base::Fail(ls.error());
  }
  VELMOR_ASSIGN(FileLock lock, FileLock::Take(ctx, lockPath));
  VELMOR_ASSIGN(Config cfg, Load());
  VELMOR_TRY(change(cfg));
  return saveUnlocked(std::move(cfg));
}

// The caller must hold the lock. The path is checked again because waiting for the lock and
// running the change take time, in which the directory may have been replaced.
base::Status ConfigStore::saveUnlocked(Config cfg) const {
  VELMOR_TRY(RejectSymlink(Path));
  const std::string dir = ParentDir(Path);
  VELMOR_TRY(base::MkdirAll(dir, 0700));
  VELMOR_TRY(Chmod(dir, 0700));
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = ".config-";
  opts.sync_file = true;
  opts.sync_dir = true;
  return base::WriteFileAtomic(Path, Encode(cfg), opts);
}

// Replaces the whole document, dropping entries that cfg lacks, including those other processes
// added meanwhile. Tokens are checked before the lock is taken, so one bad token leaves everything
// untouched.
base::Status ConfigStore::Save(const base::Context& ctx, const Config& cfg) const {
  for (const auto& [key, auth] : cfg.Auths) VELMOR_TRY(CheckStorableToken(auth));
  return locked(ctx, [&](Config& current) {
    current = cfg;
    return base::Ok();
  });
}

base::Status ConfigStore::SetAuth(const base::Context& ctx, const std::string& key,
                                  const ferrowick::Auth& auth) const {
  VELMOR_TRY(CheckStorableToken(auth));
  return locked(ctx, [&](Config& cfg) {
    cfg.Auths[key] = auth;
    return base::Ok();
  });
}

// The comparison runs under the lock, so no other change can slip in between check and write. With
// expectPresent false the key must be absent and expected is ignored; with it true all members
// must match, so a different Team alone is a conflict.
base::Status ConfigStore::SetAuthCAS(const base::Context& ctx, const std::string& key,
                                     const ferrowick::Auth& expected, bool expectPresent,
                                     const ferrowick::Auth& next) const {
  VELMOR_TRY(CheckStorableToken(next));
  return locked(ctx, [&](Config& cfg) -> base::Status {
    auto it = cfg.Auths.find(key);
    bool present = it != cfg.Auths.end();
    if (present != expectPresent || (present && !(it->second == expected))) return base::Fail(Conflict(key));
    cfg.Auths[key] = next;
    return base::Ok();
  });
}

base::Result<AuthLookup> ConfigStore::RemoveAuth(const base::Context& ctx, const std::string& key) const {
  AuthLookup removed;
  VELMOR_TRY(locked(ctx, [&](Config& cfg) {
    auto it = cfg.Auths.find(key);
    if (it != cfg.Auths.end()) {
      removed = {it->second, true};
      cfg.Auths.erase(it);
      ClearDefaultProject(cfg, key);
    }
    return base::Ok();
  }));
  return removed;
}

base::Status ConfigStore::RemoveAuthCAS(const base::Context& ctx, const std::string& key,
                                        const ferrowick::Auth& expected) const {
  return locked(ctx, [&](Config& cfg) -> base::Status {
    auto it = cfg.Auths.find(key);
    if (it == cfg.Auths.end() || !(it->second == expected)) return base::Fail(Conflict(key));
    cfg.Auths.erase(it);
    ClearDefaultProject(cfg, key);
    return base::Ok();
  });
}

// A missing token or one too close to expiry gives not found, while an unreadable expiry gives an
// error. The bound is strict: with 31 seconds left the credential is usable, with 30 it is not.
// The type is written ferrowick::Auth because inside the class plain Auth names the method.
base::Result<AuthLookup> ConfigStore::validateAuth(const ferrowick::Auth& auth) const {
  if (auth.Token.empty()) return AuthLookup{};
  if (auth.ExpiresAt.empty()) return AuthLookup{auth, true};
  auto expires = base::ParseRFC3339(auth.ExpiresAt);
  if (!expires) return base::Wrapped(expires.error(), "malformed credential expiration");
  auto now = Now ? Now() : std::chrono::system_clock::now();
  if (*expires > base::Time::FromSys(now).Add(std::chrono::seconds(30))) return AuthLookup{auth, true};
  return AuthLookup{};
}

base::Result<AuthLookup> ConfigStore::ExactAuthE(const std::string& key) const {
  VELMOR_ASSIGN(Config cfg, Load());
  auto it = cfg.Auths.find(key);
  if (it == cfg.Auths.end()) return AuthLookup{};
  return validateAuth(it->second);
}

base::Result<AuthLookup> ConfigStore::AuthE(const std::string& key) const {
  VELMOR_ASSIGN(Config cfg, Load());
  auto it = cfg.Auths.find(key);
  // An entry under the key itself settles the matter, even when it is unusable: the search below
  // is not tried.
  if (it != cfg.Auths.end()) return validateAuth(it->second);
  if (key != (RegistryHost.empty() ? std::string(build::kDefaultRegistryHost) : RegistryHost)) return AuthLookup{};
  const ferrowick::Auth* match = nullptr;
  for (const auto& [k, a] : cfg.Auths) {
    if (a.RegistryHost != key) continue;
    // Matches are counted before their expiry is looked at, so two logins are ambiguous even if
    // one has expired.
    if (match != nullptr) return base::Fail("ambiguous credentials for registry " + base::Quote(key));
    match = &a;
  }
  if (match == nullptr) return AuthLookup{};
  return validateAuth(*match);
}

AuthLookup ConfigStore::Auth(const std::string& key) const {
  auto r = AuthE(key);
  return r ? *r : AuthLookup{};
}

base::Result<AuthLookup> ConfigStore::StoredAuthE(const std::string& key) const {
  VELMOR_ASSIGN(Config cfg, Load());
  auto it = cfg.Auths.find(key);
  if (it == cfg.Auths.end()) return AuthLookup{};
  return AuthLookup{it->second, true};
}

base::Result<std::string> ConfigStore::DefaultProject(const std::string& key) const {
  VELMOR_ASSIGN(Config cfg, Load());
  auto it = cfg.DefaultProjects.find(key);
  // A project that was not set and one set to "" both come back as an empty string.
  return it == cfg.DefaultProjects.end() ? std::string() : it->second;
}

base::Status ConfigStore::SetDefaultProject(const base::Context& ctx, const std::string& key,
                                            const std::string& project) const {
  return locked(ctx, [&](Config& cfg) {
    cfg.DefaultProjects[key] = project;
    return base::Ok();
  });
}

}  // namespace velmor::ferrowick
