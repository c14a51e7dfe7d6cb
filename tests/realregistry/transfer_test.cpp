// The built program's push and pull against the real registry in token
// mode, with the stand-in service as the token realm, and skopeo reading
// what it pushed.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "realregistry/program_fixture.h"
#include "realregistry/realregistry.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::realregistry {
namespace transfer_test {

using testing::CommandEnv;
using testing::Outcome;

using ProgramTransfer = ProgramAgainstRegistry;

// Pushes a package imported straight into the publisher's repository, with no pack step, and
// follows its bytes from there to skopeo and to a second data directory. Only the publisher calls
// Login; the consumer is configured but does not log in before it pulls.
TEST_F(ProgramTransfer, PushByDefaultReferenceThenPullElsewhere) {
  CommandEnv publisher;
  Configure(publisher);
  Login(publisher);
  // A fatal assertion inside Login returns from Login alone, so the test has to stop itself here.
  if (HasFatalFailure()) return;

  // This must be the directory the program itself uses for this home, because the push below looks
  // the package up there.
  repository::Repository local{.Root = publisher / ".local/share/velmor/repository-v1", .DefaultRegistry = "",
                               .DefaultNamespace = ""};
  std::filesystem::create_directories(local.Root);
  ASSERT_TRUE(local.init());
  // A layer of some size, of bytes that do not compress away.
  std::string script;
  // Each round adds 3 + 64 + 1 = 68 bytes, so the loop ends after 4412 lines with 300016 bytes.
  for (int i = 0; script.size() < 300000; ++i) script += "// " + base::Sha256Hex(std::to_string(i)) + "\n";
  auto pkg = repository::fixture::MakePackage("acme/reviewer", "1.0.0",
                                              {.files = {{"dist/index.js", {script, true}},
                                                         {"README.md", {"# reviewer\n", false}}}});
  // The import reference names another host; the push below must still land on the real registry,
  // under the login's namespace.
  auto rec = local.ImportSources(base::Context::Background(), pkg.Import("registry.test/acme/reviewer:1.0.0"));
  ASSERT_TRUE(rec) << rec.error().message();

  // The namespace comes from the login; only its namespace may be pushed.
  Outcome pushed = publisher.Run({"ziruvovod", "push", "acme/reviewer:1.0.0"});
  ASSERT_EQ(pushed.status, 0) << pushed.err << reg_->Log();
  const std::string remote = reg_->Host() + "/standin/acme/reviewer:1.0.0";
  // The whole output is compared, so one extra line on stdout fails the test.
  EXPECT_EQ(pushed.out, "Canonical reference: " + remote + "\nDigest: " + rec->Digest + "\n");

  testing::TempDir skopeo;
  // With --raw skopeo prints the manifest as the registry holds it, so even a change of whitespace
  // would show.
  EXPECT_EQ(Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + remote}, skopeo.path()),
            pkg.manifest.Bytes);
  // The copy into an OCI layout brings the layer along, which inspect does not, so both can be
  // read from disk.
  Skopeo({"copy", "--src-tls-verify=false", "docker://" + remote, "oci:" + skopeo / "out" + ":copied"}, skopeo.path());
  EXPECT_EQ(LayoutManifest(skopeo / "out", "copied"), pkg.manifest.Bytes);
  EXPECT_EQ(LayoutBlob(skopeo / "out", pkg.layer_desc.Digest), pkg.layer);

  CommandEnv consumer;
  Configure(consumer);
  Outcome first = consumer.Run({"ziruvovod", "pull", remote});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.ends_with("Digest: " + rec->Digest + "\n")) << first.out;
  EXPECT_NE(first.err.find("Downloading layers...\n"), std::string::npos) << first.err;
  // No signature on a plain registry: a warning, not a failure.
  EXPECT_NE(first.err.find("Warning: trusted signature not stored (official: "), std::string::npos) << first.err;

  Outcome inspect = consumer.Run({"ziruvovod", "inspect", remote});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_NE(inspect.out.find("\"layerDigest\":\"" + pkg.layer_desc.Digest + "\""), std::string::npos) << inspect.out;
  repository::Repository pulled{.Root = consumer / ".local/share/velmor/repository-v1", .DefaultRegistry = "",
                                .DefaultNamespace = ""};
  // The blob's file name is the key of its digest, and its content must be the layer exactly as
  // pushed.
  EXPECT_EQ(testing::ReadFile(pulled.Root + "/blobs/" + repository::Key(pkg.layer_desc.Digest)), pkg.layer);
  Outcome check = consumer.Run({"ziruvovod", "check"});
  EXPECT_EQ(check.status, 0) << check.out;

  // Pulling the same reference again must find the layer in the repository: no download message,
  // and the same stdout as the first time.
  Outcome second = consumer.Run({"ziruvovod", "pull", remote});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("Downloading"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, first.out);
}

}  // namespace transfer_test
}  // namespace velmor::realregistry
