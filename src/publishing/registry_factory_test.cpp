#include "publishing/registry_factory.h"

#include <gtest/gtest.h>

#include "oci/digest.h"
#include "oci/manifest.h"
#include "standin/registry.h"

namespace velmor::publishing {
namespace registry_factory_test {

// The last two cases mark the edges: several slashes go but only one "/api", so "/v1" stays, and
// "/apis" is no match because the suffix must end the URL exactly.
TEST(RegistryAuthRealm, DropsTrailingSlashesThenOneApiSuffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://velmor.dev/api", "https://velmor.dev/auth/registry"},
      {"https://velmor.dev/api/", "https://velmor.dev/auth/registry"},
      {"https://velmor.dev/", "https://velmor.dev/auth/registry"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/auth/registry"},
      {"https://h/v1/api//", "https://h/v1/auth/registry"},
      {"https://h/apis", "https://h/apis/auth/registry"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RegistryAuthRealm(in), want) << in;
}

// The service token goes to its own registry host only: another port or
// letter case falls through to Docker's credentials.
TEST(ScopedCredentialStore, AnswersTheExactHostOnly) {
  ScopedCredentialStore store("registry.velmor.dev", "tok");
  auto found = store.Credentials("registry.velmor.dev");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (oci::Credentials{"", "", "tok"}));
  // The default port, a capital letter and a trailing dot could all name the same server, yet the
  // comparison is byte for byte and refuses them.
  for (const char* other : {"registry.velmor.dev:443", "Registry.velmor.dev", "registry.velmor.dev.", "evil.test"}) {
    EXPECT_FALSE(store.Credentials(other)) << other;
  }
  // An empty token answers nothing even for the right host, so a lookup goes on instead of ending
  // with a blank credential.
  EXPECT_FALSE(ScopedCredentialStore("registry.velmor.dev", "").Credentials("registry.velmor.dev"));
}

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin::RegistryStandIn::Start({});
    ASSERT_TRUE(started) << started.error().message();
    reg_ = std::move(*started);
    // The realm demanded here is the one the factory must derive from the API URL, with the
    // registry's host as the service.
    reg_->RequireBearer(reg_->Origin() + "/auth/registry", reg_->Host());
    reg_->SetHook([this](const standin::RecordedRequest& r) -> std::optional<standin::Reply> {
      if (r.Path == "/auth/registry") tokens_.push_back(r.BearerToken());
      return std::nullopt;
    });
  }

  // Pushes one small package through a client of the factory.
  base::Status Push(RegistryFactory& f, const std::string& apiURL) {
    // A failing factory ends the push with its error, so Push reports setup and transfer failures
    // alike.
    VELMOR_ASSIGN(auto client, f.New(apiURL, "default"));
    client->SetPlainHTTP(true);
    const std::string config = R"({"name":"demo"})", layer = "layer-bytes";
    oci::Descriptor layerDesc{.MediaType = std::string(oci::kZiruvovodLayerMediaType),
                              .Digest = oci::Digest(layer),
                              .Size = static_cast<int64_t>(layer.size())};
    VELMOR_ASSIGN(auto m, oci::NewManifest(config, {}, layerDesc));
    oci::Reference ref{reg_->Host(), "team/demo", "1.0.0", ""};
    VELMOR_ASSIGN(std::string digest,
                  client->PushSources(base::Context::Background(), ref, m.Bytes,
                                      {{m.Manifest.Config, blobsource::Bytes(config)},
                                       {layerDesc, blobsource::Bytes(layer)}}));
    // The digest returned by the push must be that of the manifest built here.
    if (digest != m.Digest) return base::Fail("pushed digest differs");
    return base::Ok();
  }

  std::unique_ptr<standin::RegistryStandIn> reg_;
  std::vector<std::string> tokens_;
};

// The realm comes from the API URL, the profile's stored token reaches
// it, and the second client of the factory fetches no token again.
TEST_F(Factory, ClientsUseTheServiceRealmWithTheProfileToken) {
  // Counts how often the factory asks for the stored credential, separately from the token
  // fetches.
  int lookups = 0;
  RegistryFactory f(
      [&](const std::string& apiURL, const std::string& profile) -> base::Result<ferrowick::AuthLookup> {
        ++lookups;
        // The lookup gets the API URL as given, trailing slash included; only the realm is derived
        // from the trimmed form.
        EXPECT_EQ(apiURL, reg_->Origin() + "/api/");
        EXPECT_EQ(profile, "default");
        return ferrowick::AuthLookup{.auth = {.Token = "profile-secret"}, .found = true};
      },
      reg_->Host(), std::make_shared<oci::DockerCredentialStore>(), oci::NewBearerTokenCache());
  auto first = Push(f, reg_->Origin() + "/api/");
  ASSERT_TRUE(first) << first.error().message();
  // Taken between the two pushes, so any fetch made by the second would raise the count.
  const size_t fetched = tokens_.size();
  auto second = Push(f, reg_->Origin() + "/api/");
  ASSERT_TRUE(second) << second.error().message();
  // The lookup runs for each new client; it is the tokens that are cached, not the stored
  // credential.
  EXPECT_EQ(lookups, 2);
  // Without at least one fetch the equality and the loop below would hold trivially.
  ASSERT_GT(fetched, 0u);
  EXPECT_EQ(tokens_.size(), fetched) << "the second client reuses the shared cache's tokens";
  for (const auto& t : tokens_) EXPECT_EQ(t, "profile-secret");
}

TEST_F(Factory, WithoutAStoredCredentialNoTokenIsSentAndLookupErrorsStop) {
  // A default lookup result means not found, so the chain holds Docker's store alone. The URL has
  // no "/api" here and yields the same realm.
  RegistryFactory none([](const std::string&, const std::string&) { return ferrowick::AuthLookup{}; }, reg_->Host(),
                       std::make_shared<oci::DockerCredentialStore>(), oci::NewBearerTokenCache());
  (void)Push(none, reg_->Origin());
  // Whether the push succeeded doesn't matter; only the credential sent to the token endpoint is
  // checked.
  for (const auto& t : tokens_) EXPECT_EQ(t, "");

  RegistryFactory broken(
      [](const std::string&, const std::string&) -> base::Result<ferrowick::AuthLookup> {
        return base::Fail("read credentials: broken");
      },
      reg_->Host(), std::make_shared<oci::DockerCredentialStore>(), oci::NewBearerTokenCache());
  // The error comes out of New itself, with its message unchanged, and no client is handed out.
  auto client = broken.New(reg_->Origin(), "default");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "read credentials: broken");
}

}  // namespace registry_factory_test
}  // namespace velmor::publishing
