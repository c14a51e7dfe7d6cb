/*
 * Runs the repository reader against real repositories in temporary directories and compares its
 * answers with Git's own output or with ids kept from the setup commits. Readers come either from
 * readerFor, which fills in just the root, or from workspaceReader and plainWorkspaceReader, which
 * work out the layout from a directory. Statements inside a test build on one another, and the
 * step tables do too: each step changes the repository the step before left behind, so reordering
 * steps changes what they check. Results pass through errOf or must, so an unexpected failure
 * shows up as differing text.
 */
#include "sourcesnapshot/git_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace velmor::sourcesnapshot {
namespace git_reader_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;
using testing::gitrepo::gitIn;
using testing::gitrepo::trimmed;

base::Context bg() { return base::Context::Background(); }

// The values are positional, so they must follow the field order of gitReader: profile, context,
// environment, root, and an empty gitDir. The fields after these keep their defaults, which means
// this reader knows neither the index path nor the plain Git directories.
gitReader readerFor(const Repo& repo, bool workspace = true) { return gitReader{workspace, bg(), base::Environment::Process(), repo.root(), {}}; }

// Success gives an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds. The auto parameter lets one helper serve results of different value types.
std::string errOf(const auto& r) { return r ? std::string() : r.error().message(); }

// The value of a result, or "<error: ...>" so that a failure shows in the
// comparison instead of crashing the test.
std::string must(const base::Result<std::string>& r) { return r ? *r : "<error: " + r.error().message() + ">"; }

// Each variable set here would send a plain git call to another repository, worktree or index.
// Discovery and listing must still find the repository at the given path.
TEST(GitRunner, OurGitVariablesChangeNothing) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.commitAll();
  repo.write("b.txt", "b\n");
  // Set after the setup commands above, so that the repository is built without these variables
  // and just the reader meets them.
  testing::ScopedEnv env;
  env.Set("GIT_DIR", "/nonexistent/.git");
  env.Set("GIT_WORK_TREE", "/nonexistent");
  env.Set("GIT_INDEX_FILE", (repo.tmp() + "/other-index").c_str());
  // Git uses this variable to hand -c settings to its child processes. If it got through, the
  // repository would count as bare and have no worktree to list.
  env.Set("GIT_CONFIG_PARAMETERS", "'core.bare'='true'");
  auto ws = workspaceReader(bg(), base::Environment::Process(), repo.path(""), true);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->reader.root, repo.root());
  EXPECT_TRUE(ws->reader.gitDir.empty());
  auto listing = ws->reader.worktreeFiles();
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(listing->candidates, (std::vector<std::string>{"a.txt", "b.txt"}));
  // Only a.txt was committed; b.txt is a candidate as an untracked file but has no index entry.
  EXPECT_EQ(listing->tracked.size(), 1u);
}

TEST(GitRunner, FailuresAndOutputBound) {
  Repo repo;
  // The repository has no commit and no such ref, so rev-parse fails. The message names the
  // subcommand that was run.
  auto r = readerFor(repo).run({"rev-parse", "--verify", "nothing"});
  EXPECT_EQ(errOf(r), "git rev-parse failed (requires a local Git worktree with a commit)");
  // Exit status 1 passes only where allowed.
  EXPECT_FALSE(readerFor(repo).runGit("x\n", false, {"check-ignore", "--stdin"}));
  // check-ignore exits with 1 when no given path is ignored, as with x in this empty repository.
  // The same call thus passes or fails by allowExit1 alone.
  EXPECT_TRUE(readerFor(repo).runGit("x\n", true, {"check-ignore", "--stdin"}));

  // The stored blob is 17 + 3 = 20 MiB, a size between the output bounds of the two profiles: the
  // standard reader must refuse it and the workspace reader must return it.
  std::string big(17 * 1024 * 1024, 'x');
  big.replace(0, 20, "12345678901234567890");
  std::string oid = trimmed(repo.git({"hash-object", "-w", "--stdin"}, false, big + big.substr(0, 3 * 1024 * 1024)));
  auto out = readerFor(repo, false).runGit(oid + "\n", true, {"cat-file", "--batch"});
  EXPECT_EQ(errOf(out), "snapshot exceeds upload limits");
  EXPECT_TRUE(readerFor(repo, true).runGit(oid + "\n", true, {"cat-file", "--batch"}));

  // The context is cancelled before the reader exists, so the outcome does not depend on timing.
  // The error must still match ErrCanceled and not be reduced to the general message about a
  // failed git command.
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  cancel();
  gitReader cancelled{true, ctx, base::Environment::Process(), repo.root(), {}};
  auto c = cancelled.run({"status"});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::ErrCanceled()));
}

