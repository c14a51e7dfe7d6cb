/*
 * Drives the decision with small projects and a parsed manifest, and checks which entry points are
 * read, how relative imports are followed, which faults are errors and where the limits lie.
 * Decide is the common path: it parses the YAML, may swap the detection entry point, opens the
 * project as a confined root and asks for the answer. Most cases put an SDK load in one file, so
 * the answer tells whether that file was reached.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "pack/project_fixture.h"
#include "pack/sdk_closure.h"

namespace velmor::pack {
namespace sdk_imports_test {

using fixture::Project;

// The command names a file no test writes, so only the detection entry point can bring the answer
// to yes.
std::string DetectionYAML(const std::string& detection) {
  return "name: a/b\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/absent.js]\ndetection:\n  entrypoint: " +
         detection + "\n";
}

// detection, when given, replaces the parsed one: the manifest reader
// refuses what the decision must still pass over.
base::Result<bool> Decide(const Project& p, const std::string& yaml = fixture::kNodeYAML,
                          const char* detection = nullptr) {
  auto m = manifest::Parse(yaml);
  if (!m) return base::Fail(m.error());
  if (detection) m->Detection.Entrypoint = detection;
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(p.dir));
  return DeclaredEntrypointsNeedSDKClosure(root, *m);
}

TEST(SDKImports, OnlyNodePackagesWithJavaScriptEntryPointsAreRead) {
  struct Case {
    std::string yaml;
    bool want;
  };
  // The upper-case INDEX.JS passes the extension test, which ignores case, but no such file
  // exists, so the answer is no and not an error.
  const Case cases[] = {
      {fixture::kNodeYAML, true},
      {"name: a/b\nruntime:\n  image: node:22\n  command: [dist/index.js]\n", false},
      {"name: a/b\nruntime:\n  name: process\n  version: \"1\"\n  command: [dist/index.js]\n", false},
      {"name: a/b\nruntime:\n  name: node\n  version: \"22\"\n  command: [dist/INDEX.JS]\n", false},  // absent
      {DetectionYAML("dist/main.mjs"), true},
  };
  Project p;
  p.Write("dist/index.js", "import { Ziruvovod } from '@ferrowick/sdk';\n");
  // Loads the SDK as well, so reading it by mistake would turn the last check below to yes.
  p.Write("dist/index.ts", "import { Ziruvovod } from '@ferrowick/sdk';\n");
  // Covers the second scope, a path below the package and a re-export in place of an import.
  p.Write("dist/main.mjs", "export * from '@quillon/sdk/testing'\n");
  for (const Case& c : cases) {
    auto got = Decide(p, c.yaml);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.yaml;
  }
  // The .ts path is set after parsing. The command's file is absent, so a no shows that the .ts
  // file was left unread.
  auto ts = Decide(p, DetectionYAML("dist/main.mjs"), "dist/index.ts");
  ASSERT_TRUE(ts);
  EXPECT_FALSE(*ts);
}

// Relative imports are followed the way Node finds files; the SDK load
// sits at the end of each chain.
TEST(SDKImports, FollowsRelativeImports) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    bool want;
  };
  const std::string sdk = "require('@ferrowick/sdk')";
  // A wanted no is telling where the SDK load lies in a file that must not be reached: run.js
  // behind an existing run, a .json file, a bare package. In the package main case "m" is itself a
  // directory, so its index.mjs is found only after m and m with each extension. The string left
  // open cannot be scanned, and that counts as yes.
  const Case cases[] = {
      {"extension added", {{"dist/index.js", "export { run } from './run'"}, {"dist/run.cjs", sdk}}, true},
      {"file without extension first",
       {{"dist/index.js", "import './run'"}, {"dist/run", "//"}, {"dist/run.js", sdk}},
       false},
      {"package main", {{"dist/index.js", "import './lib'"}, {"dist/lib/package.json", R"({"main":"m"})"}, {"dist/lib/m/index.mjs", sdk}}, true},
      {"index last", {{"dist/index.js", "import './lib'"}, {"dist/lib/index.cjs", sdk}}, true},
      {"query and fragment cut", {{"dist/index.js", "import './a.js?raw#x'"}, {"dist/a.js", sdk}}, true},
      {"parent directory", {{"dist/index.js", "require('../outside.js')"}, {"outside.js", sdk}}, true},
      {"not JavaScript", {{"dist/index.js", "import './data.json'"}, {"dist/data.json", sdk}}, false},
      {"bare names are not followed", {{"dist/index.js", "require('lib')"}, {"node_modules/lib/index.js", sdk}}, false},
      {"cycle", {{"dist/index.js", "import './b.js'"}, {"dist/b.js", "import './index.js'"}}, false},
      {"missing module", {{"dist/index.js", "import './gone.js'"}}, false},
      {"unscannable module", {{"dist/index.js", "import './b.js'"}, {"dist/b.js", "'open"}}, true},
  };
  for (const Case& c : cases) {
    Project p;
    for (const auto& [path, content] : c.files) p.Write(path, content);
    auto got = Decide(p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SDKImports, Errors) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // Both climbing paths fail on their text alone; the files they point to are never created.
  const Case cases[] = {
      {"import above the root", {{"dist/index.js", "import '../../outside.js'"}},
       R"(local JavaScript import "../../outside.js" from "dist/index.js" escapes package root)"},
      {"main above the root", {{"dist/index.js", "import './lib'"}, {"dist/lib/package.json", R"({"main":"../../../x.js"})"}},
       R"(local JavaScript package main "../../../x.js" escapes package root)"},
      {"bad package.json", {{"dist/index.js", "import './lib'"}, {"dist/lib/package.json", R"({"main":1})"}},
       R"(parse local JavaScript package "dist/lib/package.json": )"},
  };
  for (const Case& c : cases) {
    Project p;
    for (const auto& [path, content] : c.files) p.Write(path, content);
    auto got = Decide(p);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, since the parse error ends in the parser's own words.
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  Project p;
  // A directory at the entry point's path is there but is no regular file, so it is an error,
  // unlike a missing one.
  std::filesystem::create_directories(p.Path("dist/index.js"));
  auto got = Decide(p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(R"(inspect JavaScript module "dist/index.js" for SDK imports: )"))
      << got.error().message();
  Project fifo;
  std::filesystem::create_directories(fifo.Path("dist"));
  // Nobody writes to this FIFO: a blocking open would hang the test, so finishing at all is part
  // of the check.
  ASSERT_EQ(::mkfifo(fifo.Path("dist/index.js").c_str(), 0644), 0);
  EXPECT_FALSE(Decide(fifo));
}

TEST(SDKImports, Limits) {
  Project big;
  // Blank source of exactly the limit is read and loads nothing; one byte more is not scanned and
  // gives yes.
  big.Write("dist/index.js", std::string(16 << 20, ' '));
  auto got = Decide(big);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  big.Write("dist/index.js", std::string((16 << 20) + 1, ' '));
  got = Decide(big);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);

  // A chain of exactly 4,096 modules is read to its end; one more is not.
  for (int total : {4096, 4097}) {
    Project p;
    p.Write("dist/index.js", "import './m1.js'");
    // The entry point plus m1 to m(total-1) makes total modules: 4096 is index.js and 4,095
    // others. The last one imports a file that does not exist; resolving drops it, so it does not
    // count towards the limit.
    for (int i = 1; i < total; ++i) {
      p.Write("dist/m" + std::to_string(i) + ".js", "import './m" + std::to_string(i + 1) + ".js'");
    }
    got = Decide(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, total == 4097) << total;
  }
}

}  // namespace sdk_imports_test
}  // namespace velmor::pack
