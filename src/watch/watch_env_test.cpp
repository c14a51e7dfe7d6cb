/*
 * Exercises the parser on plain strings, the lookup on real files, links and FIFOs in a temporary
 * tree, the tracking rule in a real Git repository, and the way a file's values cover inherited
 * ones. The tables pair an input with the exact error message, so a change of wording in the
 * implementation has to be made here too. Cases that need a file of another user run only as root.
 * Start paths are resolved first, because the lookup resolves links and its messages contain the
 * resolved path.
 */
#include "watch/watch_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/environment.h"
#include "paths/paths.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::watch {
namespace watch_env_test {

// Covers trimming, CRLF ends, quotes and each parse error. The '$HOME' case shows that values are
// not expanded, and the "export" case that shell syntax is taken as part of the key and refused.
TEST(WatchEnvironment, ParsesLiteralAssignmentsOnly) {
  struct Case {
    std::string text;
    std::string err;
    watchEnvironment want;
  };
  const Case cases[] = {
      {"\n# c\n  VELMOR_PROFILE = work \r\nVELMOR_TOKEN=\nVELMOR_CONFIG_DIR=\"/x y\"\n", "",
       {{"VELMOR_PROFILE", "work"}, {"VELMOR_TOKEN", ""}, {"VELMOR_CONFIG_DIR", "/x y"}}},
      {"VELMOR_API_URL='$HOME'", "", {{"VELMOR_API_URL", "$HOME"}}},
      {"VELMOR_PROFILE", "invalid .velmor.env assignment on line 1", {}},
      {"\nexport VELMOR_TOKEN=x", "unsupported .velmor.env key on line 2", {}},
      {"HOME=/", "unsupported .velmor.env key on line 1", {}},
      {"VELMOR_TOKEN=a\nVELMOR_TOKEN=b", "duplicate .velmor.env key on line 2", {}},
      {"VELMOR_TOKEN=\"a", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN='", "unclosed .velmor.env quote on line 1", {}},
      {"VELMOR_TOKEN=a\rb", "invalid .velmor.env value on line 1", {}},
      {"VELMOR_API_URL=", "VELMOR_API_URL cannot be empty in .velmor.env", {}},
      {"VELMOR_CONFIG_DIR=rel", "VELMOR_CONFIG_DIR must be absolute in .velmor.env", {}},
      {std::string(65537, '#'), ".velmor.env exceeds 64 KiB", {}},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one of the texts is 65537 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto got = parseWatchEnvironment(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Git, when the lookup needs it, runs with the environment of the test process.
base::Result<watchEnvironment> readAt(const std::string& dir) {
  return directoryWatchEnvironment(base::Context::Background(), base::Environment::FromEntries(base::CurrentEnvironment()), dir);
}

// First the climb from a/b/c: a file in a is found from two levels below, then one in a/b takes
// its place. After that, each case puts something unacceptable at a/b/c and expects an error.
TEST(WatchEnvironment, TakesOnlyTheUsersOwnRegularFileFromTheNearestAncestor) {
  testing::TempDir d;
  const std::string top = paths::ResolveLinks(d.path()).value();
  const std::string here = top + "/a/b/c";
  const std::string file = here + "/.velmor.env";
  ASSERT_EQ(::system(("mkdir -p '" + here + "'").c_str()), 0);
  // This expects no .velmor.env in any directory above the temporary one, since the lookup climbs
  // to the root.
  EXPECT_TRUE(readAt(here)->empty());
  EXPECT_EQ(nearestWatchEnvironmentFile(here), "");
  testing::WriteFile(top + "/a/.velmor.env", "VELMOR_PROFILE=outer\n");
  EXPECT_EQ(readAt(here)->at("VELMOR_PROFILE"), "outer");
  EXPECT_EQ(nearestWatchEnvironmentFile(here), top + "/a/.velmor.env");
  testing::WriteFile(top + "/a/b/.velmor.env", "VELMOR_PROFILE=inner\n");
  EXPECT_EQ(readAt(here)->at("VELMOR_PROFILE"), "inner");
  EXPECT_EQ(nearestWatchEnvironmentFile(here), top + "/a/b/.velmor.env");

  // A link of the user's to the user's own file is read.
  ASSERT_EQ(::symlink((top + "/a/.velmor.env").c_str(), file.c_str()), 0);
  ASSERT_TRUE(readAt(here)) << readAt(here).error().message();
  EXPECT_EQ(readAt(here)->at("VELMOR_PROFILE"), "outer");
  ASSERT_EQ(::unlink(file.c_str()), 0);

  // The bare message is for a wrong kind or size; wrong ownership or permissions add the path and
  // the reason. The path is the one looked up, so for a link it names the link and not its target.
  const std::string refused = "invalid .velmor.env: expected a regular file of at most 64 KiB";
  const std::string theirs = refused + "; " + file + " is owned by another user";
  const std::string writable = refused + "; " + file + " is writable by its group or others";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"a directory", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }, refused},
      {"a link to a directory", [&] { ASSERT_EQ(::symlink(top.c_str(), file.c_str()), 0); }, refused},
      {"a FIFO, without waiting for a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, refused},
      {"a link to a FIFO", [&] {
         // The user's own link is followed, and the second open must not wait for a writer either.
         ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink((top + "/fifo").c_str(), file.c_str()), 0);
       }, refused},
      {"writable by the group", [&] {
         testing::WriteFile(file, "VELMOR_PROFILE=x\n", 0620);
         // Set again with chmod because the umask may have removed the group's write bit when the
         // file was created.
         ASSERT_EQ(::chmod(file.c_str(), 0620), 0);
       }, writable},
      {"a link to a file writable by others", [&] {
         testing::WriteFile(top + "/open", "VELMOR_PROFILE=x\n", 0602);
         // The link itself is acceptable here; the refusal comes from the mode of the file it
         // leads to.
         ASSERT_EQ(::chmod((top + "/open").c_str(), 0602), 0);
         ASSERT_EQ(::symlink((top + "/open").c_str(), file.c_str()), 0);
       }, writable},
      {"70,000 bytes", [&] { testing::WriteFile(file, std::string(70000, '#'), 0600); }, refused},
      {"owned by another user", [&] {
         testing::WriteFile(file, "VELMOR_PROFILE=x\n", 0600);
         if (root) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       }, theirs},
      {"another user's link to the user's file", [&] {
         // The target is the outer file that was read without trouble above, so only the owner of
         // the link can cause the refusal.
         ASSERT_EQ(::symlink((top + "/a/.velmor.env").c_str(), file.c_str()), 0);
         if (root) {
           // lchown changes the link itself; chown would follow it and give away the outer file.
           ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
         }
       }, refused + "; " + file + " is a symbolic link of another user"},
      {"a link to another user's file", [&] {
         testing::WriteFile(top + "/theirs", "VELMOR_PROFILE=x\n", 0644);
         if (root) {
           ASSERT_EQ(::chown((top + "/theirs").c_str(), 65534, 65534), 0);
         }
         ASSERT_EQ(::symlink((top + "/theirs").c_str(), file.c_str()), 0);
       }, theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Chosen by the label: a new case that gives a file away must have "another user" in its name,
    // or it will run without root and fail.
    const bool needsRoot = std::string_view(c.what).find("another user") != std::string_view::npos;
    if (needsRoot && !root) continue;  // only root can give a file away
    c.make();
    auto got = readAt(here);
    // The valid file in a/b is not used as a fallback: a refused file ends the lookup.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // Reporting names the file whatever it is.
    EXPECT_EQ(nearestWatchEnvironmentFile(here), file);
    // The next case creates its own entry at the same path, which fails if this one is left there.
    // For a link, rm removes the link and not its target.
    ASSERT_EQ(::system(("rm -rf '" + file + "' '" + top + "/fifo' '" + top + "/open' '" + top + "/theirs'").c_str()), 0);
  }
}

// A cloned repository may route to another service, which asks for its
// own approval, but never to another account on a service already
// approved.
TEST(WatchEnvironment, ATrackedFileCannotChooseTheAccount) {
  testing::gitrepo::Repo repo;
  const std::string root = paths::ResolveLinks(repo.root()).value();
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"VELMOR_TOKEN=stranger", true},
      {"VELMOR_TOKEN=", true},
      {"VELMOR_CONFIG_DIR=/elsewhere", true},
      {"VELMOR_API_URL=https://other.example", false},
      {"VELMOR_PROFILE=work", false},
  };
  // Reading starts one level below the file, so Git has to be asked in the directory where the
  // file was found and not in the one where the lookup began.
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    repo.write(".velmor.env", c.text + "\n");
    // Untracked, every key is the user's own choice.
    EXPECT_TRUE(readAt(root + "/sub"));
    repo.git({"add", ".velmor.env"});
    repo.git({"commit", "-q", "-m", "route"});
    auto got = readAt(root + "/sub");
    if (c.refused) {
      ASSERT_FALSE(got);
      // The part before '=' is the key the message must name: "VELMOR_TOKEN=stranger" gives
      // "VELMOR_TOKEN".
      const std::string key = c.text.substr(0, c.text.find('='));
      EXPECT_EQ(got.error().message(),
                "invalid .velmor.env: " + root + "/.velmor.env is tracked by Git and cannot set " + key);
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
    // Takes the file out of the index as well as the disk, so the next case starts untracked
    // again.
    repo.git({"rm", "-q", ".velmor.env"});
    repo.git({"commit", "-q", "-m", "unroute"});
  }
}

TEST(WatchEnvironment, ACheckoutsFileWinsOverTheInheritedEnvironment) {
  testing::TempDir d;
  const std::string checkout = paths::ResolveLinks(d.path()).value();
  // A fixed set of entries, so the result does not depend on the variables of the machine running
  // the test.
  const auto inherited = base::Environment::FromEntries(
      {"HOME=/home/u", "VELMOR_CONFIG_DIR=/inherited", "VELMOR_TOKEN=inherited", "VELMOR_API_URL=https://a.example"});
  // Reads the file anew at each call, which lets the same helper show the state before and after
  // the file is written. After a failed read it lays an empty map over the inherited values, so
  // the test records the failure without touching a missing value.
  auto routed = [&] {
    auto file = readAt(checkout);
    EXPECT_TRUE(file) << file.error().message();
    return inherited.Overlay(file ? *file : watchEnvironment{});
  };
  // Without a file the inherited values stand.
  EXPECT_EQ(paths::ConfigRoot(routed()).value(), "/inherited");

  testing::WriteFile(checkout + "/.velmor.env", "VELMOR_CONFIG_DIR=/routed/config\nVELMOR_TOKEN=\n");
  const base::Environment env = routed();
  // The configuration root follows the file, like every other key in it.
  EXPECT_EQ(paths::ConfigRoot(env).value(), "/routed/config");
  // An empty value in the file clears the inherited one.
  EXPECT_EQ(env.Lookup("VELMOR_TOKEN"), "");
  // Keys the file leaves out are inherited.
  EXPECT_EQ(env.Get("VELMOR_API_URL"), "https://a.example");
}

}  // namespace watch_env_test
}  // namespace velmor::watch
