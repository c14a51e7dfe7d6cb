/*
 * Checks the SDK closure at three levels: the name resolver alone, the walk through a recording
 * callback, and whole packages made by Create. One test lets npm install a small dependency tree
 * and takes Node's own resolution as the expected answer; the others write node_modules by hand.
 * Each test builds its own Project, so no state passes from one to the next.
 */
#include "pack/sdk_closure.h"

#include <set>

#include <gtest/gtest.h>

#include "pack/create.h"
#include "pack/project_fixture.h"

namespace velmor::pack {
namespace sdk_closure_test {

using fixture::PathsOf;
using fixture::Project;
using fixture::Shell;
namespace fs = std::filesystem;

// Written as the entry point wherever Create has to decide that the closure is needed; without an
// SDK load the walk under test would be skipped.
constexpr const char* kLoadsSDK = "require('@ferrowick/sdk');\n";

// The shell returns 0 only when both commands are found, so a machine with node but no npm counts
// as having neither.
bool HaveNPM() { return std::system("command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1") == 0; }

// Packages made with npm pack; dependencies name tarballs by file, so
// npm install needs no registry.
struct Tarballs {
  // Where Pack runs, and so where npm leaves the tarballs.
  std::string dir;
  // Quoted source directories, each with a leading space, so that the string can follow the npm
  // arguments directly.
  std::string sources;
  // Only writes the sources and notes them for Pack. The name is just a scratch directory; the
  // tarball takes its name from package_json, so depb1 becomes dep-b-1.0.0.tgz and two versions of
  // dep-b can be prepared side by side.
  void Add(const std::string& scratch, const std::string& name, const std::string& package_json) {
    std::string src = scratch + "/" + name;
    fs::create_directories(src + "/lib");
    velmor::testing::WriteFile(src + "/package.json", package_json, 0644);
    velmor::testing::WriteFile(src + "/index.js", "module.exports = '" + name + "';\n", 0644);
    // A file in a subdirectory shows that a package is walked below its top level.
    velmor::testing::WriteFile(src + "/lib/util.js", "module.exports = 1;\n", 0644);
    sources += " '" + src + "'";
  }
  // Needs every Add done first, since one npm run packs all the sources. It changes into dir
  // because npm pack writes to the working directory; @ferrowick/sdk 0.1.0 comes out as
  // ferrowick-sdk-0.1.0.tgz.
  void Pack() const { Shell("cd '" + dir + "' && npm pack --silent" + sources + " >/dev/null 2>&1"); }
};

// The real layout npm makes: dep-b 1 at the top, dep-b 2 nested below
// dep-a, which needs it.
void InstallSDK(const Project& p) {
  Tarballs t{p.tmp / "tgz", ""};
  fs::create_directories(t.dir);
  std::string s = p.tmp / "src";
  t.Add(s, "depb1", R"({"name":"dep-b","version":"1.0.0"})");
  t.Add(s, "depb2", R"({"name":"dep-b","version":"2.0.0"})");
  // The tarball path goes into package.json before the tarball exists; that is fine because npm
  // reads it only at install time, after Pack. The sdk asks for dep-b 1 and dep-a for dep-b 2, so
  // no single copy can serve both and npm has to nest one.
  t.Add(s, "depa", R"({"name":"dep-a","version":"1.0.0","dependencies":{"dep-b":"file:)" + t.dir + R"(/dep-b-2.0.0.tgz"}})");
  t.Add(s, "sdk",
         R"({"name":"@ferrowick/sdk","version":"0.1.0","dependencies":{"dep-a":"file:)" + t.dir +
             R"(/dep-a-1.0.0.tgz","dep-b":"file:)" + t.dir + R"(/dep-b-1.0.0.tgz"}})");
  t.Pack();
  Shell("cd '" + p.dir + "' && npm install --offline --no-audit --no-fund --ignore-scripts --silent '" + t.dir +
        "/ferrowick-sdk-0.1.0.tgz' >/dev/null 2>&1");
}

// What Node itself resolves for every dependency of every directory the
// closure reaches, breadth first from the seed: "<from>\t<name>\t<dir>".
std::string NodeClosure(const std::string& project) {
  // The root is made a real path because require.resolve returns real paths, and a relative path
  // between the two would otherwise be wrong. An edge is written out even when its target was seen
  // before. For the tree above that gives three lines: sdk to dep-a, sdk to the top dep-b, and
  // dep-a to its nested dep-b.
  const char* script = R"JS(
const fs = require('fs'), path = require('path');
const root = fs.realpathSync(process.argv[2]);
const queue = ['node_modules/@ferrowick/sdk'], seen = new Set(), out = [];
while (queue.length) {
  const dir = queue.shift();
  if (seen.has(dir)) continue;
  seen.add(dir);
  const deps = Object.keys(JSON.parse(fs.readFileSync(path.join(root, dir, 'package.json'))).dependencies || {}).sort();
  for (const name of deps) {
    const found = path.relative(root, path.dirname(require.resolve(name + '/package.json', {paths: [path.join(root, dir)]})));
    out.push(dir + '\t' + name + '\t' + found);
    queue.push(found);
  }
}
console.log(out.join('\n'));
)JS";
  // The script is put beside the project, not inside it, so it cannot end up among the files to
  // pack.
  velmor::testing::WriteFile(project + "/../closure.js", script, 0644);
  return Shell("node '" + project + "/../closure.js' '" + project + "'");
}

