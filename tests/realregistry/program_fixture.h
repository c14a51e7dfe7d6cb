// The built program against the real registry in token mode, with the
// stand-in service as the token realm and its default account.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "standin/accounts.h"
#include "standin/registry_auth.h"
#include "standin/server.h"
#include "support/command_env.h"
#include "support/registry.h"

namespace velmor::realregistry {

class ProgramAgainstRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMOR_NEED_PROGRAM("docker-registry");
    VELMOR_NEED_PROGRAM("skopeo");
    standin_ = standin::StandIn::Start().value();
    testing::RegistryConfig cfg;
    cfg.Auth = testing::RegistryAuth::kToken;
    cfg.Realm = standin::RegistryTokenRealm(*standin_);
    cfg.Issuer = standin::kRegistryTokenIssuer;
    cfg.RootCertBundle = standin::RegistryTokenRoots(*standin_).value();
    auto r = testing::RealRegistry::Start(base::Context::Background(), cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reg_ = std::move(*r);
  }

  // The service is the stand-in; the registry host is the real one.
  void Configure(testing::CommandEnv& env) {
    env.WithAPIURL(standin_->BaseURL());
    env.Set("VELMOR_REGISTRY_HOST", reg_->Host());
  }

  // Logs env in as the stand-in's default account.
  void Login(testing::CommandEnv& env) {
    testing::Outcome login =
        env.Run({"login", "--email-address", standin::kDefaultEmail, "--password-stdin"},
                testing::RunOptions{.stdin_data = std::string(standin::kDefaultPassword) + "\n"});
    ASSERT_EQ(login.status, 0) << login.err;
  }

  std::unique_ptr<standin::StandIn> standin_;
  std::unique_ptr<testing::RealRegistry> reg_;
};

}  // namespace velmor::realregistry
