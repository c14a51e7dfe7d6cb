/*
 * Finds registry credentials for a host. A lookup enters through CredentialsForContext or a
 * store's own methods; the chain passes it to its stores one by one, and the Docker store reads
 * config.json afresh each time. That store tries the entries written in the file under every key
 * for the host, and turns to helper programs just when none of them answers. Read, decode and
 * helper failures all become "not found", so the search simply moves on. File access and helper
 * runs go through replaceable functions that SystemDockerCredentialStore fills in.
 */
#include "oci/credentials.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "blobsource/blobsource.h"
#include "oci/limits.h"
#include "ocigrammar/ocigrammar.h"

namespace velmor::oci {

namespace {

struct DockerAuthEntry {
  std::string auth;
  std::string username;
  std::string password;
};

base::Status DecodeJSON(base::ObjectReader& r, DockerAuthEntry& e) {
  r.Field("auth", e.auth);
  r.Field("username", e.username);
  r.Field("password", e.password);
  return r.Finish();
}

struct DockerConfigFile {
  std::map<std::string, DockerAuthEntry> auths;
  std::map<std::string, std::string> credHelpers;
  std::string credsStore;
};

base::Status DecodeJSON(base::ObjectReader& r, DockerConfigFile& c) {
  r.Field("auths", c.auths);
  r.Field("credHelpers", c.credHelpers);
  r.Field("credsStore", c.credsStore);
  return r.Finish();
}

struct HelperAnswer {
  std::string Username;
  std::string Secret;
};

base::Status DecodeJSON(base::ObjectReader& r, HelperAnswer& a) {
  r.Field("Username", a.Username);
  r.Field("Secret", a.Secret);
  return r.Finish();
}

}  // namespace

std::vector<std::string> DockerAuthKeys(std::string_view host) {
  std::vector<std::string> keys = {std::string(host), "https://" + std::string(host), "http://" + std::string(host)};
  if (host == ocigrammar::kDockerHost || host == ocigrammar::kDockerLegacyHost) {
    keys.emplace_back(ocigrammar::kDockerIndexURL);
  }
  return keys;
}

// Inspects the path, opens it, then compares the open file with the inspected one before reading.
// HomeDir isn't checked here; CredentialsContext rejects a blank one first.
base::Result<std::string> DockerCredentialStore::ReadConfig() const {
  if (!Lstat || !Open) return base::Fail("Docker config filesystem adapter is unavailable");
  const std::string path = HomeDir + "/.docker/config.json";
  VELMOR_ASSIGN(struct stat inspected, Lstat(path));
  if (!S_ISREG(inspected.st_mode)) return base::Fail("Docker config is not a regular non-symlink file");
  VELMOR_ASSIGN(base::UniqueFd fd, Open(path));
  // The checks sit in a lambda so that a failure inside it still reaches the explicit Close below.
  auto read = [&]() -> base::Result<std::string> {
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::Error::Errno("stat", path, errno));
    // Device and inode together identify a file, so a path replaced between Lstat and Open shows
    // up as a mismatch here.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != inspected.st_dev || opened.st_ino != inspected.st_ino) {
      return base::Fail("Docker config changed while opening");
    }
    return ReadLimitedFd(fd.get(), kMaxDockerConfigBytes, "Docker config");
  };
  auto data = read();
  base::Status closed = fd.Close();
  // A failed close discards data that was read successfully; if the read failed too, both errors
  // are joined.
  if (!closed) {
    return base::Fail(blobsource::JoinErrors(data ? base::Error() : data.error(), closed.error()));
  }
  return data;
}

// Runs without a caller's deadline; helpers are still bounded by their own timeout.
std::optional<Credentials> DockerCredentialStore::Credentials(std::string_view host) const {
  return CredentialsContext(base::Context::Background(), host);
}

std::optional<Credentials> DockerCredentialStore::CredentialsContext(const base::Context& ctx,
                                                                     std::string_view host) const {
  if (base::TrimSpace(HomeDir).empty()) return std::nullopt;
  auto data = ReadConfig();
  if (!data) return std::nullopt;
  DockerConfigFile config;
  if (!base::Unmarshal(*data, config)) return std::nullopt;
  const std::vector<std::string> keys = DockerAuthKeys(host);
  for (const auto& key : keys) {
    auto it = config.auths.find(key);
    if (it == config.auths.end()) continue;
    const DockerAuthEntry& e = it->second;
    // One non-empty field is enough: a username with an empty password is returned as it is, and
    // auth is then ignored.
    if (!e.username.empty() || !e.password.empty()) return oci::Credentials{e.username, e.password, ""};
    if (e.auth.empty()) continue;
    auto decoded = base::Base64Decode(e.auth, base::Base64Variant::kStd);
    if (!decoded) continue;
    // Splits at the first colon, so "carol:pa:ss" gives user "carol" and password "pa:ss".
    // Undecodable or colon-less values move on to the next key.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) continue;
    return oci::Credentials{decoded->substr(0, colon), decoded->substr(colon + 1), ""};
  }
  for (const auto& key : keys) {
    std::string helper;
    if (auto it = config.credHelpers.find(key); it != config.credHelpers.end()) helper = it->second;
    if (helper.empty()) helper = config.credsStore;
    if (helper.empty()) continue;
    // An unsuccessful helper leads to the next key, each run with a fresh timeout, so three keys
    // can take up to 15 seconds unless ctx ends sooner.
    if (auto found = CredentialsFromHelper(ctx, RunHelper, helper, key)) return found;
  }
  return std::nullopt;
}