TEST(SDKClosure, NPMLayoutResolvesAsNodeDoes) {
  if (!HaveNPM()) GTEST_SKIP() << "npm and node are needed";
  Project p;
  p.NodePackage();
  p.Write("dist/index.js", kLoadsSDK, 0755);
  InstallSDK(p);
  // Without the nested copy a resolver that looked only at the top level would pass too, so the
  // layout is checked first.
  ASSERT_TRUE(fs::exists(p.Path("node_modules/dep-a/node_modules/dep-b/package.json")));
  auto root = base::ConfinedRoot::Open(p.dir);
  ASSERT_TRUE(root);

  std::string ours;
  // Trimming drops the newline console.log adds; otherwise the last line would be empty and fail
  // the column count.
  for (const std::string& line : base::Split(base::TrimSpace(NodeClosure(p.dir)), "\n")) {
    auto cols = base::Split(line, "\t");
    ASSERT_EQ(cols.size(), 3u) << line;
    auto found = ResolveNodeModule(*root, cols[0], cols[1], cols[0] + "/package.json");
    ASSERT_TRUE(found);
    // Written in the script's own format, so a dependency resolved elsewhere, or to the empty
    // string, shows up as a differing line.
    ours += cols[0] + "\t" + cols[1] + "\t" + *found + "\n";
  }
  EXPECT_EQ(ours, base::TrimSpace(NodeClosure(p.dir)) + "\n");

  auto a = Create(base::Context::Background(), Options{.Dir = p.dir});
  ASSERT_TRUE(a) << a.error().message();
  std::set<std::string> dirs;
  for (const File& f : a->Files) {
    if (!f.Path.starts_with("node_modules/")) continue;
    auto lib = f.Path.find("/lib/");
    // Reduces each file to its package directory: node_modules/dep-a/lib/util.js is cut at /lib/
    // and node_modules/dep-a/index.js at its last slash, and both give node_modules/dep-a.
    dirs.insert(f.Path.substr(0, lib != std::string::npos ? lib : f.Path.rfind('/')));
  }
  const std::set<std::string> want = {"node_modules/@ferrowick/sdk", "node_modules/dep-a",
                                      "node_modules/dep-a/node_modules/dep-b", "node_modules/dep-b"};
  EXPECT_EQ(dirs, want);
  // npm's own bookkeeping is no package: node_modules stays ignored.
  for (const File& f : a->Files) EXPECT_NE(f.Path, "node_modules/.package-lock.json");
  EXPECT_TRUE(a->Close());
}

// A link tree as pnpm makes it: the seed is a link into .pnpm and is
// walked through the link, its files packed under the link's path; both
// scopes are packed, @ferrowick first.
TEST(SDKClosure, LinkedSeedsAndBothScopes) {
  Project p;
  p.NodePackage();
  const std::string store = "node_modules/.pnpm/@ferrowick+sdk@0.1.0/node_modules/@ferrowick/sdk";
  // Nothing installs "nowhere": the walk must pass over such a dependency, not fail.
  p.Write(store + "/package.json", R"({"name":"@ferrowick/sdk","dependencies":{"shared":"1","nowhere":"1"}})");
  p.Write(store + "/index.js", "x");
  // The target is relative to the link's own directory, node_modules/@ferrowick, so ../.pnpm means
  // node_modules/.pnpm.
  p.Link("node_modules/@ferrowick/sdk", "../.pnpm/@ferrowick+sdk@0.1.0/node_modules/@ferrowick/sdk");
  p.Write("node_modules/@quillon/sdk/package.json", R"({"dependencies":{"shared":"1"}})");
  // A nested node_modules is not part of its package's own files. It would count only if a
  // declared dependency resolved into it, and "inner" is declared by no one.
  p.Write("node_modules/@quillon/sdk/node_modules/inner/x.js", "never walked");
  // With no package.json this package simply has no dependencies. Both seeds ask for it, yet it is
  // expected once.
  p.Write("node_modules/shared/index.js", "x");
  std::vector<std::string> order;
  auto root = base::ConfinedRoot::Open(p.dir);
  ASSERT_TRUE(root);
  ASSERT_TRUE(AppendRuntimeSDKNodeModules(*root, [&](const std::string& path) {
    order.push_back(path);
    return base::Status(base::Ok());
  }));
  // The order is checked as well as the set: seeds first, then their dependency, with index.js
  // before package.json inside a package. No path shows the .pnpm store.
  const std::vector<std::string> want = {"node_modules/@ferrowick/sdk/index.js",
                                         "node_modules/@ferrowick/sdk/package.json",
                                         "node_modules/@quillon/sdk/package.json", "node_modules/shared/index.js"};
  EXPECT_EQ(order, want);
}

