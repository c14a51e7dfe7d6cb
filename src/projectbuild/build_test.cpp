#include "projectbuild/build.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/build_config.h"
#include "projectbuild/build_fixture_test.h"
#include "support/process_gone.h"

namespace velmor::projectbuild {
namespace build_test {

using fixture::Project;
namespace fs = std::filesystem;

base::Status Build(Project& p, const std::string& builder = "local") {
  return BuildProjectWithEnvironment(base::Context::Background(), p.Options(builder), p.Env());
}

// Projects with nothing to build succeed without touching the state root
// or starting a child; broken build scripts fail before either.
TEST(ProjectBuild, WhetherThereIsABuild) {
  struct Case {
    const char* name;
    const char* packageJSON;  // null: no package.json
    const char* error;        // null: success with nothing run
  };
  const Case cases[] = {
      {"no package.json", nullptr, nullptr},
      {"no scripts", R"({"name":"p"})", nullptr},
      {"null document", "null", nullptr},
      {"null scripts", R"({"scripts":null})", nullptr},
      {"no build script", R"({"scripts":{"test":"x"}})", nullptr},
      {"blank build", R"({"scripts":{"build":"  \t"}})", "package.json scripts.build must be a non-empty string"},
      {"numeric build", R"({"scripts":{"build":1}})", "package.json scripts.build must be a non-empty string"},
      {"null build", R"({"scripts":{"build":null}})", "package.json scripts.build must be a non-empty string"},
      {"not JSON", "{", "parse package.json: "},
      {"array", "[]", "parse package.json: "},
      {"scripts a list", R"({"scripts":[]})", "parse package.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    fs::remove(p.dir + "/package.json");
    if (c.packageJSON != nullptr) p.Write("package.json", c.packageJSON);
    base::Status st = Build(p);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
    EXPECT_FALSE(fs::exists(p.state));
    EXPECT_TRUE(p.Log().empty());
  }
}

TEST(ProjectBuild, RefusalsBeforeAnyLock) {
  Project p;
  pack::BuildOptions o = p.Options("podman");
  base::Status st = BuildProjectWithEnvironment(base::Context::Background(), o, p.Env());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(unsupported builder "podman"; supported builders: local, docker)");

  for (const std::string& inside : {p.dir, p.dir + "/state"}) {
    o = p.Options();
    o.BuildStateDir = inside;
    st = BuildProjectWithEnvironment(base::Context::Background(), o, p.Env());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "build state root must be outside the project directory");
  }
  EXPECT_FALSE(fs::exists(p.dir + "/state"));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  st = BuildProjectWithEnvironment(ctx, p.Options(), p.Env());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("build canceled before filesystem access: ")) << st.error().message();
  EXPECT_FALSE(fs::exists(p.state));
  EXPECT_TRUE(p.Log().empty());
}

// With node_modules in the project npm ci is skipped; the build script runs
// in the staging copy beside the project with npm's directory first on
// PATH, and its dist replaces the project's.
TEST(ProjectBuild, LocalBuildPublishesFromTheStagingCopy) {
  Project p;
  p.Write("dist/old.js", "old\n");
  base::Status st = Build(p);
  ASSERT_TRUE(st) << st.error().message();
  const auto log = p.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("npm run build cwd=" + p.parent + "/.ziruvovod-build-")) << log[0];
  EXPECT_TRUE(log[0].ends_with(" path=" + p.tools)) << log[0];
  EXPECT_EQ(p.Dist(), "fresh\n");
  EXPECT_FALSE(fs::exists(p.dir + "/dist/old.js"));
  EXPECT_TRUE(p.Leftovers().empty());
}

