/*
 * Pins down the pre-flight from three sides: which paths count as secrets, what Check reports or
 * refuses, and which entrypoints the inventory must hold. The Check tests work on a project built
 * on disk by the fixture, one per case. One of them also packs the same project with Create, so
 * the forecast is held against the real result. The tables carry exact message texts, so rewording
 * an error means changing them here.
 */
#include "pack/check.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "pack/project_fixture.h"

namespace velmor::pack {
namespace check_test {

using fixture::PathsOf;
using fixture::Project;
namespace fs = std::filesystem;

// The near misses matter as much as the hits: "id_rsa.pub" is not the exact base name,
// "keyboard.js" holds "key" but does not end in ".key", and a bare "credentials" lacks its ".aws"
// directory. The mixed-case rows show that case is ignored.
TEST(SecretRisk, Table) {
  const std::pair<std::string, bool> cases[] = {
      {".env", true},
      {"config/.NETRC", true},
      {"keys/id_rsa", true},
      {"keys/id_rsa.pub", false},
      {"certs/server.pem", true},
      {"certs/SERVER.KEY", true},
      {"store.p12", true},
      {"store.pfx", true},
      {"a/.aws/credentials", true},
      {".aws/credentials", true},
      {"x.aws/credentials", false},
      {"deploy/.Kube/Config", true},
      {"kubeconfig", true},
      {"gcloud/application_default_credentials.json", true},
      {"credentials", false},
      {"dist/index.js", false},
      {"keyboard.js", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(SecretRisk(path), want) << path;
}

// The file .env.local is written but expected in neither the inventory nor the warnings, while the
// other two planted files appear in both.
TEST(Check, ReportsWhatPackingWouldPackAndWritesNothing) {
  Project p;
  p.NodePackage();
  p.Write("certs/dev.pem", "-----BEGIN-----\n");
  p.Write(".env.local", "TOKEN=1\n");
  p.Write("deploy/.aws/credentials", "[default]\n");
  auto c = Check(base::Context::Background(), Options{.Dir = p.dir});
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.preflight.Name, "team/reviewer");
  EXPECT_EQ(c.preflight.Version, "1.2.0");
  EXPECT_EQ(c.preflight.Runtime, "typescript");
  // In byte order of the whole path, which is also the order the warnings follow.
  const std::vector<std::string> paths = {"certs/dev.pem", "deploy/.aws/credentials", "dist/index.js", "package.json",
                                          "ziruvovod.yaml"};
  EXPECT_EQ(PathsOf(c.preflight.Files), paths);
  ASSERT_EQ(c.preflight.Warnings.size(), 2u);
  EXPECT_EQ(c.preflight.Warnings[0],
            (Warning{"certs/dev.pem", "secret-risk",
                     "path resembles a credential or private-key file; review before packing"}));
  EXPECT_EQ(c.preflight.Warnings[1].Path, "deploy/.aws/credentials");
  // Looked at before Create runs on the same project, so a scratch file found here could only come
  // from Check.
  EXPECT_TRUE(p.ScratchFiles().empty());

  auto a = Create(base::Context::Background(), Options{.Dir = p.dir});
  ASSERT_TRUE(a);
  // Compares whole inventory entries, not just paths, so Check and Create cannot drift apart
  // unnoticed.
  EXPECT_EQ(a->Files, c.preflight.Files);
  EXPECT_TRUE(a->Close());

  std::string json = base::Write(base::EncodeValue(c.preflight));
  // Only the start is compared: enough to fix the order of the leading fields and of the first
  // file's path, without spelling out sizes and digests.
  EXPECT_TRUE(json.starts_with(R"({"name":"team/reviewer","version":"1.2.0","runtime":"typescript","files":[{"path":"certs/dev.pem",)"))
      << json;
}

// Each setup shapes a fresh project and returns the directory to check, which need not be the
// project's own. The wanted text is searched for within the message, so a row can leave out parts
// that vary, such as what follows "lstat ".
TEST(Check, Refusals) {
  struct Case {
    std::string name;
    std::function<std::string(const Project&)> setup;  // the directory to check
    Options options;
    std::string want;
  };
  const Case cases[] = {
      {"unbuilt", [](const Project& p) {
         // The manifest still names dist/index.js once the directory is gone, so the entrypoint is
         // what fails.
         p.NodePackage();
         fs::remove_all(p.Path("dist"));
         return p.dir;
       },
       {},
       R"(runtime entrypoint "dist/index.js" is missing from packed files; build output is not ready)"},
      {"linked project", [](const Project& p) {
         // The link leads to a complete package, leaving the link itself as the only reason to
         // refuse.
         p.NodePackage();
         fs::create_directory_symlink(p.dir, p.tmp / "link");
         return p.tmp / "link";
       },
       {},
       "project path must be an existing non-symlink directory"},
      {"missing project", [](const Project& p) { return p.tmp / "absent"; }, {}, "project directory: lstat "},
      {"no manifest", [](const Project& p) { return p.dir; }, {}, "ziruvovod.yaml: no such file or directory"},
      {"builder", [](const Project& p) { return p.dir; }, {.Builder = "podman"}, "unsupported builder \"podman\""},
      // The override is checked before the walk, which would refuse the link.
      {"name before walk", [](const Project& p) {
         p.NodePackage();
         p.Link("dist/alias.js", "index.js");
         return p.dir;
       },
       {.NameOverride = "acme/tool:2"},
       "--name must not include a tag; version comes from ziruvovod.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    Options o = c.options;
    // Set last because the directory exists only once setup has run on this case's project.
    o.Dir = c.setup(p);
    auto r = Check(base::Context::Background(), o);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(c.want), std::string::npos) << r.err.message();
    // A refusal before or during the run leaves the preflight at its defaults, with no partial
    // inventory.
    EXPECT_TRUE(r.preflight.Files.empty());
  }
}

}  // namespace check_test
}  // namespace velmor::pack

namespace velmor::pack {
namespace check_test {

// Shows where the inventory is consulted: "./bin/run" is found as "bin/run", a bare "sh" passes
// without being packed, and with a runtime image "nowhere.js" is not looked for. A detection
// entrypoint is checked as well, even when the runtime's own file is present.
TEST(ValidatePackageEntrypoint, Table) {
  const std::vector<File> files = {{"bin/run", 1, std::string(64, 'a'), 493},
                                   {"dist/detect.js", 1, std::string(64, 'a'), 420},
                                   {"index.js", 1, std::string(64, 'a'), 420}};
  struct Case {
    std::string yaml;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"runtime:\n  name: process\n  version: \"1\"\n  command: [./bin/run]\n", ""},
      {"runtime:\n  name: process\n  version: \"1\"\n  command: [sh, -c, x]\n", ""},
      {"runtime:\n  name: process\n  version: \"1\"\n  command: [bin/missing]\n",
       R"(runtime entrypoint "bin/missing" is missing from packed files; build output is not ready)"},
      {"runtime:\n  name: node\n  version: \"22\"\n  command: [index.js]\ndetection:\n  entrypoint: dist/detect.js\n", ""},
      {"runtime:\n  name: node\n  version: \"22\"\n  command: [index.js]\ndetection:\n  entrypoint: dist/other.js\n",
       R"(detection entrypoint "dist/other.js" is missing from packed files; check build output and .ziruvovodignore)"},
      {"runtime:\n  image: alpine:3\n  command: [node, nowhere.js]\n", ""},
  };
  for (const Case& c : cases) {
    // Parsing has to succeed for every row, so a refusal below comes from the entrypoint check and
    // not from the YAML.
    auto m = manifest::Parse("name: a/b\n" + c.yaml);
    ASSERT_TRUE(m) << c.yaml << m.error().message();
    auto st = ValidatePackageEntrypoint(files, *m);
    // Success is turned into an empty string, so valid and refused rows share one exact
    // comparison.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.yaml;
  }
}

}  // namespace check_test
}  // namespace velmor::pack
