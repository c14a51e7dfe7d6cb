#include "cmd/ziruvovod/pack.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "support/command_env.h"
#include "support/process_gone.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace pack_test {

namespace fs = std::filesystem;
using velmor::testing::CommandEnv;
using velmor::testing::Outcome;
using velmor::testing::ReadFile;
using velmor::testing::WriteFile;

// A node package whose build the stand-in npm on PATH runs: build.sh of
// the staging copy, logging each start and end.
struct PackEnv {
  CommandEnv env;
  std::string project = env / "proj";
  std::string tools = env / "tools";

  PackEnv() {
    fs::create_directories(project + "/node_modules/dep");
    fs::create_directories(tools);
    Write("ziruvovod.yaml",
          "name: team/reviewer\nversion: 1.2.0\nruntime:\n  name: node\n  version: \"22\"\n"
          "  command: [dist/index.js]\n");
    Write("package.json", R"({"name":"reviewer","scripts":{"build":"sh build.sh"}})");
    Write("node_modules/dep/index.js", "module.exports = 1;\n");
    Write("build.sh",
          "echo \"start $$\" >> \"$BUILD_LOG\"\nmkdir -p dist && echo \"console.log('review');\" > dist/index.js\n"
          "echo \"end $$\" >> \"$BUILD_LOG\"\n");
    WriteFile(tools + "/npm", "#!/bin/sh\n[ \"$1\" = run ] && exec sh ./build.sh\n", 0755);
    WriteFile(tools + "/node", "#!/bin/sh\necho v22.4.0\n", 0755);
    env.Set("PATH", tools + ":/usr/bin:/bin");
    env.Set("BUILD_LOG", env / "build.log");
    env.Set("TMPDIR", env / "tmp");
    fs::create_directories(env / "tmp");
  }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(project + "/" + rel).parent_path());
    WriteFile(project + "/" + rel, content, 0644);
  }
  std::string Repository() const { return env / ".local/share/velmor/repository-v1"; }
  // Our transient directories left beside the project or in TMPDIR.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const std::string& dir : {env.Home(), env / "tmp"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".ziruvovod-") || name.starts_with("ziruvovod-")) out.push_back(e.path().string());
      }
    }
    return out;
  }
};

TEST(ZiruvovodPack, FlagRefusals) {
  PackEnv p;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--json", "--format", "json"}, "--json and --format cannot be combined"},
      {{"--json", "--format", "text"}, "--json and --format cannot be combined"},
      {{"--format", "yaml"}, "--format must be text or json"},
      {{"--builder", "podman"}, "--builder must be local or docker"},
  };
  for (const auto& [flags, want] : cases) {
    std::vector<std::string> args = {"ziruvovod", "pack", p.project};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome o = p.env.Run(args);
    EXPECT_EQ(o.status, 1) << flags.back();
    EXPECT_EQ(o.err, want + "\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(p.project + "/dist"));
}

// The pre-flight builds nothing and creates no repository; packing builds
// first, stores the package under its version and latest, and prints
// only the report on standard output.
TEST(ZiruvovodPack, CheckThenPack) {
  PackEnv p;
  Outcome check = p.env.Run({"ziruvovod", "pack", "--check", p.project});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "runtime entrypoint \"dist/index.js\" is missing from packed files; build output is not ready\n");
  EXPECT_FALSE(fs::exists(p.Repository()));
  EXPECT_FALSE(fs::exists(p.env / "build.log"));

  Outcome packed = p.env.Run({"ziruvovod", "pack", p.project});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.err, "Packing ziruvovod...\n");
  EXPECT_TRUE(packed.out.starts_with("\nName: team/reviewer\nVersion: 1.2.0\nRuntime: typescript\n"
                                     "Runtime Requirement: node@22\nDigest: sha256:"))
      << packed.out;
  EXPECT_NE(packed.out.find("\n  dist/index.js  23 bytes  "), std::string::npos) << packed.out;
  EXPECT_TRUE(packed.out.ends_with("\nStored locally as:\n\nteam/reviewer:1.2.0\nteam/reviewer:latest\n")) << packed.out;
  EXPECT_TRUE(p.Leftovers().empty());

  Outcome ls = p.env.Run({"ziruvovod", "ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(base::Split(base::TrimSpace(ls.out), "\n").size(), 2u) << ls.out;
  EXPECT_NE(ls.out.find(":1.2.0\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(":latest\n"), std::string::npos) << ls.out;

  // Packing again moves nothing: both references already name the digest.
  Outcome again = p.env.Run({"ziruvovod", "pack", "--format", "json", p.project});
  ASSERT_EQ(again.status, 0) << again.err;
  auto doc = base::Parse(again.out);
  ASSERT_TRUE(doc) << again.out;
  EXPECT_EQ((*doc)["schemaVersion"], 2);
  EXPECT_EQ((*doc)["command"], "pack");
  const base::JSON& data = (*doc)["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "runtime", "runtimeRequirement", "digest", "reference",
                                            "canonicalReference", "sizeBytes", "references", "files", "warnings"}));
  EXPECT_EQ(data["reference"], "team/reviewer:1.2.0");
  EXPECT_EQ(data["references"], base::JSON::array({"team/reviewer:1.2.0", "team/reviewer:latest"}));
  EXPECT_EQ(data["files"][1]["path"], "dist/index.js");
  EXPECT_EQ(data["files"][1]["sizeBytes"], 23);
  EXPECT_EQ(data["files"][1]["mode"], "0644");
  EXPECT_EQ(data["warnings"], base::JSON::array());
  EXPECT_NE(packed.out.find(data["digest"].get<std::string>()), std::string::npos);
}

// --name renames the local references only; the legacy --json document is
// schema 1 with a deprecation warning, and credential-like files warn.
TEST(ZiruvovodPack, NameOverrideLegacyJSONAndWarnings) {
  PackEnv p;
  p.Write("id_rsa", "not really\n");
  Outcome o = p.env.Run({"ziruvovod", "pack", "--json", "--name", "acme/tool", p.project});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Warning: --json is deprecated; use --format json.\nPacking ziruvovod...\n");
  auto doc = base::Parse(o.out);
  ASSERT_TRUE(doc) << o.out;
  EXPECT_EQ((*doc)["schemaVersion"], 1);
  const base::JSON& data = (*doc)["data"];
  EXPECT_EQ(data["name"], "team/reviewer");
  EXPECT_EQ(data["canonicalReference"], "acme/tool:1.2.0");
  EXPECT_EQ(data["references"], base::JSON::array({"acme/tool:1.2.0", "acme/tool:latest"}));
  EXPECT_FALSE(data.contains("files"));

  Outcome text = p.env.Run({"ziruvovod", "pack", "--check", p.project});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("Package check passed (no build or repository changes).\nName: team/reviewer\n"))
      << text.out;
  EXPECT_TRUE(text.out.ends_with("WARNING [secret-risk] id_rsa: path resembles a credential or private-key file; "
                                 "review before packing\n"))
      << text.out;
}

