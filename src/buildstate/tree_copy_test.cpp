/*
 * Checks the guarded copy, the staging copy and the removal on real trees. Limits, refusals and
 * link handling run inside the test process. The read-only cases build a tree, hand it to uid
 * 65534 and run the operation in a child under that uid, because root is not held back by
 * permission bits and would prove nothing. The child reports through its exit code and standard
 * output, and the test then inspects the result itself. Those cases need root and the setpriv
 * tool.
 */
#include "buildstate/tree_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "buildstate/stage.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::buildstate {
namespace tree_copy_test {

namespace fs = std::filesystem;
using velmor::testing::WriteFile;

// Does not follow a link. When lstat fails, the test is marked failed and the result is 0 from the
// zeroed struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Both directories must exist already. A failure to open either comes back as the status, just
// like a failure of the copy.
base::Status copyTree(const std::string& from, const std::string& to, const CopyLimits& limits = {}) {
  VELMOR_ASSIGN(base::ConfinedRoot src, base::ConfinedRoot::Open(from));
  VELMOR_ASSIGN(base::ConfinedRoot dst, base::ConfinedRoot::Open(to));
  return CopyRootTree(base::Context::Background(), src, dst, limits);
}

// Runs one copy or removal in a child of ours, as whoever the test asks:
// "dist FROM TO", "stage PROJECT" (prints the staging path), "remove PATH".
int CopyBody(const std::vector<std::string>& args) {
  // Exit code 0 means done, 1 means failed with the message on standard output, and 2 means the
  // arguments fit no operation. Output carries no newline, since the parent uses it unchanged as a
  // path or message.
  base::Status done = base::Ok();
  if (args.size() == 3 && args[0] == "dist") {
    done = copyTree(args[1], args[2]);
  } else if (args.size() == 2 && args[0] == "stage") {
    auto project = base::ConfinedRoot::Open(args[1]);
    if (!project) return std::printf("%s", project.error().message().c_str()), 1;
    auto staged = StageProject(base::Context::Background(), *project, args[1], StageOptions::Local());
    if (staged) return std::printf("%s", staged->c_str()), 0;
    done = base::Fail(staged.error());
  } else if (args.size() == 2 && args[0] == "remove") {
    done = RemoveTree(args[1]);
  } else {
    return 2;
  }
  if (!done) return std::printf("%s", done.error().message().c_str()), 1;
  return 0;
}
// Registers during static initialisation, so the body is known before main runs. The name must
// match the one runAsNobody passes.
const bool kCopyBody = velmor::testing::RegisterChildBody("buildstate-copy", &CopyBody);

// A code of -1 means the child could not be started or waited for; if it did not start, out holds
// the reason.
struct Outcome {
  int code = -1;
  std::string out;
};

Outcome runAsNobody(std::vector<std::string> args) {
  base::ChildOptions opts = velmor::testing::ChildBodyOptions("buildstate-copy", std::move(args));
  // setpriv goes in front of the child's own command, and "--" ends its options. Supplementary
  // groups are cleared as well, or the child would keep group access inherited from root.
  opts.argv.insert(opts.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto ctx = base::Context::Background();
  auto child = base::Child::Start(ctx, opts);
  if (!child) return {-1, child.error().message()};
  // Output is drained before the wait: a child blocked on a full pipe would otherwise never exit.
  auto out = child->ReadAll(ctx, base::Stream::kStdout, 1 << 20);
  auto exit = child->Wait(ctx);
  return {exit ? exit->exit_code : -1, out ? *out : out.error().message()};
}

// Hands dir and everything below it to the unprivileged user.
void giveToNobody(const std::string& dir) {
  // lchown changes a link itself and not its target. A failed assertion leaves only this helper,
  // and the calling test goes on.
  ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
  }
}

// A build output with read-only directories is copied, given its modes
// and removed again by an owner who is not root: directories are made
// writable while they fill and only then take the output's mode.
TEST(CopyRootTree, ReadOnlyDirectoriesCopyAndRemoveWithoutRoot) {
  // The temporary directory stays with its creator, so it is opened to 0755 to let the other user
  // pass through it.
  velmor::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string src = tmp / "out/dist";
  const std::string dst = tmp / "project/stage";
  WriteFile(src + "/index.js", "main", 0644);
  WriteFile(src + "/ro/a.js", "a", 0444);
  WriteFile(src + "/ro/inner/b.js", "b", 0400);
  fs::create_directories(src + "/empty");
  ::chmod((src + "/ro/inner").c_str(), 0500);
  ::chmod((src + "/ro").c_str(), 0555);
  ::chmod((src + "/empty").c_str(), 0750);
  // The destination gets a mode of its own, 0711, so the check below can tell that the copy left
  // it alone.
  fs::create_directories(dst);
  ::chmod(dst.c_str(), 0711);
  // The parents are handed over too, because removing dst later needs write permission in project.
  giveToNobody(tmp / "out");
  giveToNobody(tmp / "project");

  Outcome copied = runAsNobody({"dist", src, dst});
  ASSERT_EQ(copied.code, 0) << copied.out;
  EXPECT_EQ(modeOf(dst), 0711u);
  EXPECT_EQ(modeOf(dst + "/ro"), 0555u);
  EXPECT_EQ(modeOf(dst + "/ro/a.js"), 0444u);
  EXPECT_EQ(modeOf(dst + "/ro/inner"), 0500u);
  EXPECT_EQ(modeOf(dst + "/ro/inner/b.js"), 0400u);
  EXPECT_EQ(modeOf(dst + "/empty"), 0750u);
  EXPECT_EQ(velmor::testing::ReadFile(dst + "/ro/inner/b.js"), "b");

  // The copy now holds directories at 0555 and 0500, which their owner cannot empty until they are
  // made writable.
  Outcome removed = runAsNobody({"remove", dst});
  ASSERT_EQ(removed.code, 0) << removed.out;
  EXPECT_FALSE(fs::exists(dst));
}

// The staging copy as a user: a read-only node_modules/.bin still gets
// its dependency links, and the builder can remove the copy afterwards.
TEST(StageProject, ReadOnlyDependencyDirectoryStagesWithoutRoot) {
  velmor::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string parent = tmp / "parent";
  const std::string project = parent + "/project";
  WriteFile(project + "/package.json", "{}");
  WriteFile(project + "/node_modules/pkg/bin/run", "run", 0555);
  fs::create_directories(project + "/node_modules/.bin");
  // The target is relative to .bin, so ../pkg/bin/run leads to node_modules/pkg/bin/run.
  fs::create_symlink("../pkg/bin/run", project + "/node_modules/.bin/run");
  ::chmod((project + "/node_modules/.bin").c_str(), 0555);
  giveToNobody(parent);

  Outcome staged = runAsNobody({"stage", project});
  // On failure out holds a message and not a path, so this must stop the test before out is used
  // below.
  ASSERT_EQ(staged.code, 0) << staged.out;
  EXPECT_EQ(modeOf(staged.out + "/node_modules/.bin"), 0555u);
  // Compares the text of the link, which must arrive unchanged and not be resolved or rewritten.
  EXPECT_EQ(fs::read_symlink(staged.out + "/node_modules/.bin/run"), "../pkg/bin/run");

  Outcome removed = runAsNobody({"remove", staged.out});
  ASSERT_EQ(removed.code, 0) << removed.out;
  EXPECT_FALSE(fs::exists(staged.out));
}

TEST(CopyRootTree, RefusesLinksSpecialFilesEmptyOutputAndPassedLimits) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    CopyLimits limits;
    const char* error;  // empty: passes
  };
  // The limit rows share a bound of 2 files and 4 bytes. Two files of 2 bytes meet both bounds
  // exactly and pass; three empty files break only the count, and 2 + 3 = 5 bytes only the size.
  const Case cases[] = {
      {"link", [](const std::string& d) { WriteFile(d + "/a/f", ""); fs::create_symlink("f", d + "/a/l"); }, {},
       "source contains unsupported symlink \"a/l\""},
      // dist/node_modules is no place for dependency links either.
      {"link in node_modules",
       [](const std::string& d) { WriteFile(d + "/f", ""); fs::create_directories(d + "/node_modules");
                                  fs::create_symlink("../f", d + "/node_modules/l"); }, {},
       "source contains unsupported symlink \"node_modules/l\""},
      {"fifo", [](const std::string& d) { WriteFile(d + "/f", ""); ::mkfifo((d + "/p").c_str(), 0600); }, {},
       "source contains unsupported file \"p\""},
      {"only directories", [](const std::string& d) { fs::create_directories(d + "/a/b"); }, {},
       "build produced an empty dist/"},
      {"two files", [](const std::string& d) { WriteFile(d + "/a", "12"); WriteFile(d + "/b", "34"); },
       {.entries = 2, .file_bytes = 4}, ""},
      {"three files",
       [](const std::string& d) {
         for (const char* name : {"/a", "/b", "/c"}) WriteFile(d + name, "");
       },
       {.entries = 2, .file_bytes = 4}, "build output exceeds snapshot limit (2 files, 4 bytes)"},
      {"five bytes", [](const std::string& d) { WriteFile(d + "/a", "12"); WriteFile(d + "/b", "345"); },
       {.entries = 2, .file_bytes = 4}, "build output exceeds snapshot limit (2 files, 4 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmor::testing::TempDir tmp;
    // copyTree opens both roots and creates neither, so they are made before the case fills src.
    fs::create_directories(tmp / "src");
    fs::create_directories(tmp / "dst");
    c.make(tmp / "src");
    base::Status got = copyTree(tmp / "src", tmp / "dst", c.limits);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(RemoveTree, UnlinksALinkWithoutTouchingWhereItLeads) {
  velmor::testing::TempDir tmp;
  WriteFile(tmp / "kept/file", "x");
  fs::create_directories(tmp / "tree");
  fs::create_directory_symlink(tmp / "kept", tmp / "tree/link");
  ASSERT_TRUE(RemoveTree(tmp / "tree"));
  EXPECT_FALSE(fs::exists(tmp / "tree"));
  EXPECT_TRUE(fs::exists(tmp / "kept/file"));
  // Here the path given is itself a link to a directory: the link goes and the file behind it
  // stays.
  fs::create_directory_symlink(tmp / "kept", tmp / "top");
  ASSERT_TRUE(RemoveTree(tmp / "top"));
  EXPECT_TRUE(fs::exists(tmp / "kept/file"));
  EXPECT_TRUE(RemoveTree(tmp / "missing"));

  WriteFile(tmp / "root/stage/sub/f", "x");
  ::chmod((tmp / "root/stage/sub").c_str(), 0500);
  fs::create_directory_symlink(tmp / "kept", tmp / "root/backup");
  auto root = base::ConfinedRoot::Open(tmp / "root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(RemoveTreeBelow(*root, "stage"));
  ASSERT_TRUE(RemoveTreeBelow(*root, "backup"));
  EXPECT_FALSE(fs::exists(tmp / "root/stage"));
  EXPECT_FALSE(fs::exists(tmp / "root/backup"));
  EXPECT_TRUE(fs::exists(tmp / "kept/file"));
  // The parent ".." leads out of root, so the call must fail and leave the sibling directory in
  // place.
  auto escape = RemoveTreeBelow(*root, "../kept");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(fs::exists(tmp / "kept/file"));
}

}  // namespace tree_copy_test
}  // namespace velmor::buildstate
