// The stand-in started and the scratch user signed in to it as the
// default profile, stored where the program looks: what a background
// watcher against the stand-in needs before anything else.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "watch/watch_paths.h"

namespace velmor::e2e {

struct SignedIn {
  std::unique_ptr<standin::StandIn> server;
  std::string api;    // the stand-in's base URL, set as the user's API URL
  std::string token;  // the login's token
  std::string consentDir;  // the profile's watch directory, not yet made
};

inline base::Result<SignedIn> SignInToStandIn(testing::CommandEnv& env) {
  VELMOR_ASSIGN(auto server, standin::StandIn::Start());
  SignedIn in{.server = std::move(server), .api = {}, .token = {}, .consentDir = {}};
  in.api = in.server->BaseURL();
  env.WithAPIURL(in.api);
  auto issued = standin::IssueLogin(*in.server, "");
  if (!issued) return base::Fail("the stand-in issued no login");
  in.token = (*issued)["token"].get<std::string>();
  ferrowick::ConfigStore store;
  store.Path = env.ConfigDir() + "/config.json";
  VELMOR_TRY(store.SetAuth(base::Context::Background(), ferrowick::AuthKey(in.api, "default"), {.Token = in.token}));
  VELMOR_ASSIGN(watch::consentLocation where, watch::consentPaths(env.Env(), in.api, "default"));
  in.consentDir = where.dir;
  return in;
}

}  // namespace velmor::e2e
