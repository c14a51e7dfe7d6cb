// The build with the real toolchains: Node 22 and the npm it bundles, as
// scripts/install-deps installs them, and Debian's npm with its Node 20.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/text.h"
#include "projectbuild/build_fixture_test.h"

namespace velmor::projectbuild {
namespace toolchain_test {

using fixture::Project;
namespace fs = std::filesystem;

const std::string kNode22Bin = VELMOR_NODE22_BIN;

// CI installs the toolchain (VELMOR_REQUIRE_NODE22=1): there a missing one
// fails instead of skipping.
bool Node22Missing() {
  if (fs::exists(kNode22Bin + "/node") && fs::exists(kNode22Bin + "/npm")) return false;
  const char* require = std::getenv("VELMOR_REQUIRE_NODE22");
  if (require != nullptr && std::string(require) == "1") {
    ADD_FAILURE() << "Node 22 is not installed in " << kNode22Bin << " (scripts/install-deps)";
  }
  return true;
}

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A project depending on a package from a file: tarball, its lock file
// written by npm itself, and a build script that records the Node it ran
// under and what the dependency gave it.
void NodeProject(Project& p) {
  fs::remove_all(p.dir + "/node_modules");
  fs::remove(p.dir + "/build.sh");
  fs::create_directories(p.tmp / "dep/package");
  velmor::testing::WriteFile(p.tmp / "dep/package/package.json",
                             R"({"name":"dep","version":"1.0.0","main":"index.js"})", 0644);
  velmor::testing::WriteFile(p.tmp / "dep/package/index.js", "module.exports = 'from dep';\n", 0644);
  ASSERT_EQ(Shell("tar -czf '" + p.dir + "/dep-1.0.0.tgz' -C '" + (p.tmp / "dep") + "' package"), 0);
  p.Write("package.json", R"({"name":"p","version":"1.0.0","private":true,"scripts":{"build":"node build.js"},)"
                          R"("dependencies":{"dep":"file:dep-1.0.0.tgz"}})");
  p.Write("build.js",
          "const fs = require('fs');\nfs.mkdirSync('dist', {recursive: true});\n"
          "fs.writeFileSync('dist/index.js', process.version + ' ' + require('dep') + '\\n');\n");
  ASSERT_EQ(Shell("cd '" + p.dir + "' && PATH='" + kNode22Bin + ":/usr/bin:/bin' HOME='" + p.tmp.path() +
                  "' npm_config_cache='" + (p.tmp / "npm-cache") +
                  "' npm install --package-lock-only --offline --no-audit --no-fund >/dev/null 2>&1"),
            0);
}

// Offline environment of the build: npm may not reach a registry.
BuildEnvironment OfflineEnv(const Project& p, const std::string& path) {
  BuildEnvironment env = p.Env();
  env.Environment[0] = "PATH=" + path;
  env.Environment.push_back("npm_config_cache=" + (p.tmp / "npm-cache"));
  env.Environment.push_back("npm_config_offline=true");
  env.Environment.push_back("npm_config_update_notifier=false");
  return env;
}

// npm ci installs the tarball in the staging copy and the build script
// runs under Node 22, though Debian's Node 20 is the one on our PATH.
TEST(ProjectBuildToolchain, Node22BuildsOffline) {
  if (Node22Missing()) GTEST_SKIP() << "no Node 22 in " << kNode22Bin;
  Project p;
  NodeProject(p);
  BuildEnvironment env = OfflineEnv(p, "/usr/bin:/bin");
  env.NPM = kNode22Bin + "/npm";
  env.Node = fs::exists("/usr/bin/node") ? "/usr/bin/node" : "";
  base::Status st = BuildProjectWithEnvironment(base::Context::Background(), p.Options(), env);
  ASSERT_TRUE(st) << st.error().message() << "\n" << p.output.str();
  EXPECT_EQ(p.Dist(), "v22.14.0 from dep\n");
  EXPECT_FALSE(fs::exists(p.dir + "/node_modules"));
  EXPECT_EQ(p.Leftovers(), std::vector<std::string>());
}

// Debian's npm runs its children under Debian's node: refused, even with
// Node 22 first on our own PATH.
TEST(ProjectBuildToolchain, DebianNodeRefused) {
  if (!fs::exists("/usr/bin/npm") || !fs::exists("/usr/bin/node")) GTEST_SKIP() << "no Debian npm";
  Project p;
  NodeProject(p);
  BuildEnvironment env = OfflineEnv(p, kNode22Bin + ":/usr/bin:/bin");
  env.NPM = "/usr/bin/npm";
  env.Node = kNode22Bin + "/node";
  FILE* f = ::popen("/usr/bin/node --version", "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  const std::string version = base::TrimSpace(std::fgets(buf, sizeof buf, f) ? buf : "");
  ::pclose(f);
  if (version.starts_with("v22.")) GTEST_SKIP() << "Debian's node is " << version;
  base::Status st = BuildProjectWithEnvironment(base::Context::Background(), p.Options(), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "build failed: Node \"" + version + "\" does not match the supported execution runtime (v22.x)");
  EXPECT_FALSE(fs::exists(p.dir + "/dist"));
}

}  // namespace toolchain_test
}  // namespace velmor::projectbuild
