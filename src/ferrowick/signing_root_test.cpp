#include "ferrowick/signing_root.h"

#include <gtest/gtest.h>

#include "ferrowick/endpoint_test_fixture.h"
#include "standin/accounts.h"
#include "standin/setup.h"

namespace velmor::ferrowick {
namespace {

using standin::Reply;
using SigningRootTest = EndpointTest;

TEST_F(SigningRootTest, DecodesTheRootKey) {
  // AAAA is base64 for three bytes, far short of an Ed25519 key, so this also shows that the key
  // comes back unchecked.
  standin::SetSigningRoot(*srv, "root-7", "AAAA");
  auto root = NamespaceTrustRoot(client, ctx, standin::kDefaultToken);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->KeyID, "root-7");
  EXPECT_EQ(root->PublicKey, "AAAA");
  EXPECT_EQ(only("/v1/registry/sign/root").Header("Authorization"), std::string("Bearer ") + standin::kDefaultToken);
}

TEST_F(SigningRootTest, RefusalNamesTheStatusLineOnly) {
  // The body names an error code, which must not reach the message.
  srv->Script("GET", "/v1/registry/sign/root", {Reply::JSON(404, R"({"error":"not_found"})")});
  auto root = NamespaceTrustRoot(client, ctx, "");
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message(), "namespace trust root request failed: 404 Not Found");
  EXPECT_EQ(responseErrorOf(root.error()), nullptr);
}

}  // namespace
}  // namespace velmor::ferrowick