TEST(WorkspaceReader, GitWorktreePlainDirectoryAndRefusals) {
  Repo repo;
  // Nothing is committed here, so finding the root from a subdirectory must work on an unborn
  // branch as well.
  repo.write("sub/dir/f.txt", "x");
  for (bool flag : {true, false}) {
    auto ws = workspaceReader(bg(), base::Environment::Process(), repo.path("sub/dir"), flag);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(ws->reader.root, repo.root());
  }

  // A directory outside any repository splits the two profiles: the standard one refuses it, while
  // the workspace one pairs it with a temporary Git directory.
  testing::TempDir plain;
  testing::WriteFile(plain / "f.txt", "x");
  EXPECT_EQ(errOf(workspaceReader(bg(), base::Environment::Process(), plain.path(), false)),
            "git rev-parse failed (requires a local Git worktree with a commit)");
  // Kept outside the block, because the path is needed after the result that owns the directory is
  // gone.
  std::string gitDir;
  {
    auto ws = workspaceReader(bg(), base::Environment::Process(), plain.path(), true);
    ASSERT_TRUE(ws) << ws.error().message();
    gitDir = ws->reader.gitDir;
    EXPECT_EQ(ws->reader.root, plain.path());
    ASSERT_FALSE(gitDir.empty());
    EXPECT_TRUE(fs::path(gitDir).filename().string().starts_with("velmor-workspace-git-"));
    struct stat st;
    ASSERT_EQ(::stat(gitDir.c_str(), &st), 0);
    // Owner access alone: the directory will hold data about the user's files in a shared
    // temporary location.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary Git directory has no commit, which must read as an empty id and not as an
    // error.
    auto head = workspaceHead(ws->reader);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(*head, "");
    auto listing = ws->reader.worktreeFiles();
    ASSERT_TRUE(listing) << listing.error().message();
    EXPECT_EQ(listing->candidates, std::vector<std::string>{"f.txt"});
  }
  // Leaving the block destroyed ws, and the workspaceCleanup inside it removed the directory.
  EXPECT_FALSE(fs::exists(gitDir));

  EXPECT_EQ(errOf(workspaceReader(bg(), base::Environment::Process(), plain / "f.txt", true)), "workspace is not a directory");

  // A .git entry that leads nowhere is a broken repository, not a plain
  // directory.
  testing::TempDir broken;
  testing::WriteFile(broken / ".git", "gitdir: /nonexistent/place\n");
  // inner has no .git of its own, so the search has to climb to the broken entry above it. Even
  // with the workspace flag on, no temporary Git directory may take its place.
  fs::create_directories(broken / "inner");
  EXPECT_EQ(errOf(workspaceReader(bg(), base::Environment::Process(), broken / "inner", true)),
            "git rev-parse failed (requires a local Git worktree with a commit)");
}

// An unborn branch gives an empty id; a branch, a detached HEAD and a linked worktree each give
// the commit checked out there.
TEST(WorkspaceHead, UnbornDetachedAndLinkedWorktree) {
  Repo repo;
  EXPECT_EQ(must(workspaceHead(readerFor(repo))), "");
  repo.write("a", "1");
  std::string c1 = repo.commitAll();
  repo.write("a", "2");
  std::string c2 = repo.commitAll();
  EXPECT_EQ(must(workspaceHead(readerFor(repo))), c2);
  repo.git({"checkout", "-q", "--detach", c1});
  EXPECT_EQ(must(workspaceHead(readerFor(repo))), c1);

  std::string linked = repo.tmp() + "/linked";
  // The main worktree is detached at c1 while the linked one starts at c2, so the answer c2 shows
  // that the linked worktree's own HEAD was read.
  repo.git({"worktree", "add", "-q", "-b", "side", linked, c2});
  auto ws = workspaceReader(bg(), base::Environment::Process(), linked, false);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->reader.root, linked);
  EXPECT_EQ(*workspaceHead(ws->reader), c2);
}

