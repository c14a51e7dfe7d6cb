/*
 * Checks destination resolving, placeholder replacement, project creation and the printed
 * instructions, using a temporary directory for whatever touches the disk. The main creation test
 * walks the finished tree for modes, leftover markers and file count, then has other readers
 * accept it: Node.js where installed, and the pack check. The refusal test compares the number of
 * directory entries before and after, so a failed Create may leave nothing behind.
 */
#include "initproject/initproject.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "pack/check.h"
#include "support/tempdir.h"

namespace velmor::initproject {
namespace initproject_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;

// The result is a wait status and not a plain exit code, so only a comparison with 0, meaning
// success, is meaningful.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(ResolveInitDestination, Table) {
  // An empty err marks a case that must succeed. Otherwise err is searched for within the message,
  // which lets some rows give only its beginning.
  struct Case {
    std::string name, path, want, err;
  };
  const Case cases[] = {
      {"my-ziruvovod", "", "my-ziruvovod", ""},
      {" ../work/my-ziruvovod ", "", "../work/my-ziruvovod", ""},
      {"my-ziruvovod", " ../packages ", "../packages/my-ziruvovod", ""},
      {"  ", "x", "", "project name is required"},
      {"a/b", "../packages", "",
       R"(use either a simple name with --path, or a full destination without --path (got name "a/b" and --path "../packages"))"},
      {"a\\b", "p", "", "use either a simple name with --path"},
      {"/abs", "p", "", "use either a simple name with --path"},
  };
  for (const Case& c : cases) {
    auto r = ResolveInitDestination(c.name, c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
    }
  }
}

// The input also holds a marker with an unknown key and an unclosed "{{"; both must come out
// unchanged.
TEST(ApplyPlaceholders, EveryOccurrenceOfEveryKey) {
  EXPECT_EQ(ApplyPlaceholders("{{name}}/{{name}} {{version}} {{other}} {{", {{"name", "x"}, {"version", "1"}}),
            "x/x 1 {{other}} {{");
}

// The project node, npm's tools and the pre-flight read as their own.
TEST(Create, ProjectIsCompleteAndPacksAsIs) {
  TempDir tmp;
  // The directory "parent" does not exist yet, so this also covers making it. The empty SDK
  // selects the default one.
  auto created = Create(tmp / "parent/my-ziruvovod", "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->path, tmp / "parent/my-ziruvovod");
  EXPECT_EQ(created->sdk_name, "TypeScript");
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(created->path); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      // Exact modes are compared, so a result that depended on the umask of whoever runs the test
      // would fail here.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << it->path();
      continue;
    }
    files++;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << it->path();
    std::string content = ReadFile(it->path());
    for (const char* marker : {"{{name}}", "{{version}}", "{{description}}", "{{sdk}}"}) {
      EXPECT_EQ(content.find(marker), std::string::npos) << it->path();
    }
  }
  // Fixes the size of the template: adding or removing a template file means changing this number.
  EXPECT_EQ(files, 18u);
  // The walk above visits only what lies below the root, so the root's own mode is checked
  // separately.
  struct stat root;
  ASSERT_EQ(::stat(created->path.c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0755u);
  // Only the project itself is left in the parent.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "parent"), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadFile(created->path + "/fixtures/vulnerable/.gitkeep"), "\n");
  EXPECT_NE(ReadFile(created->path + "/ziruvovod.yaml").find("name: local/my-ziruvovod\n"), std::string::npos);

  // Machines without Node.js skip this part and still run the rest. The script checks that both
  // package files parse and agree on the name and version filled in from the template.
  if (Sh("command -v node >/dev/null") == 0) {
    const std::string p = created->path;
    EXPECT_EQ(Sh("cd '" + p + "' && node -e '"
                 "const fs=require(\"fs\");"
                 "const pkg=JSON.parse(fs.readFileSync(\"package.json\"));"
                 "const lock=JSON.parse(fs.readFileSync(\"package-lock.json\"));"
                 "JSON.parse(fs.readFileSync(\"tsconfig.json\"));"
                 "if(pkg.name!==\"my-ziruvovod\"||pkg.version!==\"0.0.1\")process.exit(2);"
                 "if(lock.name!==pkg.name||lock.packages[\"\"].version!==\"0.0.1\"||lock.lockfileVersion!==3)process.exit(3);'"),
              0);
    EXPECT_EQ(Sh("cd '" + p + "' && node --check dist/index.js"), 0);
  }
  // The generated project must pass with no edits and no warnings, so that the pack commands
  // suggested after creation work at once.
  auto check = pack::Check(base::Context::Background(), pack::Options{.Dir = created->path});
  ASSERT_FALSE(check.err) << check.err.message();
  EXPECT_EQ(check.preflight.Name, "local/my-ziruvovod");
  EXPECT_EQ(check.preflight.Version, "0.0.1");
  EXPECT_EQ(check.preflight.Runtime, "typescript");
  EXPECT_TRUE(check.preflight.Warnings.empty());
}

TEST(Create, RefusalsCreateNothing) {
  struct Case {
    std::string name;
    std::string dest;  // below the temporary directory
    std::string sdk;
    std::function<void(const TempDir&)> setup;
    std::string want;
  };
  // The blanks around " other " show that the SDK is trimmed before it is looked up and quoted.
  // The dangling link must be refused although following it finds nothing.
  const Case cases[] = {
      {"capitals", "Upper", "", nullptr, R"(project name "Upper" must be a normalized lowercase npm package name)"},
      {"reserved", "node_modules", "", nullptr, R"(project name "node_modules" is reserved by npm or Node.js)"},
      {"sdk", "x", " other ", nullptr, R"(unsupported SDK "other"; supported SDKs: typescript)"},
      {"existing directory", "taken", "", [](const TempDir& t) { fs::create_directory(t / "taken"); },
       "destination already exists: "},
      {"existing file", "taken", "", [](const TempDir& t) { velmor::testing::WriteFile(t / "taken", "x"); },
       "destination already exists: "},
      {"dangling link", "taken", "", [](const TempDir& t) { fs::create_symlink(t / "nowhere", t / "taken"); },
       "destination already exists: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A null setup converts to false and is skipped; calling it would throw.
    if (c.setup) c.setup(tmp);
    // Counted after the setup, so that whatever the case placed there is part of the expected
    // number.
    auto before = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    auto r = Create(tmp / c.dest, c.sdk);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), before);
  }
}

TEST(RenderSuccess, ShellQuotingOfThePath) {
  // One path with a quote covers three uses: shown as it is under Location, quoted in the cd line,
  // and reduced to its last component in the push line.
  std::string text = RenderSuccess("/tmp/it's/my-z", "TypeScript", "linux");
  EXPECT_EQ(text,
            "Creating ziruvovod...\n\n\xe2\x9c\x93 Generated project\n\nLocation\n\n  /tmp/it's/my-z\n\nSDK\n\n"
            "  TypeScript\n\nNext steps\n\n  cd '/tmp/it'\"'\"'s/my-z'\n  npm ci\n  npm run build\n  npm test\n"
            "  velmor ziruvovod pack . --check\n  velmor ziruvovod pack .\n  velmor ziruvovod push my-z:0.0.1\n");
  EXPECT_NE(RenderSuccess("C:/it's/p", "TypeScript", "windows").find("  Set-Location -LiteralPath 'C:/it''s/p'\n"),
            std::string::npos);
}

}  // namespace initproject_test
}  // namespace velmor::initproject