// Two packs of one project at once: their builds never overlap, both
// store the package and the repository stays healthy.
TEST(ZiruvovodPack, TwoPacksOfOneProject) {
  PackEnv p;
  Outcome a, b;
  std::thread ta([&] { a = p.env.Run({"ziruvovod", "pack", p.project}); });
  std::thread tb([&] { b = p.env.Run({"ziruvovod", "pack", p.project}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  const auto log = base::Split(base::TrimSpace(ReadFile(p.env / "build.log")), "\n");
  ASSERT_EQ(log.size(), 4u);
  // Never interleaved: each start is followed by its own end.
  EXPECT_EQ(log[0].substr(6), log[1].substr(4));
  EXPECT_EQ(log[2].substr(6), log[3].substr(4));
  Outcome check = p.env.Run({"ziruvovod", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(p.Leftovers().empty());
}

// Ctrl-C while the build script waits on a sleeping grandchild ends the
// command within the wait delay: no process, staging copy or new dist.
TEST(ZiruvovodPack, InterruptDuringTheBuild) {
  PackEnv p;
  p.Write("dist/index.js", "old\n");
  p.Write("build.sh", "sleep 300 &\necho $! > \"$BUILD_LOG.grandchild\"\nwait\n");
  base::ChildOptions opts;
  opts.argv = {velmor::testing::VelmorBinary(), "ziruvovod", "pack", p.project};
  opts.env = p.env.Environment();
  opts.dir = p.env.Home();
  opts.stdout_mode = base::Stdio::kNull;
  opts.stderr_mode = base::Stdio::kNull;
  auto child = base::Child::Start(base::Context::Background(), opts);
  ASSERT_TRUE(child) << child.error().message();
  const std::string marker = p.env / "build.log.grandchild";
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child->Pid(), SIGINT), 0);
  auto exit = child->Wait(base::Context::Background());
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_LT(took, std::chrono::seconds(3));
  const pid_t grandchild = std::stoi(ReadFile(marker));
  EXPECT_TRUE(velmor::testing::ProcessGone(grandchild)) << "grandchild " << grandchild << " still there";
  EXPECT_EQ(ReadFile(p.project + "/dist/index.js"), "old\n");
  EXPECT_TRUE(p.Leftovers().empty());
}

}  // namespace pack_test
}  // namespace velmor::cmd