TEST(SDKClosure, Refusals) {
  struct Case {
    std::string name;
    std::function<void(const Project&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"climbing dependency name",
       [](const Project& p) {
         // Joined to the top node_modules, this name would give node_modules/../../.git, a path
         // above the project.
         p.Write("node_modules/@ferrowick/sdk/package.json", R"({"dependencies":{"../../.git":"1"}})");
         p.Write(".git/config", "[core]\n");
       },
       R"(node_modules/@ferrowick/sdk/package.json depends on "../../.git", which is not an npm package name)"},
      {"backslash in a name",
       [](const Project& p) {
         // In the raw string the JSON escape stands for a single backslash, so the name checked is
         // a\b.
         p.Write("node_modules/@ferrowick/sdk/package.json", R"({"dependencies":{"a\\b":"1"}})");
       },
       "which is not an npm package name"},
      {"seed linked to the project",
       [](const Project& p) { p.Link("node_modules/@ferrowick/sdk", "../.."); },
       "SDK module directory node_modules/@ferrowick/sdk resolves to the project directory"},
      {"dependency linked to the project",
       [](const Project& p) {
         p.Write("node_modules/@ferrowick/sdk/package.json", R"({"dependencies":{"loop":"1"}})");
         // Seen from node_modules, ".." is the project itself; walking it as a package would pack
         // the whole project under node_modules/loop.
         p.Link("node_modules/loop", "..");
       },
       "SDK module directory node_modules/loop resolves to the project directory"},
      {"link inside a package",
       [](const Project& p) {
         p.Write("node_modules/@ferrowick/sdk/index.js", "x");
         // A link that is a package directory is followed, but a link among a package's files is
         // refused, even one to a regular file beside it.
         p.Link("node_modules/@ferrowick/sdk/alias.js", "index.js");
       },
       "unsupported package file type: node_modules/@ferrowick/sdk/alias.js"},
      {"bad package.json",
       [](const Project& p) { p.Write("node_modules/@ferrowick/sdk/package.json", "{"); },
       "parse node_modules/@ferrowick/sdk/package.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.NodePackage();
    p.Write("dist/index.js", kLoadsSDK, 0755);
    c.setup(p);
    auto a = Create(base::Context::Background(), Options{.Dir = p.dir});
    ASSERT_FALSE(a);
    // Searched for, not compared whole, because the parse case goes on with the parser's own text.
    EXPECT_NE(a.error().message().find(c.want), std::string::npos) << a.error().message();
  }
}

TEST(SDKClosure, ResolvesTheNearestInstall) {
  Project p;
  p.Write("node_modules/@ferrowick/sdk/node_modules/zod/package.json", "{}");
  p.Write("node_modules/zod/package.json", "{}");
  p.Write("node_modules/@scope/pkg/package.json", "{}");
  auto root = base::ConfinedRoot::Open(p.dir);
  ASSERT_TRUE(root);
  auto r = [&](const std::string& dir, const std::string& name) {
    auto found = ResolveNodeModule(*root, dir, name, "package.json");
    EXPECT_TRUE(found);
    // An empty string is a valid answer here, so a failure gets a word of its own.
    return found ? *found : "error";
  };
  EXPECT_EQ(r("node_modules/@ferrowick/sdk", "zod"), "node_modules/@ferrowick/sdk/node_modules/zod");
  EXPECT_EQ(r("node_modules/other", "zod"), "node_modules/zod");
  EXPECT_EQ(r("node_modules/other", "@scope/pkg"), "node_modules/@scope/pkg");
  // Installed nowhere is a success with an empty path; only a malformed name is an error, as the
  // loop below checks.
  EXPECT_EQ(r("node_modules/other", "absent"), "");
  // These cover the empty name, dot names, a scope with no package or a climbing one, and slashes
  // beyond the single one a scoped name may have.
  for (const char* bad : {"", ".", "..", "@scope", "@scope/..", "a/b", "@s/a/b", "./x"}) {
    EXPECT_FALSE(ResolveNodeModule(*root, "node_modules/x", bad, "package.json")) << bad;
  }
}

}  // namespace sdk_closure_test
}  // namespace velmor::pack