// Without node_modules the lock file decides: npm ci runs in the staging
// copy from either lock file, and without one the build is refused.
TEST(ProjectBuild, LocalBuildWithoutNodeModules) {
  {
    Project p;
    fs::remove_all(p.dir + "/node_modules");
    p.Write("npm-shrinkwrap.json", "{}");
    base::Status st = Build(p);
    ASSERT_TRUE(st) << st.error().message();
    const auto log = p.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with("npm ci cwd=" + p.parent + "/.ziruvovod-build-")) << log[0];
    EXPECT_TRUE(log[1].starts_with("npm run build ")) << log[1];
    EXPECT_FALSE(fs::exists(p.dir + "/node_modules"));
  }
  {
    Project p;
    fs::remove_all(p.dir + "/node_modules");
    p.Write("dist/index.js", "old\n");
    base::Status st = Build(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "build failed: node_modules was not found and no package-lock.json or npm-shrinkwrap.json to install "
              "from; run npm install or use --builder docker");
    EXPECT_EQ(p.Dist(), "old\n");

    // Only an explicit policy and an existing dist skip the build.
    pack::BuildOptions o = p.Options();
    o.AllowStaleDist = true;
    ASSERT_TRUE(BuildProjectWithEnvironment(base::Context::Background(), o, p.Env()));
    EXPECT_EQ(p.output.str(),
              "Skipping build by explicit stale-dist policy: node_modules was not found, using existing dist/ output\n");
    EXPECT_TRUE(p.Log().empty());
  }
}

// The node checked is the one npm's children find first, next to npm,
// whatever the wiring found on our own PATH.
TEST(ProjectBuild, NodeVersionOfTheChildren) {
  struct Case {
    const char* output;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"v22.4.0", nullptr},
      {"  v22.4.0\n", nullptr},
      {"v20.11.1", R"(build failed: Node "v20.11.1" does not match the supported execution runtime (v22.x))"},
      {"v22", R"(build failed: Node "v22" does not match the supported execution runtime (v22.x))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Project p;
    p.Node(c.output);
    // A Node 22 on our PATH does not stand in for the one next to npm.
    BuildEnvironment env = p.Env();
    fs::create_directories(p.tmp / "ours");
    velmor::testing::WriteFile(p.tmp / "ours/node", "#!/bin/sh\necho v22.9.0\n", 0755);
    env.Node = p.tmp / "ours/node";
    env.Environment[0] = "PATH=" + (p.tmp / "ours") + ":/usr/bin:/bin";
    base::Status st = BuildProjectWithEnvironment(base::Context::Background(), p.Options(), env);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(p.Log().empty());
    }
  }
  Project p;
  BuildEnvironment env = p.Env();
  env.NPM.clear();
  env.NPMError = base::Error::New("not found");
  base::Status st = BuildProjectWithEnvironment(base::Context::Background(), p.Options(), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "build failed: npm was not found; install Node 22/npm, use --builder docker, or explicitly allow stale dist");
}