// HEAD asked again gives Git's answer whether it stayed or moved, however
// the refs are kept: the files are read only to confirm that it stayed.
TEST(WorkspaceHead, AskedAgainAgreesWithGit) {
  Repo repo;
  repo.write("a", "1");
  repo.commitAll();
  std::string linked = repo.tmp() + "/linked";
  // An empty commit moves HEAD without touching files, and it works in either worktree.
  auto commit = [&](const std::string& dir) { gitIn(dir, {"commit", "-q", "--allow-empty", "-m", "more"}); };
  struct step {
    const char* name;
    std::function<void()> make;
    std::string dir;
  } steps[] = {
      {"loose branch", [] {}, repo.root()},
      {"loose branch moved", [&] { commit(repo.root()); }, repo.root()},
      {"packed branch", [&] { repo.git({"pack-refs", "--all"}); }, repo.root()},
      {"loose ref over a packed one", [&] { commit(repo.root()); }, repo.root()},
      {"detached", [&] { repo.git({"checkout", "-q", "--detach"}); }, repo.root()},
      {"detached moved", [&] { commit(repo.root()); }, repo.root()},
      {"branch at an annotated tag",
       [&] {
         // An annotated tag is an object of its own, so the id written to the branch file is not a
         // commit id. The reader has to arrive at the commit behind the tag, as HEAD^{commit}
         // does.
         repo.git({"tag", "-a", "-m", "t", "annotated"});
         repo.git({"checkout", "-q", "-b", "tagged"});
         // Git refuses to write this; a ref file may still hold it.
         std::ofstream(repo.root() + "/.git/refs/heads/tagged") << trimmed(repo.git({"rev-parse", "annotated"})) << "\n";
       },
       repo.root()},
      {"linked worktree", [&] { repo.git({"worktree", "add", "-q", "-b", "side", linked, "HEAD^{commit}"}); }, linked},
      {"linked worktree moved", [&] { commit(linked); }, linked},
  };
  std::string before = trimmed(repo.git({"rev-parse", "HEAD^{commit}"}));
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.make();
    // Asserted in each step: without a reader that knows the plain layout, the confirmation from
    // files would go untested.
    auto plain = plainWorkspaceReader(bg(), base::Environment::Process(), st.dir, true);
    ASSERT_TRUE(plain);
    const std::string now = trimmed(gitIn(st.dir, {"rev-parse", "HEAD^{commit}"}));
    // Here before is the answer of the previous step, so it is stale in the steps that commit and
    // still right in the others. The next check passes the current id, which covers the unmoved
    // case in each step.
    EXPECT_EQ(must(workspaceHeadAgain(plain->reader, before)), now);
    EXPECT_EQ(must(workspaceHeadAgain(plain->reader, now)), now);
    before = now;
  }
}

