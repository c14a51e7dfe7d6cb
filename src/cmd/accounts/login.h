// login and logout: obtaining a credential of the service for the
// effective API URL and profile (device code, browser callback, password
// or a token on standard input) and giving it up again.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cli/command.h"
#include "cmd/settings.h"
#include "ferrowick/accounts.h"
#include "ferrowick/service.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newLoginCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newLogoutCommand(const base::Environment& env);

// The profile that receives a login: the given one, or, when it holds a
// valid login and keepProfile is false, the next free "<profile>-N". For
// a new profile, fresh holds the settings file's contents with that
// profile added and selected (what the login writes once it succeeded).
struct LoginProfileChoice {
  std::string profile;
  bool created = false;
  std::optional<Settings> fresh;
};
base::Result<LoginProfileChoice> loginProfile(const std::string& apiURL, const std::string& profile,
                                              const Settings& root, bool keepProfile,
                                              const application::App& app);

// The device-code request of a login.
struct DeviceLoginRequest {
  ferrowick::LoginOptions options;
  // The browser opener for the upload-approval page.
  std::function<base::Status(const base::Context&, std::string_view)> open;
  // VELMOR_DEV_BROWSER_ORIGIN as read.
  std::string devOrigin;
};

base::Result<ferrowick::TokenResponse> loginWithDevice(const base::Context& ctx, application::Clock& clock,
                                                       std::ostream& out, ferrowick::Service& client,
                                                       const DeviceLoginRequest& req, const std::string& apiURL);

// Polls for the device code's token on the application clock until the
// code's lifetime ends.
base::Result<ferrowick::TokenResponse> waitForLogin(const base::Context& ctx, application::Clock& clock,
                                                    ferrowick::Service& client, const ferrowick::DeviceLogin& dl);

// Whether the browser approval page of an upload-approval login may be
// opened: on the API's own origin, or on the development origin while the
// API runs on a loopback host.
base::Status validateReviewApprovalURL(const std::string& apiURL, const std::string& approvalURL,
                                       const std::string& userCode, const std::string& devOrigin);

// One secret line of at most 64 KiB from input.
base::Result<std::string> readSecretLine(std::istream& in, std::string_view label);

}  // namespace velmor::cmd
