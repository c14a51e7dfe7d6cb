// The command layer's dependency holder and the interfaces through which
// commands reach the platform, the credential store and the service. The
// root command's pre-run fills one App per command tree; commands take a
// copy of its Dependencies inside their run step.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "ferrowick/config_store.h"

// The service and its login records travel through these interfaces by
// pointer or reference only; code that calls them includes
// ferrowick/service.h and ferrowick/accounts.h, the rest never reads the
// client's JSON headers.
namespace velmor::ferrowick {
class Service;
struct TokenResponse;
}  // namespace velmor::ferrowick

namespace velmor::application {

using TimePoint = std::chrono::system_clock::time_point;

// A one-shot timer. Wait stands in for receiving from the timer's channel:
// it returns when the timer fires, or with the context's error when the
// context ends first. A stopped timer never fires.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual base::Result<TimePoint> Wait(const base::Context& ctx) = 0;
  // True when the call stopped a timer that had not yet fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Null when the clock cannot make timers.
  virtual std::shared_ptr<Timer> NewTimer(std::chrono::nanoseconds d) = 0;
  virtual TimePoint Now() = 0;
};

// The clock's reading as a wall time.
base::Time WallNow(Clock& clock);
// Waits d on one of the clock's timers; ends early with ctx's error.
base::Status SleepOn(const base::Context& ctx, Clock& clock, std::chrono::nanoseconds d);

// The credential operations commands use; implemented over ConfigStore.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual base::Result<ferrowick::AuthLookup> ExactAuthE(const std::string& key) = 0;
  // The changes wait for the store's lock only as long as ctx lives.
  virtual base::Status RemoveAuthCAS(const base::Context& ctx, const std::string& key,
                                     const ferrowick::Auth& expected) = 0;
  virtual base::Status SetAuth(const base::Context& ctx, const std::string& key, const ferrowick::Auth& auth) = 0;
  virtual base::Status SetAuthCAS(const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                                  bool expectPresent, const ferrowick::Auth& next) = 0;
  virtual base::Result<ferrowick::AuthLookup> StoredAuthE(const std::string& key) = 0;
};

// The profile operations of a credential store, found on an AuthStore by
// dynamic_cast; stores without them cannot remove or rename profiles.
class ProfileCredentials {
 public:
  virtual ~ProfileCredentials() = default;
  virtual base::Result<bool> ProfileExists(const std::string& profile, const std::string& legacyKey) = 0;
  virtual base::Status RemoveProfile(const base::Context& ctx, const std::string& profile,
                                     const std::string& legacyKey) = 0;
  virtual base::Status RenameProfile(const base::Context& ctx, const std::string& oldProfile,
                                     const std::string& newProfile, const std::string& legacyKey) = 0;
};

// The default-project operations of a credential store, found on an
// AuthStore by dynamic_cast. Keys are the login keys (AuthKey).
class defaultProjectStore {
 public:
  virtual ~defaultProjectStore() = default;
  virtual base::Result<std::string> DefaultProject(const std::string& key) = 0;
  virtual base::Status SetDefaultProject(const base::Context& ctx, const std::string& key,
                                         const std::string& project) = 0;
};

// The service of each API URL a command talks to.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  virtual std::shared_ptr<ferrowick::Service> New(const std::string& apiURL) = 0;
};

// What a browser login needs of its caller.
struct BrowserAuthRequest {
  std::shared_ptr<ferrowick::Service> Service;
  std::string Name;
  std::string Team;
  bool CI = false;
  // Where the prompts go.
  std::ostream* Output = nullptr;
};

class BrowserAuth {
 public:
  virtual ~BrowserAuth() = default;
  virtual base::Result<ferrowick::TokenResponse> Login(const base::Context& ctx, const BrowserAuthRequest& req) = 0;
};

class TTY {
 public:
  virtual ~TTY() = default;
  // Prompts on output and reads one line from input without echo. inFd is
  // the descriptor behind input, -1 when it is not a file.
  virtual base::Result<std::string> ReadSecret(const base::Context& ctx, std::istream& input, int inFd,
                                               std::ostream& output) = 0;
};

// The publishing dependencies; their interfaces belong to the artifact,
// repository and packaging code and stay empty until that code wires them.
class Projects;
class References;
class Resolver;
class Repository;
class RegistryFactory;

struct Dependencies {
  std::shared_ptr<application::Clock> Clock;
  std::shared_ptr<AuthStore> Auth;
  std::shared_ptr<ServiceFactory> Services;
  std::shared_ptr<application::BrowserAuth> BrowserAuth;
  std::shared_ptr<application::TTY> TTY;
  std::string RegistryHost;
  std::string RegistryNS;
  std::shared_ptr<application::Projects> Projects;
  std::shared_ptr<application::References> References;
  std::shared_ptr<application::Resolver> Resolver;
  std::shared_ptr<application::Repository> Repository;
  std::shared_ptr<RegistryFactory> Registries;
};

struct App {
  application::Dependencies Deps;

  application::Dependencies Dependencies() const { return Deps; }
};

// The AuthStore (with ProfileCredentials and defaultProjectStore) of a
// credential file.
class ConfigStoreAuth : public AuthStore, public ProfileCredentials, public defaultProjectStore {
 public:
  explicit ConfigStoreAuth(ferrowick::ConfigStore store) : store_(std::move(store)) {}

  base::Result<ferrowick::AuthLookup> ExactAuthE(const std::string& key) override;
  base::Status RemoveAuthCAS(const base::Context& ctx, const std::string& key,
                             const ferrowick::Auth& expected) override;
  base::Status SetAuth(const base::Context& ctx, const std::string& key, const ferrowick::Auth& auth) override;
  base::Status SetAuthCAS(const base::Context& ctx, const std::string& key, const ferrowick::Auth& expected,
                          bool expectPresent, const ferrowick::Auth& next) override;
  base::Result<ferrowick::AuthLookup> StoredAuthE(const std::string& key) override;

  base::Result<bool> ProfileExists(const std::string& profile, const std::string& legacyKey) override;
  base::Status RemoveProfile(const base::Context& ctx, const std::string& profile,
                             const std::string& legacyKey) override;
  base::Status RenameProfile(const base::Context& ctx, const std::string& oldProfile, const std::string& newProfile,
                             const std::string& legacyKey) override;

  base::Result<std::string> DefaultProject(const std::string& key) override;
  base::Status SetDefaultProject(const base::Context& ctx, const std::string& key,
                                 const std::string& project) override;

  const ferrowick::ConfigStore& Store() const { return store_; }

 private:
  ferrowick::ConfigStore store_;
};

}  // namespace velmor::application