// HEAD, its tree and the base branches read from the repository's files
// are what `cat-file` says, in every layout read; the others are left to
// Git.
TEST(HeadAndRefs, ReadFromTheFilesAgreesWithGit) {
  Repo repo;
  repo.write("a", "1");
  repo.commitAll();
  // A second commit makes HEAD~1 exist and differ from HEAD, so a mix-up between HEAD and a base
  // ref shows in the comparison.
  repo.git({"commit", "-q", "--allow-empty", "-m", "second"});
  std::string linked = repo.tmp() + "/linked";
  const std::string gitDir = repo.root() + "/.git";
  struct step {
    const char* name;
    std::function<void()> make;
    // False marks the layouts in which plainHeadAndRefs must decline and leave the answer to Git.
    bool plain;  // read from the files
    std::string dir;
  } steps[] = {
      {"one branch, loose", [] {}, true, repo.root()},
      {"origin's HEAD names its main",
       [&] {
         repo.git({"update-ref", "refs/remotes/origin/main", "HEAD~1"});
         repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
       },
       true, repo.root()},
      {"packed refs and objects", [&] { repo.git({"gc", "-q"}); }, true, repo.root()},
      {"a name found by a later rule",
       [&] {
         // Git tries a name as written first and under refs/tags/ later. With the branch main
         // deleted, refs/heads/main resolves to refs/tags/refs/heads/main. The checkout comes
         // first because Git will not delete the branch that is checked out.
         repo.git({"checkout", "-q", "-b", "trunk"});
         repo.git({"branch", "-q", "-D", "main"});
         repo.git({"update-ref", "refs/tags/refs/heads/main", "HEAD~1"});
       },
       true, repo.root()},
      {"detached", [&] { repo.git({"checkout", "-q", "--detach"}); }, true, repo.root()},
      {"linked worktree at a commit stored as a delta",
       [&] { repo.git({"worktree", "add", "-q", "-b", "side", linked, "HEAD~1"}); }, false, linked},
      {"linked worktree moved", [&] { gitIn(linked, {"commit", "-q", "--allow-empty", "-m", "side"}); }, true, linked},
      {"a base branch at an annotated tag",
       [&] {
         repo.git({"tag", "-a", "-m", "t", "annotated"});
         // The id in this base branch's file is that of a tag object, so the file alone does not
         // give the commit.
         std::ofstream(gitDir + "/refs/heads/master") << trimmed(repo.git({"rev-parse", "annotated"})) << "\n";
       },
       false, repo.root()},
      {"origin's HEAD leading nowhere",
       [&] {
         // The master left by the step before would by itself make the files reader decline, and
         // the dangling origin HEAD would then not be what is tested.
         fs::remove(gitDir + "/refs/heads/master");
         repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/gone"});
       },
       false, repo.root()},
      {"origin's HEAD leading out of the refs",
       [&] { std::ofstream(gitDir + "/refs/remotes/origin/HEAD") << "ref: refs/../../config\n"; }, false, repo.root()},
      {"unborn branch", [&] { repo.git({"checkout", "-q", "--orphan", "empty"}); }, false, repo.root()},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.make();
    auto plain = plainWorkspaceReader(bg(), base::Environment::Process(), st.dir, true);
    ASSERT_TRUE(plain);
    auto read = plain->reader.plainHeadAndRefs();
    // Checked in both directions: answering where Git should be asked is as much a failure as
    // declining a layout that can be read.
    ASSERT_EQ(read.has_value(), st.plain);
    auto fromGit = workspaceReader(bg(), base::Environment::Process(), st.dir, true);
    ASSERT_TRUE(fromGit);
    auto told = fromGit->reader.resolveHeadAndRefs();
    ASSERT_TRUE(told) << told.error().message();
    // This call may fall back to Git, so it has to agree in the steps where the files give no
    // answer too.
    auto viaPlain = plain->reader.resolveHeadAndRefs();
    ASSERT_TRUE(viaPlain) << viaPlain.error().message();
    // When the files gave no answer, viaPlain takes the second place and is compared twice, which
    // avoids dereferencing an empty optional.
    for (const gitReader::headAndRefs* got : {&*viaPlain, read ? &*read : &*viaPlain}) {
      EXPECT_EQ(got->head, told->head);
      EXPECT_EQ(got->headTree, told->headTree);
      EXPECT_EQ(got->refs, told->refs);
    }
  }
}

