// The whole life of a scaffolded project through the built program: a
// login to the stand-in service, `ziruvovod init`, a pack whose build runs
// the template's TypeScript compiler under Node 22, a push by the default
// reference to the real registry in token mode, a pull into another data
// directory, and the pulled package run from its materialized tree with
// the SDK it carried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "realregistry/program_fixture.h"
#include "realregistry/realregistry.h"
#include "repository/repository.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::realregistry {
namespace roundtrip_test {

namespace fs = std::filesystem;
using testing::CommandEnv;
using testing::Outcome;

const std::string kNode22Bin = VELMOR_NODE22_BIN;
const std::string kNpmTarballs = VELMOR_ROUNDTRIP_NPM_DIR;
// Where each pinned tarball (fetched at configure time) is unpacked.
const std::vector<std::pair<std::string, std::string>> kToolPackages = {
    {"typescript-5.4.5.tgz", "typescript"},
    {"types-node-22.13.10.tgz", "@types/node"},
    {"undici-types-6.20.0.tgz", "undici-types"},
};

// What keeps the round trip from running here, empty when nothing does.
std::string MissingNodeTools() {
  if (!fs::exists(kNode22Bin + "/node") || !fs::exists(kNode22Bin + "/npm")) {
    return "Node 22 is not installed in " + kNode22Bin + " (scripts/install-deps)";
  }
  for (const auto& [tgz, name] : kToolPackages) {
    if (!fs::exists(kNpmTarballs + "/" + tgz)) return tgz + " was not fetched into " + kNpmTarballs + " (configure)";
  }
  return "";
}

bool NodeRequired() {
  const char* require = std::getenv("VELMOR_REQUIRE_NODE22");
  return require != nullptr && std::string(require) == "1";
}

// The text after "<label>: " on a line of out, "" when there is none.
std::string LineValue(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, key.size(), key) == 0) return out.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

base::RunResult MustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& dir = "") {
  base::Command c;
  c.argv = argv;
  c.env = env;
  c.dir = dir;
  c.stdout_limit = 1u << 20;
  c.stderr_limit = 1u << 20;
  c.allow_exit_codes = true;
  auto r = base::Run(base::Context::Background(), c);
  EXPECT_TRUE(r.has_value()) << argv[0] << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << argv[0] << ": " << r->stderr_data;
  return *r;
}

// The SDK the template imports, as a small stand-in of ours with one
// run-time dependency of its own (hoisted, as npm installs it), and the
// compiler with the Node typings the template's build needs. Only the SDK
// and its dependency may travel in the package.
void InstallNodeModules(const std::string& project) {
  const std::string nm = project + "/node_modules";
  fs::create_directories(nm + "/@ferrowick/sdk/dist");
  fs::create_directories(nm + "/roundtrip-format");
  testing::WriteFile(nm + "/@ferrowick/sdk/package.json",
                     R"({"name":"@ferrowick/sdk","version":"0.1.37","type":"module","main":"./dist/index.js",)"
                     R"("types":"./dist/index.d.ts","dependencies":{"roundtrip-format":"^1.0.0"},)"
                     R"("devDependencies":{"typescript":"5.4.5"}})",
                     0644);
  testing::WriteFile(nm + "/@ferrowick/sdk/dist/index.js",
                     "import { formatFindings } from \"roundtrip-format\";\n"
                     "export function createApp(options) { return { ...options }; }\n"
                     "export async function runFromEnvironment(app) {\n"
                     "  const root = process.env.ZIRUVOVOD_ROOT ?? process.cwd();\n"
                     "  const findings = app.rules.flatMap((rule) => rule.run({ root }));\n"
                     "  process.stdout.write(formatFindings(app, findings));\n"
                     "}\n",
                     0644);
  testing::WriteFile(nm + "/@ferrowick/sdk/dist/index.d.ts",
                     "export interface Rule { id: string; run(context: { root: string }): unknown[]; }\n"
                     "export interface App { name: string; version: string; rules: Rule[]; }\n"
                     "export declare function createApp(options: App): App;\n"
                     "export declare function runFromEnvironment(app: App): Promise<void>;\n",
                     0644);
  testing::WriteFile(nm + "/roundtrip-format/package.json",
                     R"({"name":"roundtrip-format","version":"1.0.0","type":"module","main":"index.js"})", 0644);
  testing::WriteFile(nm + "/roundtrip-format/index.js",
                     "export function formatFindings(app, findings) {\n"
                     "  const rules = findings.map((f) => f.rule).join(\",\") || \"clean\";\n"
                     "  return `${app.name}@${app.version}: ${rules}\\n`;\n"
                     "}\n",
                     0644);
  for (const auto& [tgz, name] : kToolPackages) {
    fs::create_directories(nm + "/" + name);
    MustRun({"tar", "-xzf", kNpmTarballs + "/" + tgz, "-C", nm + "/" + name, "--strip-components=1"},
            {"PATH=/usr/bin:/bin"});
  }
  fs::create_directories(nm + "/.bin");
  fs::create_symlink("../typescript/bin/tsc", nm + "/.bin/tsc");
}