// Our credentials never reach a project's build script or docker; the
// rest of the environment does.
TEST(ProjectBuild, ChildrenGetNoCredentials) {
  Project p;
  p.Write("build.sh", "env\nmkdir -p dist && echo fresh > dist/index.js\n");
  ASSERT_TRUE(Build(p));
  const std::string printed = p.output.str();
  EXPECT_NE(printed.find("BUILD_LOG=" + p.log), std::string::npos) << printed;
  EXPECT_EQ(printed.find("velmor-secret"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("VELMOR_TOKEN"), std::string::npos) << printed;

  p.Write("package-lock.json", "{}");
  base::Status st = Build(p, "docker");
  ASSERT_TRUE(st) << st.error().message();
  const std::string dockerEnv = velmor::testing::ReadFile(p.log + ".docker-env");
  EXPECT_NE(dockerEnv.find("BUILD_LOG="), std::string::npos);
  EXPECT_EQ(dockerEnv.find("velmor-secret"), std::string::npos) << dockerEnv;
}

// The container build stages a copy without node_modules, gives docker
// exactly our build file and publishes what it wrote out; without output
// it fails and dist stays.
TEST(ProjectBuild, ContainerBuild) {
  Project p;
  p.Write("package-lock.json", "{}");
  p.Write("dist/index.js", "old\n");
  base::Status st = Build(p, "docker");
  ASSERT_TRUE(st) << st.error().message();
  auto log = p.Log();
  ASSERT_EQ(log.size(), 1u);
  const auto words = base::Split(log[0], " ");
  ASSERT_EQ(words.size(), 7u) << log[0];
  EXPECT_EQ(words[1], "build");
  EXPECT_EQ(words[2], "--output");
  EXPECT_TRUE(words[3].starts_with("type=local,dest=" + p.scratch + "/ziruvovod-pack-docker-")) << words[3];
  EXPECT_EQ(words[4], "-f");
  EXPECT_EQ(words[5], words[3].substr(16, words[3].size() - 16 - 4) + "/Dockerfile");
  EXPECT_TRUE(words[6].starts_with(p.parent + "/.ziruvovod-build-")) << words[6];
  EXPECT_EQ(p.Dist(), "container\n");
  EXPECT_TRUE(p.Leftovers().empty());

  p.Write("dist/index.js", "kept\n");
  BuildEnvironment env = p.Env();
  env.Environment.push_back("DOCKER_OMIT_DIST=1");
  st = BuildProjectWithEnvironment(base::Context::Background(), p.Options("docker"), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "docker build did not produce dist/");
  EXPECT_EQ(p.Dist(), "kept\n");
  EXPECT_TRUE(p.Leftovers().empty());
}

TEST(ProjectBuild, ContainerBuildRefusals) {
  Project p;
  p.Write("npm-shrinkwrap.json", "{}");
  BuildEnvironment env = p.Env();
  env.Docker.clear();
  env.DockerError = base::Error::New("not found");
  base::Status st = BuildProjectWithEnvironment(base::Context::Background(), p.Options("docker"), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "docker release build requires package-lock.json and npm ci");
  p.Write("package-lock.json", "{}");
  st = BuildProjectWithEnvironment(base::Context::Background(), p.Options("docker"), env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "build failed: docker was not found; install Docker or use --builder local");
  EXPECT_TRUE(p.Log().empty());
}

TEST(ProjectBuild, ContainerBuildFileBytes) {
  EXPECT_EQ(ContainerBuildFile(),
            "FROM node:22.14.0-alpine3.21@sha256:" + std::string(velmor::build::kNodeBaseImageDigest) +
                " AS build\nWORKDIR /workspace\nCOPY package*.json ./\nRUN npm ci\nCOPY . .\nRUN npm run build\n\n"
                "FROM scratch\nCOPY --from=build /workspace/dist /dist\n");
  EXPECT_EQ(std::string(velmor::build::kNodeBaseImageDigest).size(), 64u);
}

// An interrupt while the build script and a grandchild it left sleeping
// run ends the build at once: both processes gone, no staging copy, dist
// as it was.
TEST(ProjectBuild, CancelKillsTheBuildsProcesses) {
  Project p;
  p.Write("dist/index.js", "old\n");
  p.Write("build.sh", "sleep 300 &\necho $! > \"$BUILD_LOG.grandchild\"\nwait\n");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && !fs::exists(p.log + ".grandchild"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  base::Status st = BuildProjectWithEnvironment(ctx, p.Options(), p.Env());
  canceller.join();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("build failed: ")) << st.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));
  const pid_t grandchild = std::stoi(velmor::testing::ReadFile(p.log + ".grandchild"));
  EXPECT_TRUE(velmor::testing::ProcessGone(grandchild)) << "grandchild " << grandchild << " still there";
  EXPECT_EQ(p.Dist(), "old\n");
  EXPECT_TRUE(p.Leftovers().empty());
}

// A caller's slot keeps the project lock past the build, and a second
// build of the project waits for it: nothing can republish dist while the
// first caller still reads it. A build given its own held lock back works
// under it instead of waiting on itself.
TEST(ProjectBuild, LockHeldForTheCaller) {
  Project p;
  p.Write("build.sh", "echo \"start $(cat stamp)\" >> \"$BUILD_LOG.order\"\nmkdir -p dist && cp stamp dist/index.js\n");
  p.Write("stamp", "first\n");
  pack::BuildLockSlot slot;
  pack::BuildOptions o = p.Options();
  o.Lock = &slot;
  ASSERT_TRUE(BuildProjectWithEnvironment(base::Context::Background(), o, p.Env()));
  ASSERT_TRUE(slot.lock);
  // The same slot again: the held lock is used, not taken a second time
  // (which would wait on ourselves until the deadline).
  auto [bounded, stop] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  base::Status again = BuildProjectWithEnvironment(bounded, o, p.Env());
  stop();
  ASSERT_TRUE(again) << again.error().message();

  p.Write("stamp", "second\n");
  std::atomic<bool> done{false};
  std::thread other([&] {
    pack::BuildOptions o2 = p.Options();
    o2.Stdout = o2.Stderr = nullptr;
    EXPECT_TRUE(BuildProjectWithEnvironment(base::Context::Background(), o2, p.Env()));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  EXPECT_EQ(p.Dist(), "first\n");
  slot.lock.reset();
  other.join();
  EXPECT_EQ(p.Dist(), "second\n");
}

}  // namespace build_test
}  // namespace velmor::projectbuild
