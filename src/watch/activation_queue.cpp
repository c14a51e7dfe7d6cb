/*
 * Builds and stores one activation record per repository, agent, stage and installation attempt.
 * QueueLifecycle is the entry point: it finds the repository's identity, derives the file and lock
 * names from it, and under that lock either keeps the stored record or fills in a new one. The
 * other functions supply the parts of that record and its names. The names are digests, so
 * separate processes given the same inputs meet at the same file and lock.
 */
#include "watch/activation_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "git/root.h"
#include "git/run.h"
#include "paths/paths.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"
#include "watch/activation_queue_json.h"
#include "watch/store.h"
#include "watch/store_json.h"
#include "watch/watch_paths.h"

namespace velmor::watch {
namespace activation_queue {
namespace {

// A skill file is a page of text; a larger one is not ours.
constexpr std::size_t kSkillBytes = 64 * 1024;

bool hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace
}  // namespace activation_queue

std::string_view buildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string lifecycleFile(std::string_view root, std::string_view identity, std::string_view attempt,
                          std::string_view agent, std::string_view stage) {
  std::string key(identity);
  // An empty attempt is left out together with its NUL, so the key is then identity, agent and
  // stage alone. The separators keep agent "ab" with stage "c" apart from "a" with "bc"; push_back
  // is needed because appending the literal "\0" as a C string would add nothing.
  if (!attempt.empty()) {
    key.push_back('\0');
    key.append(attempt);
  }
  key.push_back('\0');
  key.append(agent);
  key.push_back('\0');
  key.append(stage);
  return paths::Join({std::string(root), "activations", sourcesnapshot::Digest(key) + ".json"});
}

std::string activationLock(std::string_view identity, std::string_view agent, std::string_view stage) {
  return "activation-" + sourcesnapshot::Digest(std::string(identity) + std::string(agent) + std::string(stage));
}

std::string skillRevision(std::string_view checkout, std::string_view agent) {
  std::string dir = agent == "claude" ? ".claude/skills/velmor-review" : ".agents/skills/velmor-review";
  auto data = base::ReadRegularFile(paths::Join({std::string(checkout), dir, "SKILL.md"}), activation_queue::kSkillBytes);
  if (!data) return "";
  std::string_view rest = *data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline gives npos: the line is then all that remains, and emptying
    // rest ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    constexpr std::string_view kPrefix = "revision: ";
    // The hash must fill the rest of the line; one trailing space makes 41 characters, and the
    // scan goes on to the next line.
    if (line.starts_with(kPrefix) && activation_queue::hex40(line.substr(kPrefix.size()))) {
      return std::string(line.substr(kPrefix.size()));
    }
  }
  return "";
}

std::string activationClient(std::string_view agent, const base::Environment& env) {
  if (agent == "claude") return "claude-code";
  auto origin = env.Lookup("CODEX_INTERNAL_ORIGINATOR_OVERRIDE");
  return origin && *origin == "Codex Desktop" ? "codex-desktop" : "codex-terminal";
}

std::string activationRepository(const base::Context& ctx, const base::Environment& env, std::string_view checkout,
                                 std::string_view identity, std::string_view installationID) {
  git::Call call = git::filesystemGit(checkout, {"config", "--get", "remote.origin.url"});
  call.output_limit = 64 * 1024;
  call.discard_stderr = true;
  // A failed git run, such as one with no origin set, and a URL that yields no identifier both
  // fall through to the local name.
  if (auto out = git::Run(ctx, env, call)) {
    if (std::string id = sourcesnapshot::RepositoryIdentifier(base::TrimSpace(out->stdout_data)); !id.empty()) {
      return id;
    }
  }
  return "local/" + sourcesnapshot::Digest(Key({installationID, identity}));
}

void QueueLifecycle(const base::Context& ctx, const base::Environment& env, const std::string& state,
                    const std::string& checkout, std::string_view agent, std::string_view stage,
                    std::string_view reviewID, const Config& cfg, const base::Time& now) {
  if (!cfg.ActivationReporting || cfg.InstallationID.empty()) return;
  auto identity = git::RepositoryIdentity(ctx, env, checkout);
  if (!identity) return;
  const std::string root = sharedWatchRoot(state);
  const std::string file = lifecycleFile(root, *identity, cfg.InstallationAttemptID, agent, stage);
  (void)Locked(root, activationLock(*identity, agent, stage), [&]() -> base::Status {
    // The lock spans the read and the write, so two processes queueing the same event cannot both
    // find no file and both write.
    activationRecord old;
    if (base::Status read = Read(file, old); read) {
      // The file name holds the attempt but not the installation id, so a record of another
      // installation can turn up here; it is replaced.
      if (old.Event.InstallationID == cfg.InstallationID && old.Event.AttemptID == cfg.InstallationAttemptID) {
        return base::Ok();
      }
    } else if (!base::IsNotExist(read.error())) {
      // Only a missing file counts as nothing queued. On another read error the file is left as it
      // is rather than overwritten.
      return read;
    }
    activationRecord rec;
    rec.AccountKey = cfg.AccountKey;
    ferrowick::ActivationEvent& e = rec.Event;
    e.Stage = std::string(stage);
    e.ReviewID = std::string(reviewID);
    e.AttemptID = cfg.InstallationAttemptID;
    e.InstallationID = cfg.InstallationID;
    e.Repository = activationRepository(ctx, env, checkout, *identity, cfg.InstallationID);
    e.Agent = std::string(agent);
    e.Client = activationClient(agent, env);
    e.OS = std::string(buildOS());
    e.Architecture = std::string(buildArchitecture());
    e.CLIVersion = cfg.RuntimeVersion;
    e.SkillRevision = skillRevision(checkout, agent);
    // Going through whole seconds drops the fraction: 1800000000.7 becomes 2027-01-15T08:00:00Z.
    e.OccurredAt = base::FormatRFC3339(base::Time::Unix(now.UnixSeconds()).UTC());
    return Write(file, rec);
  });
}

}  // namespace velmor::watch