class ProjectRoundTrip : public ProgramAgainstRegistry {
 protected:
  void SetUp() override {
    if (std::string missing = MissingNodeTools(); !missing.empty()) {
      if (NodeRequired()) GTEST_FAIL() << missing << " (VELMOR_REQUIRE_NODE22 is set)";
      GTEST_SKIP() << missing;
    }
    ProgramAgainstRegistry::SetUp();
  }

  // Node 22 first on the search path, as a developer with it installed
  // has it, and npm kept off the network.
  void Configure(CommandEnv& env) {
    ProgramAgainstRegistry::Configure(env);
    env.Set("PATH", kNode22Bin + ":/usr/bin:/bin");
    env.Set("npm_config_offline", "true");
    env.Set("npm_config_update_notifier", "false");
  }
};

TEST_F(ProjectRoundTrip, ScaffoldPackPushPullAndRunWithThePackedSDK) {
  CommandEnv publisher;
  Configure(publisher);
  Login(publisher);
  if (HasFatalFailure()) return;

  Outcome init = publisher.Run({"ziruvovod", "init", "demo"});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string project = publisher / "demo";
  InstallNodeModules(project);
  // The scaffold carries a prebuilt dist; without it only the compiler can
  // give the package its entrypoint.
  fs::remove_all(project + "/dist");

  Outcome pack = publisher.Run({"ziruvovod", "pack", "demo"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  const std::string digest = LineValue(pack.out, "Digest");
  ASSERT_TRUE(digest.starts_with("sha256:")) << pack.out;
  EXPECT_TRUE(fs::is_regular_file(project + "/dist/index.js")) << pack.err;
  EXPECT_TRUE(fs::is_regular_file(project + "/dist/index.d.ts")) << pack.err;
  // The SDK closure is packed; the build's tools are not.
  for (const char* packed : {"  node_modules/@ferrowick/sdk/dist/index.js  ", "  node_modules/roundtrip-format/index.js  ",
                             "  dist/index.js  ", "  package.json  "}) {
    EXPECT_NE(pack.out.find(packed), std::string::npos) << packed << "\n" << pack.out;
  }
  EXPECT_EQ(pack.out.find("node_modules/typescript"), std::string::npos) << pack.out;
  EXPECT_EQ(pack.out.find("node_modules/@types"), std::string::npos) << pack.out;

  Outcome pushed = publisher.Run({"ziruvovod", "push", LineValue(pack.out, "Reference")});
  ASSERT_EQ(pushed.status, 0) << pushed.err << reg_->Log();
  const std::string remote = LineValue(pushed.out, "Canonical reference");
  // The namespace is the login's.
  EXPECT_TRUE(remote.starts_with(reg_->Host() + "/standin/")) << pushed.out;
  EXPECT_EQ(LineValue(pushed.out, "Digest"), digest);

  testing::TempDir skopeo;
  EXPECT_EQ(Digest(Skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + remote}, skopeo.path())), digest);

  CommandEnv consumer;
  Configure(consumer);
  Outcome pulled = consumer.Run({"ziruvovod", "pull", remote});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(LineValue(pulled.out, "Digest"), digest) << pulled.out;
  Outcome check = consumer.Run({"ziruvovod", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  Outcome again = consumer.Run({"ziruvovod", "pull", remote});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("Downloading"), std::string::npos) << again.err;

  const base::Context& ctx = base::Context::Background();
  repository::Repository packed{.Root = publisher / ".local/share/velmor/repository-v1", .DefaultRegistry = "",
                                .DefaultNamespace = ""};
  repository::Repository received{.Root = consumer / ".local/share/velmor/repository-v1", .DefaultRegistry = "",
                                  .DefaultNamespace = ""};
  auto original = packed.Resolve(digest);
  ASSERT_TRUE(original) << original.error().message();
  auto copy = received.Resolve(digest);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->LayerDigest, original->LayerDigest);
  EXPECT_EQ(testing::ReadFile(received.Root + "/blobs/" + repository::Key(copy->LayerDigest)),
            testing::ReadFile(packed.Root + "/blobs/" + repository::Key(original->LayerDigest)));

  // The publisher's project, with its node_modules, is gone: whatever the
  // package loads must come from what it carries.
  fs::remove_all(project);
  auto tree = received.Materialize(ctx, *copy);
  ASSERT_TRUE(tree) << tree.error().message();
  testing::TempDir scanned;
  base::RunResult ran = MustRun({kNode22Bin + "/node", "dist/index.js"},
                                {"PATH=" + kNode22Bin + ":/usr/bin:/bin", "HOME=" + consumer.Home(),
                                 "ZIRUVOVOD_ROOT=" + scanned.path()},
                                *tree);
  EXPECT_EQ(ran.stdout_data, "local/demo@0.0.1: readme.exists\n") << ran.stderr_data;
}

}  // namespace roundtrip_test
}  // namespace velmor::realregistry
