/*
 * Decides who manages the executable that was started, and what an upgrade should run or say. The
 * invoked path is resolved once, then tested against the device-managed paths, the Homebrew layout
 * and the Node installer's state, in that order, and the first match returns. Only when none
 * matches do the file name and location choose between direct, unrecognized and legacy. The Node
 * check is the one that reads files, so it can also fail the whole identification.
 */
#include "cmd/update/installation_kind.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/root.h"
#include "mdm/runtime_path.h"
#include "paths/paths.h"
#include "watch/agent_hook_state.h"

namespace velmor::cmd {
namespace installation_kind {

// The members of the Node installer's state.json that tell whether it
// installed this executable and how it upgrades it; others are ignored.
struct nodeNative {
  std::string path;
  // Compared as text with the computed digest, so the case of the hex digits matters.
  std::string sha256;
};

template <class V, base::RecordOf<nodeNative> R>
void JSONFields(V& v, R& o) {
  v("path", o.path);
  v("sha256", o.sha256);
}

struct nodeManagerState {
  nodeNative native;
  std::string runtime;
  // The value "go" selects an npx upgrade by release channel; other values run the script named by
  // runtime.
  std::string installer;
  std::string cliVersion;
};

template <class V, base::RecordOf<nodeManagerState> R>
void JSONFields(V& v, R& o) {
  v("native", o.native);
  v("runtime", o.runtime);
  v("installer", o.installer);
  v("cliVersion", o.cliVersion);
}

// 1048576 bytes; a larger state file is reported as invalid, not as a read error.
constexpr std::size_t kMaxStateBytes = 1 << 20;

const char* const kInvalidState = "invalid Node manager state";

// state.json of a manager home; nullopt when there is none.
base::Result<std::optional<nodeManagerState>> readState(const std::string& home) {
  auto data = base::ReadRegularFile(paths::Join({home, "state.json"}), kMaxStateBytes);
  if (!data) {
    // A missing file is a normal answer, which lets the caller try the next home. Other read
    // errors are returned and end the identification.
    if (base::IsNotExist(data.error())) return std::optional<nodeManagerState>();
    if (data.error().Is(base::ErrTooLarge())) return base::Fail(kInvalidState);
    return base::Fail(data.error());
  }
  auto doc = base::Parse(*data);
  if (!doc || !doc->is_object()) return base::Fail(kInvalidState);
  nodeManagerState st;
  // Keys must match in exact case.
  if (!base::Decode(*doc, st, {.fold_case = false})) return base::Fail(kInvalidState);
  return std::optional<nodeManagerState>(std::move(st));
}

// Hashes in 64 KiB pieces, so memory use does not grow with the executable. A read interrupted by
// a signal is repeated, and zero bytes marks the end of the file.
base::Result<std::string> fileSHA256(const std::string& path) {
  VELMOR_ASSIGN(base::UniqueFd fd, base::OpenRegularFile(path));
  base::Sha256Hasher hasher;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::Errno("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return base::HexEncode(hasher.Final());
}

// .../Cellar/velmor/<version>/bin/velmor
bool isHomebrewKeg(std::string_view resolved) {
  std::vector<std::string> parts = base::Split(resolved, "/");
  std::size_t n = parts.size();
  // The length test comes first because the indexes are unsigned and would wrap on a short path.
  // For /x/Cellar/velmor/1.4.0/bin/velmor there are 7 parts, the first empty, and parts[2] is
  // "Cellar".
  return n >= 5 && parts[n - 1] == "velmor" && parts[n - 2] == "bin" && !parts[n - 3].empty() &&
         parts[n - 4] == "velmor" && parts[n - 5] == "Cellar";
}

// The Node installer's home that installed resolved, filled into inst;
// false when neither home did.
base::Result<bool> identifyNode(const base::Environment& env, const std::string& resolved, cliInstallation& inst) {
  VELMOR_ASSIGN(std::string home, watch::managerHome(env, ""));
  // The development home is the manager home with "-dev" added, unless VELMOR_DEV_HOME names
  // another.
  std::string devHome = home + "-dev";
  const std::string devEnv = env.Get("VELMOR_DEV_HOME");
  if (!devEnv.empty()) {
    VELMOR_ASSIGN(devHome, paths::Absolute(devEnv));
  }
  for (const std::string& candidate : {home, devHome}) {
    VELMOR_ASSIGN(std::optional<nodeManagerState> st, readState(candidate));
    if (!st) continue;
    auto native = paths::ResolveLinks(st->native.path);
    // A state whose recorded path is gone or leads to another file says nothing about this
    // executable, so the search goes on.
    if (!native || *native != resolved) continue;
    // Hashed only after the path matches. A different digest is an error and not a fall-through,
    // so a changed file is not reported as a direct installation.
    VELMOR_ASSIGN(std::string digest, fileSHA256(resolved));
    if (digest != st->native.sha256) return base::Fail("Node-managed CLI differs from its recorded checksum");

    inst.manager = kManagerNode;
    inst.manager_home = candidate;
    if (st->installer == "go") {
      bool prerelease = false;
      // Tested before the version, so a development home is refused even when its version would
      // name a channel.
      if (candidate.ends_with("-dev") || (!devEnv.empty() && candidate == devHome)) {
        inst.refusal = "this is a development build; rebuild it yourself";
      } else if (isStrictSemver(st->cliVersion, &prerelease)) {
        inst.command = {"npx", prerelease ? "@brastwick/velmor@beta" : "@brastwick/velmor", "upgrade", "--home",
                        candidate};
      } else {
        inst.refusal = "cannot determine the npm release channel; run update with your original npm package tag";
      }
    } else {
      if (!st->runtime.starts_with("/")) {
        return base::Fail("Node manager executable is unavailable; run npx @brastwick/velmor update");
      }
      inst.command = {"node", st->runtime, "upgrade", "--home", candidate};
    }
    return true;
  }
  return false;
}

}  // namespace installation_kind

bool isStrictSemver(std::string_view v, bool* prerelease) {
  static const RE2 pattern(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)");
  // Only the fourth group is captured, the pre-release part without its hyphen: "beta.2" for
  // 1.4.0-beta.2, and empty when absent. On a failed match the caller's flag is left untouched.
  std::string pre;
  if (!RE2::FullMatch(v, pattern, static_cast<void*>(nullptr), static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                      &pre)) {
    return false;
  }
  if (prerelease != nullptr) *prerelease = !pre.empty();
  return true;
}

bool sameInstallationPath(const std::string& invoked, const std::string& resolved, const std::string& candidate) {
  if (paths::Clean(invoked) == candidate || resolved == candidate) return true;
  // A candidate that cannot be resolved counts as no match, not as an error.
  auto target = paths::ResolveLinks(candidate);
  return target && *target == resolved;
}

base::Result<cliInstallation> identifyCLIInstallation(const base::Environment& env, const std::string& invoked) {
  VELMOR_ASSIGN(std::string resolved, paths::ResolveLinks(invoked));
  cliInstallation inst{.manager = std::string(kManagerDirect), .executable = resolved};

  if (mdm::IsRuntimePath(resolved) || sameInstallationPath(invoked, resolved, "/usr/local/libexec/velmor-mdm/velmor")) {
    inst.manager = kManagerMDM;
    return inst;
  }
  if (installation_kind::isHomebrewKeg(resolved)) {
    inst.manager = kManagerHomebrew;
    inst.command = {"brew", "upgrade", "velmor"};
    return inst;
  }
  VELMOR_ASSIGN(bool node, installation_kind::identifyNode(env, resolved, inst));
  if (node) return inst;

  std::string_view name = resolved;
  name.remove_prefix(name.rfind('/') + 1);
  // Reaching the file through a link, or under a name such as velmor-2026, leaves its owner
  // unknown.
  if (paths::Clean(invoked) != resolved || name.starts_with("velmor-")) inst.manager = kManagerUnrecognized;
  // Comes after the line above so that it wins: a legacy release started through a link is still
  // legacy.
  if (resolved.find("/.local/share/velmor/versions/") != std::string::npos) inst.manager = kManagerLegacy;
  return inst;
}

}  // namespace velmor::cmd
