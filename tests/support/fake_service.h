// A service for tests that play the answers themselves: every operation
// fails unless the test overrides it, so a call the test did not expect
// shows up as an error naming the operation.
#pragma once

#include <fmt/format.h>

#include "ferrowick/accounts.h"
#include "ferrowick/service.h"
#include "ferrowick/setup.h"
#include "ferrowick/workspace.h"

namespace velmor::testing {

// A test derives from this class and overrides just the operations it means to answer. The
// defaults ignore their arguments and keep no state, so an unexpected call fails the same way
// whatever came before it, and no request leaves the process.
class FakeService : public ferrowick::Service {
 public:
  base::Result<ferrowick::DeviceLogin> BeginLogin(const base::Context&, const ferrowick::LoginOptions&) override {
    // The name is written out by hand in each method and is the only thing in the error that tells
    // which call arrived, so it has to change along with the method's name.
    return unplayed("BeginLogin");
  }
  base::Result<std::string> BrowserLoginURL(const ferrowick::BrowserLoginOptions&) override {
    return unplayed("BrowserLoginURL");
  }
  // The string arguments are views: an override that records them for a later check has to copy
  // them into strings of its own.
  base::Result<ferrowick::TokenResponse> ExchangeCode(const base::Context&, std::string_view, std::string_view,
                                                      std::string_view) override {
    return unplayed("ExchangeCode");
  }
  base::Result<ferrowick::TokenResponse> LoginWithPassword(const base::Context&,
                                                           const ferrowick::PasswordLoginOptions&) override {
    return unplayed("LoginWithPassword");
  }
  base::Result<ferrowick::TokenResponse> PollToken(const base::Context&, std::string_view) override {
    return unplayed("PollToken");
  }
  // Status carries no value on success, yet the same helper serves here, as its result converts to
  // any type that holds a base::Error.
  base::Status Revoke(const base::Context&, std::string_view) override { return unplayed("Revoke"); }
  base::Result<ferrowick::SetupGrant> PostSetupGrant(const base::Context&, std::string_view,
                                                     const ferrowick::JSONValue&) override {
    return unplayed("PostSetupGrant");
  }

  base::Result<ferrowick::WorkspaceReview> StartWorkspace(const base::Context&, std::string_view,
                                                          const ferrowick::WorkspaceSubmission&) override {
    return unplayed("StartWorkspace");
  }
  base::Result<ferrowick::WorkspaceReview> GetWorkspace(const base::Context&, std::string_view,
                                                        std::string_view) override {
    return unplayed("GetWorkspace");
  }
  base::Result<ferrowick::WorkspaceReview> GetWorkspaceResults(const base::Context&, std::string_view,
                                                               std::string_view) override {
    return unplayed("GetWorkspaceResults");
  }
  base::Status ReportWorkspaceLead(const base::Context&, std::string_view, std::string_view, std::string_view,
                                   std::string_view, std::string_view, std::optional<bool>) override {
    return unplayed("ReportWorkspaceLead");
  }
  // The tree argument just before the progress one is a pointer, so its type admits null, and an
  // override that reads it has to check first.
  base::Result<ferrowick::WorkspaceTree> UploadWorkspaceIncremental(const base::Context&, std::string_view,
                                                                    std::string_view,
                                                                    const std::vector<sourcesnapshot::Entry>&,
                                                                    const ferrowick::WorkspaceBlobs&,
                                                                    const ferrowick::WorkspaceTree*,
                                                                    const ferrowick::WorkspaceUploadProgress&) override {
    return unplayed("UploadWorkspaceIncremental");
  }

 private:
  // Returning the bare error, with no value type named, lets one helper serve the methods that
  // return a Result and those that return a Status.
  static std::unexpected<base::Error> unplayed(std::string_view operation) {
    // For Revoke the message reads "fake service: Revoke was not expected".
    return base::Fail(fmt::format("fake service: {} was not expected", operation));
  }
};

}  // namespace velmor::testing
