// A real OCI registry on loopback for tests: Debian's `docker-registry`,
// started as a child in its own process group with a temporary
// configuration and storage, in one of three setups (anonymous, htpasswd
// users, bearer tokens from a token service), and a small raw HTTP/1.1
// client for checks that must not depend on the code under test.
//
//   VELMOR_NEED_PROGRAM("docker-registry");
//   auto reg = RealRegistry::Start(ctx, {}).value();
//   ... push to reg->Host() over plain HTTP ...
//
// Tests skip only when a program is absent; with VELMOR_REQUIRE_REGISTRY=1
// (CI) its absence fails them instead.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace velmor::testing {

// The path of name on the process's PATH, "" when it is not there.
std::string FindProgram(std::string_view name);
// Whether a missing registry program must fail the test (CI) rather than
// skip it.
bool RegistryRequired();

// Skips the running test (or, with VELMOR_REQUIRE_REGISTRY=1, fails it)
// when the program is not on PATH. Works in SetUpTestSuite too.
#define VELMOR_NEED_PROGRAM(name)                                                              \
  do {                                                                                         \
    if (::velmor::testing::FindProgram(name).empty()) {                                        \
      if (::velmor::testing::RegistryRequired()) {                                             \
        GTEST_FAIL() << (name) << " is not installed (VELMOR_REQUIRE_REGISTRY is set)";        \
      } else {                                                                                 \
        GTEST_SKIP() << (name) << " is not installed; run scripts/install-deps";              \
      }                                                                                        \
    }                                                                                          \
  } while (0)

enum class RegistryAuth {
  kAnonymous,  // anyone may pull and push
  kHtpasswd,   // HTTP Basic against bcrypt entries
  kToken,      // bearer tokens signed by a certificate of RootCertBundle
};

struct RegistryUser {
  std::string Name;
  std::string Password;
};

struct RegistryConfig {
  RegistryAuth Auth = RegistryAuth::kAnonymous;
  // kHtpasswd: the users, hashed with `htpasswd -Bbn`.
  std::vector<RegistryUser> Users;
  // kToken: the token endpoint named in challenges, the issuer tokens must
  // carry and the PEM certificates that may sign them. The service is the
  // registry's own "127.0.0.1:PORT".
  std::string Realm;
  std::string Issuer;
  std::string RootCertBundle;
  // Location headers relative to the host instead of absolute URLs.
  bool RelativeURLs = false;
  // Serve HTTPS with these PEM files instead of plain HTTP.
  std::string CertFile;
  std::string KeyFile;
};

class RealRegistry {
 public:
  // Starts the registry and waits until /v2/ answers. Fails when the
  // program is missing, exits or does not come up (its log is in the error).
  static base::Result<std::unique_ptr<RealRegistry>> Start(const base::Context& ctx, RegistryConfig cfg);
  ~RealRegistry();
  RealRegistry(const RealRegistry&) = delete;
  RealRegistry& operator=(const RealRegistry&) = delete;

  // Ends the process group (SIGTERM, then SIGKILL) and reaps it.
  void Stop();

  int Port() const { return port_; }
  pid_t Pid() const { return child_.Pid(); }
  // "127.0.0.1:PORT": the registry host of references and the token
  // service name in token mode.
  std::string Host() const;
  // "http://127.0.0.1:PORT" ("https" with a certificate).
  std::string URL() const;
  const std::string& StorageDir() const { return storage_; }
  const std::string& ConfigFile() const { return config_; }
  // What the registry has logged so far (its last 4 MiB).
  std::string Log() const;

 private:
  RealRegistry() = default;
  base::Status launch(const base::Context& ctx, const std::string& bin, const std::string& addr);
  void drain(base::UniqueFd fd);
  bool waitForLog(std::string_view needle, std::string* line);

  std::unique_ptr<TempDir> dir_;
  std::string storage_;
  std::string config_;
  RegistryConfig cfg_;
  int port_ = 0;
  base::Child child_;
  std::vector<std::thread> drains_;
  mutable std::mutex mu_;
  std::string log_;
  int open_streams_ = 0;
};

// One answer of LoopbackRequest.
struct RawAnswer {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // chunked bodies decoded

  // The first header of that name (any letter case), "" without one.
  std::string Header(std::string_view name) const;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; the
// answer is read to the end of the connection. target is the request
// target ("/v2/"). Host and Content-Length are added.
base::Result<RawAnswer> LoopbackRequest(int port, std::string_view method, std::string_view target,
                                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                                        std::string_view body = {});

// A port that was free on 127.0.0.1 a moment ago.
base::Result<int> FreeLoopbackPort();

}  // namespace velmor::testing