// The branch read from the HEAD file is the one Git names, in every case
// where the short name could mislead as well as the plain ones.
TEST(WorkspaceBranch, AgreesWithSymbolicRef) {
  Repo repo;
  repo.write("a", "1");
  const std::string c1 = repo.commitAll();
  std::string linked = repo.tmp() + "/linked";
  struct step {
    const char* name;
    std::function<void()> make;
    std::string dir;
  } steps[] = {
      {"branch", [] {}, repo.root()},
      {"branch with a slash", [&] { repo.git({"checkout", "-q", "-b", "feature/x"}); }, repo.root()},
      {"detached", [&] { repo.git({"checkout", "-q", "--detach"}); }, repo.root()},
      {"loose tag of the branch's name", [&] { repo.git({"checkout", "-q", "-b", "dup"}); repo.git({"tag", "dup"}); },
       repo.root()},
      {"packed tag of the branch's name",
       [&] {
         // With a tag of the same name, the short name packed would mean the tag, so Git prints
         // heads/packed. Once packed, the tag has no file of its own and must be found in
         // packed-refs.
         repo.git({"checkout", "-q", "-b", "packed"});
         repo.git({"tag", "packed"});
         repo.git({"pack-refs", "--all"});
       },
       repo.root()},
      {"linked worktree", [&] { repo.git({"worktree", "add", "-q", "-b", "side", linked, c1}); }, linked},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.make();
    auto plain = plainWorkspaceReader(bg(), base::Environment::Process(), st.dir, true);
    ASSERT_TRUE(plain);
    // On a detached HEAD this command prints nothing and exits with 1, so want is then empty and
    // branch() must return an empty string without an error.
    std::string want = trimmed(gitIn(st.dir, {"symbolic-ref", "--quiet", "--short", "HEAD"}, true));
    EXPECT_EQ(must(plain->reader.branch()), want);
  }
}

TEST(Baseline, ChoiceOfBaseCommit) {
  Repo repo;
  // An empty head stands for a branch with no commit yet, and its base is empty as well.
  EXPECT_EQ(must(readerFor(repo).baseline("", "")), "");
  // Switching before the first commit means that no branch main comes into being, which the first
  // choice below relies on.
  repo.git({"checkout", "-q", "-b", "work"});
  repo.write("a", "1");
  std::string c1 = repo.commitAll();
  // No origin and no main or master: HEAD itself.
  EXPECT_EQ(must(readerFor(repo).baseline("", c1)), c1);
  repo.git({"branch", "main"});
  repo.write("a", "2");
  std::string c2 = repo.commitAll();
  // main stayed at c1 while work moved on to c2, so their merge base is c1.
  EXPECT_EQ(must(readerFor(repo).baseline("", c2)), c1);
  // origin's branches come first.
  repo.write("a", "3");
  std::string c3 = repo.commitAll();
  // Local main is still at c1 and origin's main now at c2, so the result c2 tells which of the two
  // was used.
  repo.git({"update-ref", "refs/remotes/origin/main", c2});
  EXPECT_EQ(must(readerFor(repo).baseline("", c3)), c2);
  // An explicit base wins over the refs: without it the answer for c3 was c2.
  EXPECT_EQ(must(readerFor(repo).baseline(c1, c3)), c1);
  EXPECT_EQ(errOf(readerFor(repo).baseline("no\"such", c3)), "cannot resolve --base \"no\\\"such\" to a local commit");
  // Unrelated history has no merge base.
  repo.git({"checkout", "-q", "--orphan", "lonely"});
  // A commit on an orphan branch has no parent and thus no ancestor in common with origin/main.
  // The expected result is an error naming that ref, not a fallback to local main or to HEAD.
  repo.write("b", "x");
  std::string lone = repo.commitAll();
  EXPECT_EQ(errOf(readerFor(repo).baseline("", lone)),
            "cannot find a merge base with refs/remotes/origin/main; supply --base");
}

