// Registry credentials: the stores the registry client asks before each
// request, Docker's client configuration and credential helpers, and the
// chain that asks several stores in turn. A lookup only ever answers found
// or not found; a store's failures never reach the caller.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::oci {

// A non-empty Token is a bearer token for a trusted token endpoint;
// otherwise Username and Password are Basic credentials.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string Token;
  bool operator==(const Credentials&) const = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<oci::Credentials> Credentials(std::string_view host) const = 0;
};

// A store that can be stopped with the request that asks it.
class ContextCredentialStore {
 public:
  virtual ~ContextCredentialStore() = default;
  virtual std::optional<oci::Credentials> CredentialsContext(const base::Context& ctx, std::string_view host) const = 0;
};

using CredentialStorePtr = std::shared_ptr<const CredentialStore>;

// Runs one credential helper program with input on its standard input and
// gives its standard output.
using RunHelperFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& program,
                                                              const std::string& input)>;

inline constexpr std::size_t kMaxDockerConfigBytes = 1 << 20;
inline constexpr std::size_t kMaxHelperOutputBytes = 1 << 20;
inline constexpr std::chrono::seconds kHelperTimeout{5};

// Docker's config.json under HomeDir/.docker and its credential helpers.
// An empty HomeDir finds nothing.
class DockerCredentialStore final : public CredentialStore, public ContextCredentialStore {
 public:
  std::string HomeDir;
  // Metadata without following a final link.
  std::function<base::Result<struct stat>(const std::string&)> Lstat;
  std::function<base::Result<base::UniqueFd>(const std::string&)> Open;
  RunHelperFunc RunHelper;

  std::optional<oci::Credentials> Credentials(std::string_view host) const override;
  std::optional<oci::Credentials> CredentialsContext(const base::Context& ctx, std::string_view host) const override;

  // The safe read of config.json: never through a link, never anything but
  // the regular file that was inspected, at most 1 MiB.
  base::Result<std::string> ReadConfig() const;
};

// The store over the user's real configuration: lstat(2), the no-follow
// opener and the helper runner over env.
DockerCredentialStore SystemDockerCredentialStore(std::string homeDir, std::vector<std::string> env);

// Runs "docker-credential-<name> get" found through the PATH of env
// (relative and empty entries skipped) with env as its whole environment,
// standard error discarded and at most 1 MiB of standard output kept. The
// input is written as given. Errors never carry the output.
RunHelperFunc NewCredentialHelperRunner(std::vector<std::string> env);

// Asks one helper for serverKey (sent followed by one line feed), bounded
// by kHelperTimeout. Names with "/" or "\" or surrounding white space are
// never run.
std::optional<Credentials> CredentialsFromHelper(const base::Context& ctx, const RunHelperFunc& run,
                                                 std::string_view helper, std::string_view serverKey,
                                                 std::chrono::milliseconds timeout = kHelperTimeout);

// The server keys tried for a host, in order.
std::vector<std::string> DockerAuthKeys(std::string_view host);

// Asks the stores in order; the first that finds credentials wins. Absent
// entries are skipped; a finished context ends the search.
class ChainCredentialStore final : public CredentialStore, public ContextCredentialStore {
 public:
  std::vector<CredentialStorePtr> Stores;

  std::optional<oci::Credentials> Credentials(std::string_view host) const override;
  std::optional<oci::Credentials> CredentialsContext(const base::Context& ctx, std::string_view host) const override;
};

// Asks one store, through CredentialsContext when it offers it; nothing
// when the context is finished.
std::optional<Credentials> CredentialsForContext(const base::Context& ctx, const CredentialStore* store,
                                                 std::string_view host);

}  // namespace velmor::oci
