// A project to build with stand-in tools: an npm that logs each call
// (with its working directory and the first PATH entry) and runs the
// project's build.sh for "run build", a node that prints a chosen version,
// and a docker that logs its arguments, checks the build file and writes
// or omits out/dist. Children run through the real runner.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "pack/create.h"
#include "projectbuild/build.h"
#include "publishing/child_run.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::projectbuild::fixture {

namespace fs = std::filesystem;

inline constexpr const char* kFakeNPM = R"(#!/bin/sh
echo "npm $* cwd=$PWD path=${PATH%%:*}" >> "$BUILD_LOG"
case "$1" in
  ci) mkdir -p node_modules ;;
  run) exec sh ./build.sh ;;
esac
)";

// Fails unless the build file is the one given in EXPECT_DOCKERFILE.
inline constexpr const char* kFakeDocker = R"(#!/bin/sh
echo "docker $*" >> "$BUILD_LOG"
env > "$BUILD_LOG.docker-env"
cmp -s "$5" "$EXPECT_DOCKERFILE" || { echo "unexpected Dockerfile" >&2; exit 3; }
dest=${3#type=local,dest=}
[ -n "$DOCKER_OMIT_DIST" ] && exit 0
mkdir -p "$dest/dist" && echo container > "$dest/dist/index.js"
)";

struct Project {
  velmor::testing::TempDir tmp;
  std::string parent = tmp / "work";
  std::string dir = tmp / "work/project";
  std::string state = tmp / "state";
  std::string tools = tmp / "tools";
  std::string log = tmp / "log";
  std::string scratch = tmp / "scratch";  // TMPDIR: the docker build directories
  std::ostringstream output;
  velmor::testing::ScopedEnv env;

  Project() {
    fs::create_directories(dir);
    fs::create_directories(scratch);
    env.Set("TMPDIR", scratch.c_str());
    fs::create_directories(tools);
    Write("package.json", R"({"name":"p","scripts":{"build":"sh build.sh"}})");
    Write("build.sh", "mkdir -p dist && echo fresh > dist/index.js\n");
    Write("node_modules/dep/index.js", "module.exports = 1;\n");
    Tool("npm", kFakeNPM);
    Node("v22.4.0");
    Tool("docker", kFakeDocker);
    velmor::testing::WriteFile(tmp / "Dockerfile.expected", ContainerBuildFile(), 0644);
  }

  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    velmor::testing::WriteFile(dir + "/" + rel, content, 0644);
  }
  void Tool(const std::string& name, const std::string& script) const {
    velmor::testing::WriteFile(tools + "/" + name, script, 0755);
  }
  void Node(const std::string& version) const { Tool("node", "#!/bin/sh\necho '" + version + "'\n"); }

  BuildEnvironment Env() const {
    BuildEnvironment env;
    env.NPM = tools + "/npm";
    env.Node = tools + "/node";
    env.Docker = tools + "/docker";
    env.Environment = {"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "BUILD_LOG=" + log,
                       "EXPECT_DOCKERFILE=" + (tmp / "Dockerfile.expected"), "VELMOR_TOKEN=velmor-secret-token",
                       "VELMOR_PASSWORD=velmor-secret-password"};
    env.Run = publishing::RunBuild;
    return env;
  }
  pack::BuildOptions Options(const std::string& builder = "local") {
    return pack::BuildOptions{
        .Dir = dir, .Builder = builder, .Stdout = &output, .Stderr = &output, .BuildStateDir = state};
  }

  std::vector<std::string> Log() const {
    if (!fs::exists(log)) return {};
    auto lines = base::Split(base::TrimSpace(velmor::testing::ReadFile(log)), "\n");
    return {lines.begin(), lines.end()};
  }
  std::string Dist() const {
    const std::string f = dir + "/dist/index.js";
    return fs::exists(f) ? velmor::testing::ReadFile(f) : "";
  }
  // Staging copies and docker build directories left behind.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(parent)) {
      if (e.path().filename() != "project") out.push_back(e.path().string());
    }
    // Only ours: npm keeps a compile cache there too.
    for (const auto& e : fs::directory_iterator(scratch)) {
      if (e.path().filename().string().starts_with("ziruvovod-")) out.push_back(e.path().string());
    }
    return out;
  }
};

}  // namespace velmor::projectbuild::fixture
