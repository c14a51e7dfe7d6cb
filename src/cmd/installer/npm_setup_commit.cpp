#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "cmd/installer/npm_setup_run.h"
#include "installer/npm_file.h"
#include "paths/paths.h"

namespace velmor::cmd {
namespace npm_setup_commit {
namespace {

// A native executable is tens of MiB; the bound only stops a runaway read.
constexpr std::size_t kMaxNativeBytes = std::size_t{1} << 30;

base::Result<std::string> readExecutable(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  return base::ReadAll(fd.get(), kMaxNativeBytes);
}

// Hashed as it streams: an update finds its release in place and only
// compares digests, and holding two executables of tens of MiB in memory
// cost more than the skills installer's whole run. The bytes are kept in
// whole when given; an ended ctx stops the reading.
base::Result<std::string> hashStream(const base::Context& ctx, int fd, const std::string& path, std::string* whole) {
  base::Sha256Hasher hasher;
  std::string buf(std::size_t{1} << 20, '\0');
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::Errno("read", path, errno));
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hasher.Update(chunk);
    if (whole != nullptr) {
      if (whole->size() + chunk.size() > kMaxNativeBytes) return base::Fail(base::ErrTooLarge());
      whole->append(chunk);
    }
  }
  return base::HexEncode(hasher.Final());
}

base::Result<std::string> hashFile(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  return hashStream(base::Context::Background(), fd.get(), path, nullptr);
}

npmFileIdentity identityOf(const struct stat& st) {
  return {.device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .modifiedSec = static_cast<int64_t>(st.st_mtim.tv_sec),
          .modifiedNsec = static_cast<int64_t>(st.st_mtim.tv_nsec),
          .changedSec = static_cast<int64_t>(st.st_ctim.tv_sec),
          .changedNsec = static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Reads path for activation ahead of time, hashing it as it streams and
// keeping its bytes when whole. The file system stamps a change with its
// coarse clock: a file last changed before the reading began cannot
// change again without a later change time, so its identity after the
// reading vouches for what was read. One changed since the reading began
// vouches for nothing and is not kept.
std::optional<npmBinaryReadAhead::file> readFileAhead(const base::Context& ctx, const std::string& path, bool whole) {
  struct timespec began {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &began) != 0) return std::nullopt;
  struct stat st {};
  auto fd = base::OpenRegularFile(path, &st);
  if (!fd) return std::nullopt;
  npmBinaryReadAhead::file got{.path = path};
  if (whole) {
    got.bytes.emplace();
    got.bytes->reserve(std::min(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kMaxNativeBytes));
  }
  auto digest = hashStream(ctx, fd->get(), path, whole ? &*got.bytes : nullptr);
  if (!digest) return std::nullopt;
  if (::fstat(fd->get(), &st) != 0 || !earlier(st.st_ctim, began)) return std::nullopt;
  got.digest = std::move(*digest);
  got.identity = identityOf(st);
  return got;
}

// What was read ahead of path, while the file at path is still the one
// that was read.
npmBinaryReadAhead::file* unchangedAhead(npmBinaryReadAhead* ahead, const std::string& path) {
  if (ahead == nullptr) return nullptr;
  for (npmBinaryReadAhead::file& f : ahead->files) {
    if (f.path != path) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || identityOf(st) != f.identity) return nullptr;
    return &f;
  }
  return nullptr;
}

bool validVersionName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:\r\n") == std::string::npos;
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file activation installs the release as: velmor-<version> beside
// the stable path; empty for a version name that is refused.
std::string targetOf(const npmSetupOptions& o) {
  const std::string name = o.source == "local" ? "dev" : o.version;
  if (!validVersionName(name)) return {};
  return paths::Join({dirOf(o.executable), "velmor-" + name});
}

std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

base::Result<std::string> randomBase32(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(n));
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % kAlphabet.size()]);
  return out;
}

