// velmor-standin: the stand-in service on its own, for manual runs, the
// demo and benchmarks. Prints its base URL (and, with --https, the CA file
// to trust) and serves until it is interrupted or terminated. SIGUSR1
// prints the request-body bytes received since the last report, per
// upload step and for review starts, as one line on standard output.
//
//   velmor-standin [--port N] [--https] [--base-path /api] [--whoami-delay-ms N]
//                  [--mdm-package VERSION PACKAGE SIGNATURE]... [--mdm-enrollment KEY TOKEN]
//
// --mdm-package serves the files PACKAGE and SIGNATURE (base64) as the
// device-management release VERSION and points its channel's feed (beta
// for a beta version, else stable) at it. --mdm-enrollment issues the CLI
// credential TOKEN to a device enrolment with the key KEY.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "standin/repositories.h"
#include "standin/accounts.h"
#include "standin/downloads.h"
#include "standin/mdm.h"
#include "standin/server.h"
#include "standin/tls.h"

using velmor::standin::StandIn;

int main(int argc, char** argv) {
  StandIn::Options opts;
  bool https = false;
  std::chrono::milliseconds whoamiDelay{0};
  struct MDMPackage {
    std::string version, package, signature;
  };
  std::vector<MDMPackage> mdmPackages;
  std::optional<velmor::standin::MDMEnrollment> enrollment;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--mdm-package" && i + 3 < argc) {
      mdmPackages.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (a == "--mdm-enrollment" && i + 2 < argc) {
      enrollment = velmor::standin::MDMEnrollment{.Key = argv[i + 1], .Token = argv[i + 2]};
      i += 2;
    } else if (a == "--https") {
      https = true;
    } else if (a == "--port" && i + 1 < argc) {
      opts.Port = std::atoi(argv[++i]);
    } else if (a == "--base-path" && i + 1 < argc) {
      opts.BasePath = argv[++i];
    } else if (a == "--whoami-delay-ms" && i + 1 < argc) {
      whoamiDelay = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      fmt::print(stderr,
                 "usage: velmor-standin [--port N] [--https] [--base-path /api] [--whoami-delay-ms N] "
                 "[--mdm-package VERSION PACKAGE SIGNATURE]... [--mdm-enrollment KEY TOKEN]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts so that only sigwait
  // sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string pkiDir;
  if (https) {
    char tmpl[] = "/tmp/velmor-standin-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      fmt::print(stderr, "velmor-standin: cannot make a directory for certificates: {}\n", std::strerror(errno));
      return 1;
    }
    pkiDir = tmpl;
    auto pki = velmor::standin::MakeTestPKI(pkiDir);
    if (!pki) {
      fmt::print(stderr, "velmor-standin: {}\n", pki.error().message());
      return 1;
    }
    opts.CertFile = pki->CertFile;
    opts.KeyFile = pki->KeyFile;
    fmt::print("ca-file {}\n", pki->CAFile);
  }

  auto srv = StandIn::Start(opts);
  if (!srv) {
    fmt::print(stderr, "velmor-standin: {}\n", srv.error().message());
    return 1;
  }
  // A second account that belongs to several teams, for trying projects.
  velmor::standin::Account team;
  team.ID = "acct_standin_teams";
  team.Email = "teams@standin.test";
  team.Password = velmor::standin::kDefaultPassword;
  team.Name = "Stand-in Team Lead";
  team.Teams = {{"team_core", "Core", "core"}, {"team_web", "Web", "web"}, {"", "Docs", "docs"}};
  team.Token = "standin-teams-token";
  velmor::standin::AddAccount(**srv, std::move(team));

  velmor::standin::SetWhoamiDelay(**srv, whoamiDelay);
  for (const MDMPackage& p : mdmPackages) {
    const auto slurp = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      return data.str();
    };
    velmor::standin::PublishMDMPackage(**srv, p.version, slurp(p.package), slurp(p.signature));
    const bool beta = p.version.find("-beta.") != std::string::npos;
    velmor::standin::SetMDMChannel(**srv, beta ? "beta" : "stable", p.version);
  }
  if (enrollment) velmor::standin::SetMDMEnrollment(**srv, *enrollment);
  fmt::print("{}\n", (*srv)->BaseURL());
  std::fflush(stdout);

  int sig = 0;
  for (;;) {
    sigwait(&stop, &sig);
    if (sig != SIGUSR1) break;
    StandIn& s = **srv;
    std::string line;
    for (const auto& [step, n] : velmor::standin::RepositoryBodyBytes(s)) line += fmt::format("{}={} ", step, n);
    int64_t start = 0;
    for (const auto& r : s.Requests("/v1/reviews/workspace")) {
      if (r.Method == "POST") start += static_cast<int64_t>(r.Body.size());
    }
    fmt::print("{}start={}\n", line, start);
    std::fflush(stdout);
    velmor::standin::ResetRepositoryBodyBytes(s);
    s.ClearRequests();
    velmor::standin::UploadServer(s).ClearRequests();
  }
  (*srv)->Stop();
  if (!pkiDir.empty()) {
    for (const char* name : {"/ca.pem", "/cert.pem", "/key.pem"}) ::unlink((pkiDir + name).c_str());
    ::rmdir(pkiDir.c_str());
  }
  return 0;
}
