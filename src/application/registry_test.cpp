#include "application/registry.h"

#include <gtest/gtest.h>

#include "oci/digest.h"
#include "oci/token_cache.h"
#include "standin/registry.h"

namespace velmor::application {
namespace registry_test {

// A profile's stored service token for exactly one registry host.
class profileToken final : public oci::CredentialStore {
 public:
  profileToken(std::string host, std::string token) : host_(std::move(host)), token_(std::move(token)) {}
  std::optional<oci::Credentials> Credentials(std::string_view host) const override {
    if (host != host_) return std::nullopt;
    return oci::Credentials{"", "", token_};
  }

 private:
  std::string host_, token_;
};

// A client composed as the publishing wiring composes one: the service's
// realm, the registry host as bearer service and token authority, the
// profile's token first, one token cache for the command.
TEST(OCIRegistry, AClientComposedAsTheWiringDoesPushesAndPulls) {
  auto reg = standin::RegistryStandIn::Start({}).value();
  const std::string realm = reg->Origin() + "/auth/registry";
  reg->RequireBearer(realm, reg->Host());
  std::vector<std::string> seen;
  reg->SetHook([&](const standin::RecordedRequest& r) -> std::optional<standin::Reply> {
    if (r.Path != "/auth/registry") return std::nullopt;
    seen.push_back(r.BearerToken());
    return std::nullopt;
  });

  auto client = oci::NewHTTPRegistry();
  client->TokenCache = oci::NewBearerTokenCache();
  client->BearerRealm = realm;
  client->BearerService = reg->Host();
  client->TokenAuthorities[reg->Host()] = oci::TokenAuthority{reg->Origin(), reg->Host()};
  auto chain = std::make_shared<oci::ChainCredentialStore>();
  chain->Stores = {std::make_shared<profileToken>(reg->Host(), "profile-secret"),
                   std::make_shared<oci::DockerCredentialStore>()};
  client->Credentials = chain;
  std::shared_ptr<OCIRegistry> r = NewOCIRegistry(client);
  r->SetPlainHTTP(true);

  const std::string config = R"({"name":"demo"})", layer = "layer-bytes";
  oci::Descriptor layerDesc{.MediaType = std::string(oci::kZiruvovodLayerMediaType),
                            .Digest = oci::Digest(layer),
                            .Size = static_cast<int64_t>(layer.size())};
  auto m = oci::NewManifest(config, {}, layerDesc).value();
  oci::Reference ref{reg->Host(), "team/demo", "1.0.0", ""};
  auto pushed = r->PushSources(base::Context::Background(), ref, m.Bytes,
                               {{m.Manifest.Config, blobsource::Bytes(config)}, {layerDesc, blobsource::Bytes(layer)}});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_EQ(*pushed, m.Digest);
  auto digest = r->Resolve(base::Context::Background(), ref);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  auto pulled = r->PullSources(base::Context::Background(), oci::Reference{ref.Registry, ref.Repository, "", *digest});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->RawManifest, m.Bytes);
  EXPECT_TRUE(pulled->Close().has_value());
  EXPECT_EQ(*r->GetOfficialSignatureReferrer(base::Context::Background(), ref, *digest), "");

  // The token endpoint saw the profile's token; the push and the pull
  // scope each cost one token.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "profile-secret");
  EXPECT_EQ(seen[1], "profile-secret");
}

}  // namespace registry_test
}  // namespace velmor::application