// The link is made under a temporary name and renamed over the stable
// path, so the command users run is never missing.
base::Status pointAt(const std::string& executable, const std::string& target) {
  VELMOR_ASSIGN(std::string suffix, randomBase32(26));
  const std::string temp = paths::Join({dirOf(executable), ".velmor-" + suffix});
  const std::string content = baseOf(target);
  int rc;
  do {
    rc = ::symlink(content.c_str(), temp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Error::Errno("symlink", temp, errno));
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    base::Error err = base::Error::Errno("rename", executable, errno);
    (void)::unlink(temp.c_str());  // best effort: the error above is what counts
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

base::Result<std::string> newAnonymousToken() {
  VELMOR_ASSIGN(std::string raw, base::RandomBytes(32));
  return std::string(build::kAnonymousTokenPrefix) + base::Base64Encode(raw, base::Base64Variant::kRawURL);
}

void appendMissing(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const std::string& s : from) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
  }
}

base::Time nowUTC() { return base::Time::FromSys(std::chrono::system_clock::now()).UTC(); }

}  // namespace
}  // namespace npm_setup_commit

npmBinaryReadAhead readNPMBinaryAhead(const base::Context& ctx, const std::string& running, const npmSetupOptions& o) {
  using namespace npm_setup_commit;
  const std::string target = targetOf(o);
  // A published release already in place is only hashed; otherwise the
  // running executable is copied, and read whole.
  struct stat st {};
  const bool installed = o.source != "local" && !target.empty() && ::lstat(target.c_str(), &st) == 0 &&
                         S_ISREG(st.st_mode);
  std::optional<npmBinaryReadAhead::file> self;
  std::optional<npmBinaryReadAhead::file> release;
  base::Concurrently({[&] { self = readFileAhead(ctx, running, !installed); },
                      [&] {
                        if (installed && target != running) release = readFileAhead(ctx, target, false);
                      }});
  npmBinaryReadAhead ahead;
  for (auto* f : {&self, &release}) {
    if (*f) ahead.files.push_back(std::move(**f));
  }
  return ahead;
}

base::Result<std::string> activateNPMBinary(const std::string& running, const npmSetupOptions& o,
                                            npmBinaryReadAhead* ahead) {
  using namespace npm_setup_commit;
  npmBinaryReadAhead::file* self = unchangedAhead(ahead, running);
  std::string runningDigest;
  if (self != nullptr) {
    runningDigest = self->digest;
  } else {
    VELMOR_ASSIGN(runningDigest, hashFile(running));
  }
  if (runningDigest != o.digest) return base::Fail("verified native CLI checksum changed");
  const bool local = o.source == "local";
  const std::string target = targetOf(o);
  if (target.empty()) return base::Fail("invalid native CLI version");

  struct stat st {};
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::Fail(base::Error::Errno("lstat", target, errno));
  if (exists && !S_ISREG(st.st_mode)) return base::Fail("native CLI destination is not a regular file");
  if (exists && !local) {
    // A published version is immutable: the file already there must be
    // the very release the launcher verified.
    std::string installed;
    if (npmBinaryReadAhead::file* release = unchangedAhead(ahead, target)) {
      installed = release->digest;
    } else {
      VELMOR_ASSIGN(installed, hashFile(target));
    }
    if (installed != o.digest) return base::Failf("installed version differs at {}", target);
  } else if (self != nullptr && self->bytes) {
    // Read whole ahead and hashed as read: these very bytes are verified.
    VELMOR_TRY(installer::writeNPMFile(target, *self->bytes, 0755));
  } else {
    VELMOR_ASSIGN(std::string bytes, readExecutable(running));
    // What is copied is checked again: the file may have been replaced
    // since it was hashed.
    if (base::Sha256Hex(bytes) != o.digest) return base::Fail("verified native CLI checksum changed");
    VELMOR_TRY(installer::writeNPMFile(target, bytes, 0755));
  }
  if (target == o.executable) return target;
  VELMOR_TRY(pointAt(o.executable, target));
  return target;
}

