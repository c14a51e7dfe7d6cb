// review: capture the worktree, upload its base and current trees, start a
// workspace review and print its findings; review get reads one back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "application/application.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"
#include "ferrowick/config_store.h"
#include "sourcesnapshot/capture.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newReviewCommand(const base::Environment& env);

// What one review run hands to runWorkspaceReview, in the order of the
// flags it came from.
struct reviewRequest {
  std::string Path;
  sourcesnapshot::Capture Capture;
  std::string Format;
  bool Scrutin = true;
  bool Deep = true;
  bool ShowDiff = false;
  int Threshold = 80;
  bool WaitScrutin = false;
  bool WaitDeep = false;
  std::chrono::nanoseconds Timeout{};
  std::chrono::nanoseconds PollInterval{};
  // Whether a person reads the output (reviewTerminal).
  bool Terminal = false;
  // The command's environment: where the watch state lives, and what the
  // git children and uploads run under.
  base::Environment Env;
};

// The steps after the capture: refuse a quick review alone, take the
// capture's manifest (or decode its bytes, released once decoded) and
// diff, upload, start, check the echo, wait and print.
base::Status runWorkspaceReview(cli::Command& cmd, application::Clock& clock,
                                std::shared_ptr<ferrowick::Service> service, const std::string& apiURL,
                                const std::string& profile, const std::string& token, reviewRequest req);

// The review credential: the profile's login, else the anonymous review
// token kept in the profile's consent directory (made on first use).
base::Result<ferrowick::Auth> reviewAuth(application::App& app, const base::Environment& env,
                                         const std::string& apiURL, const std::string& profile);

// A new anonymous review token: the build's prefix and the unpadded
// URL-safe base64 of 32 random bytes.
base::Result<std::string> newAnonymousToken();

}  // namespace velmor::cmd