TEST(WorktreeFiles, OddNamesLinksAndNestedRepositories) {
  Repo repo;
  repo.write("plain.txt", "p");
  repo.write("with\nnewline", "n");
  repo.write("with\ttab \"quoted\"", "t");
  repo.write("run.sh", "#!/bin/sh\n", 0755);
  repo.symlink("plain.txt", "link");
  repo.commitAll();
  repo.write("untracked.txt", "u");
  repo.write("ignored.log", "i");
  repo.write(".gitignore", "*.log\n");
  // The nested repository must not turn up among the candidates.
  testing::gitrepo::gitIn(repo.root(), {"init", "-q", "nested"});
  auto listing = readerFor(repo).worktreeFiles();
  ASSERT_TRUE(listing) << listing.error().message();
  // The order is by bytes: a tab (0x09) sorts before a newline (0x0a). The ignored log is absent,
  // while the untracked .gitignore is listed.
  EXPECT_EQ(listing->candidates, (std::vector<std::string>{".gitignore", "link", "plain.txt", "run.sh", "untracked.txt",
                                                           "with\ttab \"quoted\"", "with\nnewline"}));
  // The link is a candidate, but tracked holds entries for regular files alone.
  EXPECT_FALSE(listing->tracked.contains("link"));
  EXPECT_EQ(listing->tracked.at("run.sh").mode, "100755");
  EXPECT_EQ(listing->tracked.at("with\nnewline").oid, trimmed(repo.git({"rev-parse", "HEAD:with\nnewline"})));

  auto tree = readerFor(repo).treeEntries(repo.head());
  ASSERT_TRUE(tree) << tree.error().message();
  // Five paths were committed; the four left are plain.txt, run.sh and the two with odd names.
  ASSERT_EQ(tree->size(), 4u) << "the link is left out";

  // The byte 0xff cannot occur in UTF-8. One such name fails the whole listing, so this check
  // comes last.
  repo.write("bad\xff.txt", "x");
  EXPECT_EQ(errOf(readerFor(repo).worktreeFiles()), "unsupported source path \"bad\\xff.txt\"");
}

TEST(WorktreeFiles, ConflictsAndSubmodulesAreRefused) {
  Repo repo;
  repo.write("f", "base\n");
  repo.commitAll();
  repo.git({"checkout", "-q", "-b", "other"});
  repo.write("f", "other\n");
  repo.commitAll();
  repo.git({"checkout", "-q", "main"});
  repo.write("f", "mine\n");
  repo.commitAll();
  // Both branches changed the same line of f, so the merge stops and leaves f unmerged in the
  // index, which worktreeFiles must refuse.
  repo.git({"merge", "-q", "other"}, true);
  EXPECT_EQ(errOf(readerFor(repo).worktreeFiles()), "resolve Git merge conflicts before reviewing");

  Repo sub;
  sub.write("s", "s");
  sub.commitAll();
  Repo super;
  super.write("top", "t");
  // Newer Git versions refuse to clone a submodule over the file protocol unless this setting
  // allows it.
  super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.root(), "mod"});
  super.commitAll();
  EXPECT_EQ(errOf(readerFor(super).worktreeFiles()), "unsupported tracked file type at \"mod\" (submodules are unsupported)");
  EXPECT_EQ(errOf(readerFor(super).treeEntries(super.head())),
            "unsupported Git tree entry \"mod\" (submodules are unsupported)");
}