base::Status commitNPMSetup(installer::npmSetupState& state, const std::vector<std::string>& agents,
                            const std::string& apiURL, const std::string& configDir, bool uploads,
                            const npmCommitContext& run) {
  using namespace npm_setup_commit;
  const npmSetupOptions& o = *run.options;
  // Every value the commit extends is decoded first, so a bad one fails
  // before anything is written.
  base::JSON grants = base::JSON::array();
  VELMOR_TRY(state.get("grants", grants));
  if (!grants.is_array()) return base::Fail("json: cannot unmarshal grants into a list");
  std::vector<std::string> savedAgents;
  VELMOR_TRY(state.get("agents", savedAgents));
  std::vector<std::string> skillPaths;
  VELMOR_TRY(state.get("skillPaths", skillPaths));
  std::map<std::string, std::string> binaries;
  VELMOR_TRY(state.get("binaries", binaries));
  std::map<std::string, std::string> identities;
  VELMOR_TRY(state.get("identities", identities));
  std::map<std::string, std::string> credentialDirs;
  VELMOR_TRY(state.get("credentialDirs", credentialDirs));

  bool added = false;
  if (uploads && !run.globalGrant) {
    base::JSON kept = base::JSON::array();
    for (const base::JSON& g : grants) {
      const bool forThisAPI = g.is_object() && g.contains("api") && g["api"].is_string() && g["api"] == apiURL;
      if (!forThisAPI) kept.push_back(g);
    }
    const int64_t ns = nowUTC().UnixNanos();
    base::JSON grant = base::JSON::object();
    grant["scope"] = "global";
    grant["api"] = apiURL;
    grant["approvedAt"] = base::FormatRFC3339Nano(base::Time::UnixNano(ns - ns % 1'000'000).UTC());
    kept.push_back(std::move(grant));
    state.setRaw("grants", base::Write(kept));
    added = true;
  }
  if (uploads || run.globalGrant) {
    if (identities[apiURL].empty()) {
      VELMOR_ASSIGN(identities[apiURL], newAnonymousToken());
      state.set("identities", identities);
    }
    if (!configDir.empty() && o.mode != "update" && (added || credentialDirs[apiURL].empty())) {
      VELMOR_ASSIGN(credentialDirs[apiURL], paths::Absolute(configDir));
      state.set("credentialDirs", credentialDirs);
    }
  }
  if (o.mode != "update") state.set("api", apiURL);
  state.set("installer", std::string("go"));
  state.set("cliVersion", o.packageVersion);
  appendMissing(savedAgents, agents);
  state.set("agents", savedAgents);
  if (run.skillInstalled) {
    state.set("skillInstalledAt", base::FormatRFC3339Nano(nowUTC()));
    appendMissing(skillPaths, run.skillDirs);
    state.set("skillPaths", skillPaths);
  }

  VELMOR_ASSIGN(std::string activated, activateNPMBinary(run.running, o, run.ahead));
  base::JSON native = base::JSON::object();
  native["path"] = activated;
  native["sha256"] = o.digest;
  native["source"] = o.source;
  native["version"] = o.version;
  native["watch"] = true;
  state.setRaw("native", base::Write(native));
  state.set("executable", o.executable);
  binaries[activated] = o.digest;
  state.set("binaries", binaries);

  // The state goes first and the uninstall marker after it: while the
  // marker stands, readers treat the installation as unapproved, so a
  // failed write never leaves an installation that is being removed
  // approved for uploads.
  VELMOR_TRY(installer::writeNPMSetupState(o.home, state));
  const std::string marker = paths::Join({o.home, "uninstalling.json"});
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Error::Errno("remove", marker, errno));
  }
  if (run.installHooks) {
    if (auto st = run.installHooks(state); !st) {
      return base::Wrapped(st.error(), "installer state saved; agent hooks not installed");
    }
  }
  return base::Ok();
}

}  // namespace velmor::cmd