std::optional<Credentials> CredentialsFromHelper(const base::Context& ctx, const RunHelperFunc& run,
                                                 std::string_view helper, std::string_view serverKey,
                                                 std::chrono::milliseconds timeout) {
  // The name is joined to "docker-credential-", so a separator would turn the result into a path,
  // as in "docker-credential-../rec".
  if (helper.empty() || helper.find_first_of("/\\") != std::string_view::npos || base::TrimSpace(helper) != helper ||
      !run) {
    return std::nullopt;
  }
  auto [runCtx, cancel] = base::Context::WithTimeout(ctx, timeout);
  // The function returns from several places; the destructor calls cancel on each of them. The
  // reference stays valid because cancel is declared before release.
  struct CancelOnExit {
    base::Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } release{cancel};
  auto out = run(runCtx, "docker-credential-" + std::string(helper), std::string(serverKey) + "\n");
  // The size is checked again because run is supplied by the caller and may not limit its output.
  // Exactly 1 MiB still passes.
  if (!out || out->size() > kMaxHelperOutputBytes) return std::nullopt;
  HelperAnswer answer;
  if (!base::Unmarshal(*out, answer) || answer.Secret.empty()) return std::nullopt;
  // Docker helpers use the username "<token>" to mark the secret as a token, so it goes into Token
  // and the Basic fields stay empty.
  if (answer.Username == "<token>") return Credentials{"", "", answer.Secret};
  return Credentials{answer.Username, answer.Secret, ""};
}

// The closure owns env, so the runner can outlive the caller's vector. The same env serves both to
// find the program and to run it.
RunHelperFunc NewCredentialHelperRunner(std::vector<std::string> env) {
  return [env = std::move(env)](const base::Context& ctx, const std::string& program,
                                const std::string& input) -> base::Result<std::string> {
    // LookPath skips empty and relative PATH entries, so the working
    // directory can never supply a helper.
    auto path = base::LookPath(program, env);
    if (!path) return base::Fail(path.error());
    base::Command cmd{.argv = {*path, "get"},
                      .env = env,
                      .stdin_data = input,
                      .stdout_limit = kMaxHelperOutputBytes,
                      .overflow = base::OutputOverflow::kFail,
                      .discard_stderr = true};
    auto result = base::Run(ctx, cmd);
    if (!result) {
      // The run's error carries the output (the secret) as payload; only
      // its text goes on.
      return base::Failf("credential helper {}: {}", program, result.error().message());
    }
    return std::move(result->stdout_data);
  };
}

DockerCredentialStore SystemDockerCredentialStore(std::string homeDir, std::vector<std::string> env) {
  DockerCredentialStore s;
  s.HomeDir = std::move(homeDir);
  s.Lstat = [](const std::string& p) { return base::Lstat(p); };
  s.Open = [](const std::string& p) { return OpenRegularNoFollow(p); };
  s.RunHelper = NewCredentialHelperRunner(std::move(env));
  return s;
}

// The cast goes sideways between two unrelated base classes, which works because both are
// polymorphic. A store without the context interface gets the plain call, which ctx can't
// interrupt. The pointer is borrowed.
std::optional<Credentials> CredentialsForContext(const base::Context& ctx, const CredentialStore* store,
                                                 std::string_view host) {
  if (ctx.Done() || store == nullptr) return std::nullopt;
  if (const auto* withContext = dynamic_cast<const ContextCredentialStore*>(store)) {
    return withContext->CredentialsContext(ctx, host);
  }
  return store->Credentials(host);
}

std::optional<Credentials> ChainCredentialStore::Credentials(std::string_view host) const {
  return CredentialsContext(base::Context::Background(), host);
}

std::optional<Credentials> ChainCredentialStore::CredentialsContext(const base::Context& ctx,
                                                                    std::string_view host) const {
  for (const auto& store : Stores) {
    // Checked before each store, so a context that ends during one lookup keeps the later stores
    // from being asked.
    if (ctx.Done()) return std::nullopt;
    if (!store) continue;
    if (auto found = CredentialsForContext(ctx, store.get(), host)) return found;
  }
  return std::nullopt;
}

}  // namespace velmor::oci