TEST(ReadTreeEntries, ContentsHashesAndReasons) {
  for (std::string format : {"sha1", "sha256"}) {
    Repo repo(format);
    repo.write("a.txt", "alpha\n");
    repo.write("same.txt", "alpha\n");
    // The explicit length is needed because a C string would end at the leading zero byte.
    repo.write("bin.dat", std::string("\x00\x01\x02", 3));
    // One byte over the limit of 100 used below; exact.txt has just 100 and must be kept, so the
    // limit is inclusive.
    repo.write("big.txt", std::string(101, 'b'));
    repo.write("x.sh", "echo\n", 0755);
    repo.write("exact.txt", std::string(100, 'e'));
    std::string head = repo.commitAll();
    auto r = readerFor(repo);
    auto tree = r.treeEntries(head);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(tree->front().oid.size(), format == "sha1" ? 40u : 64u);
    std::map<std::string, std::string> blobs;
    SkipMap skipped;
    auto entries = r.readTreeEntries(blobs, &skipped, *tree, 100);
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(skipped, (SkipMap{{"big.txt", std::string(kReasonTooLarge)}, {"bin.dat", std::string(kReasonBinary)}}));
    // Six files less the large and the binary one, sorted by path: a.txt, exact.txt, same.txt,
    // x.sh.
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0], (Entry{"a.txt", Digest("alpha\n"), "100644"}));
    EXPECT_EQ((*entries)[2], (Entry{"same.txt", Digest("alpha\n"), "100644"}));
    EXPECT_EQ((*entries)[3], (Entry{"x.sh", Digest("echo\n"), "100755"}));
    // Content is stored once per digest, so a.txt and same.txt share a blob and four entries need
    // three.
    EXPECT_EQ(blobs.size(), 3u);
    EXPECT_EQ(blobs[Digest("alpha\n")], "alpha\n");

    // The standard profile keeps binaries and fails on large files.
    std::map<std::string, std::string> blobs2;
    auto std1 = readerFor(repo, false).readTreeEntries(blobs2, nullptr, *tree, 100);
    EXPECT_EQ(errOf(std1), "baseline file exceeds 100 bytes");

    // Contents the worktree supplies are not read from Git, and give the
    // same result.
    std::map<std::string, std::string> blobs3;
    SkipMap skipped3;
    int supplied = 0;
    auto fromWorktree = [&](const gitTreeEntry& e) -> base::Result<std::optional<suppliedContent>> {
      std::string c = testing::ReadFile(repo.path(e.path));
      // The worktree file may stand in just when it hashes to the entry's own object id; otherwise
      // nullopt sends the question to Git. The length of head tells which object format to hash
      // with.
      if (gitBlobHash(c, head.size()) != e.oid) return std::nullopt;
      supplied++;
      return suppliedContent{c, Digest(c), binarySource(c)};
    };
    auto same = r.readTreeEntries(blobs3, &skipped3, *tree, 100, fromWorktree);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *entries);
    EXPECT_EQ(blobs3, blobs);
    EXPECT_EQ(skipped3, skipped);
    EXPECT_EQ(supplied, 5);  // a.txt and same.txt share one object; the large and the binary one still get their reasons
  }
}

TEST(WorktreeFileReader, LimitsLinksAndFileTypes) {
  testing::TempDir dir;
  testing::WriteFile(dir / "exact", std::string(10, 'x'));
  testing::WriteFile(dir / "over", std::string(11, 'x'));
  testing::WriteFile(dir / "exec", "x", 0755);
  fs::create_directories(dir / "realdir");
  testing::WriteFile(dir / "realdir/f", "x");
  ASSERT_EQ(::symlink("realdir", (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("exact", (dir / "link").c_str()), 0);
  // A blocking open of a FIFO with no writer would hang, so the reader has to find out the type
  // beforehand.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto root = base::ConfinedRoot::Open(dir.path());
  ASSERT_TRUE(root);

  auto f = readWorktreeFile(*root, "exact", 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->contents, std::string(10, 'x'));
  EXPECT_EQ(f->mode, "100644");
  EXPECT_EQ(readWorktreeFile(*root, "exec", 10)->mode, "100755");
  auto over = readWorktreeFile(*root, "over", 10);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrFileTooLarge()));
  // The message adds the limit in bytes, yet the error still matches the sentinel checked above.
  EXPECT_EQ(over.error().message(), "file exceeds size limit of 10 bytes");
  EXPECT_TRUE(readWorktreeFile(*root, "link", 10).error().Is(ErrSourceSymlink()));
  // Refused although the link's target lies inside the root: a link at any level counts, not just
  // an escape.
  EXPECT_TRUE(readWorktreeFile(*root, "linkdir/f", 10).error().Is(ErrSourceSymlink()));
  // The link must be reported ahead of the missing file behind it; a plain missing name gives a
  // not-exist error instead.
  EXPECT_TRUE(readWorktreeFile(*root, "linkdir/missing", 10).error().Is(ErrSourceSymlink()));
  EXPECT_TRUE(readWorktreeFile(*root, "fifo", 10).error().Is(ErrNotRegularFile()));
  EXPECT_TRUE(readWorktreeFile(*root, "realdir", 10).error().Is(ErrNotRegularFile()));
  EXPECT_TRUE(base::IsNotExist(readWorktreeFile(*root, "missing", 10).error()));
  EXPECT_TRUE(readWorktreeFile(*root, "realdir/f", 10));

  // The walk used where openat2 is unavailable answers the same.
  forceWalkForTesting(true);
  EXPECT_TRUE(readWorktreeFile(*root, "linkdir/f", 10).error().Is(ErrSourceSymlink()));
  EXPECT_TRUE(readWorktreeFile(*root, "link", 10).error().Is(ErrSourceSymlink()));
  EXPECT_TRUE(readWorktreeFile(*root, "fifo", 10).error().Is(ErrNotRegularFile()));
  EXPECT_EQ(readWorktreeFile(*root, "realdir/f", 10)->contents, "x");
  // The switch outlives this test, so it has to be turned back. The checks since it was set are
  // EXPECTs, which do not return early on failure, so this line is still reached.
  forceWalkForTesting(false);
}

TEST(GitBlobHash, MatchesHashObject) {
  for (std::string format : {"sha1", "sha256"}) {
    Repo repo(format);
    repo.write("a", "x");
    std::string head = repo.commitAll();
    // Covers no data, a zero byte with a non-text byte, and a large input. A hash that stopped at
    // the zero byte would differ from Git's.
    for (std::string content : {std::string(), std::string("hello\n"), std::string("\0\xff\n", 3), std::string(70000, 'z')}) {
      std::string want = trimmed(repo.git({"hash-object", "--stdin"}, false, content.empty() ? std::string() : content));
      if (content.empty()) want = trimmed(repo.git({"hash-object", "/dev/null"}));
      // The commit above was made for the length of its id, 40 or 64 digits, which selects SHA-1
      // or SHA-256.
      EXPECT_EQ(gitBlobHash(content, head.size()), want) << format;
    }
  }
}

TEST(RepositoryIdentity, RemotesAndLocalDirectories) {
  // Different URL forms of one repository must give one identity: user, password, trailing slash
  // and .git are dropped, the host becomes lower case, and the path keeps its case and a port
  // stays. An empty want marks a remote with no usable host and path, such as a file URL, a path
  // with a space, or one that is too long.
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"git@github.com:Org/Repo.git", "github.com/Org/Repo"},
      {"ssh://git@github.com/Org/Repo", "github.com/Org/Repo"},
      {"https://GitHub.com/Org/Repo.git", "github.com/Org/Repo"},
      {"https://user:pw@github.com/Org/Repo/", "github.com/Org/Repo"},
      {"http://host:8080/a/b.git", "host:8080/a/b"},
      {"git://host/x", "host/x"},
      {"https://host/.git", ""},
      {"https://host/a.git", "host/a"},
      {"file:///srv/repo.git", ""},
      {"https://host/with space", ""},
      {"host:path/repo", ""},
      {"https://host/", ""},
      {"ftp://host/x", ""},
      {"https://host/" + std::string(600, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RepositoryIdentifier(c.remote), c.want) << c.remote;

  testing::TempDir dir;
  fs::create_directories(dir / "my repo");
  ASSERT_EQ(::symlink((dir / "my repo").c_str(), (dir / "alias").c_str()), 0);
  // The expected digest is over the resolved path, since the temporary directory may itself be
  // reached through a link.
  std::string real = fs::canonical(dir / "my repo").string();
  std::string id = LocalRepositoryIdentifier(dir / "alias");
  // The name part is percent-encoded, so the space becomes %20. The digest of the full path keeps
  // directories of the same name apart.
  EXPECT_EQ(id, "local/my%20repo/" + Digest(real));
  // A trailing slash and a symbolic link both lead to the same directory and must not change its
  // id.
  EXPECT_EQ(LocalRepositoryIdentifier(dir / "my repo/"), id);
}

}  // namespace git_reader_test
}  // namespace velmor::sourcesnapshot
