/*
 * Checks worktree captures end to end against real repositories and plain directories built on
 * disk. captureOf runs a capture and decodes its bytes, and the tests compare the manifest's two
 * sides, its blobs and the facts kept beside it with the disk, with Git's own answers or with an
 * exact error text. expectFaithful and expectKeptManifestAgrees recheck a whole result, the second
 * by capturing again in other output modes, so the worktree must stay as it was in between. Where
 * something has to happen during a capture, a wrapper git placed first on PATH or a child process
 * does it. The last test covers the JSON form and needs no worktree.
 */
#include "sourcesnapshot/capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "sourcesnapshot/capture_json.h"
#include "sourcesnapshot/exclusions.h"
#include "support/child_body.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace velmor::sourcesnapshot {
namespace capture_test {

namespace fs = std::filesystem;
using testing::gitrepo::Repo;
using testing::gitrepo::trimmed;

base::Context bg() { return base::Context::Background(); }

// The outcome of one capture. manifest is filled only if the capture succeeded and its bytes
// decoded; after a failure, capture may still hold facts worth checking, as Skipped does when
// there are no changes.
struct Captured {
  base::Status status;
  Capture capture;
  Manifest manifest;
};

// Without an environment of its own a capture runs under the test's.
Captured captureOf(const std::string& dir, CaptureOptions opts = {.Workspace = true, .Env = base::Environment::Process()}) {
  Captured c;
  opts.Dir = dir;
  c.status = CaptureWorktree(bg(), opts, c.capture);
  if (c.status) {
    auto m = DecodeWorkspace(c.capture.Bytes);
    // EXPECT and not ASSERT, because the fatal form returns without a value and compiles only in
    // functions returning void. A failed decode is recorded and leaves manifest empty.
    EXPECT_TRUE(m) << m.error().message();
    if (m) c.manifest = std::move(*m);
  }
  return c;
}

// The content hash an entry of side names at path, or empty.
std::string hashAt(const std::vector<Entry>& side, const std::string& path) {
  for (const auto& e : side) {
    if (e.Path == path) return e.Hash;
  }
  return std::string();
}

// The manifest a manifest-only capture hands over is exactly what decoding
// the ordinary capture's bytes gives, with the same side facts.
void expectKeptManifestAgrees(const std::string& dir, CaptureOptions opts, const Captured& c) {
  // opts is a copy, so setting Dir and Output here leaves the caller's options alone.
  opts.Dir = dir;
  opts.Output = CaptureOutput::kManifest;
  Capture kept;
  base::Status st = CaptureWorktree(bg(), opts, kept);
  // In a helper, ASSERT leaves only the helper: the test is marked failed but goes on after the
  // call.
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(kept.Snapshot);
  EXPECT_TRUE(kept.Bytes.empty());
  EXPECT_TRUE(kept.Digest.empty());
  // The kept manifest names its contents and reads them when asked.
  auto streamed = EncodedDigest(bg(), *kept.Snapshot);
  ASSERT_TRUE(streamed);
  // Computed while the contents are still in their store, this must equal the digest of the
  // ordinary capture's bytes, or one tree would have two digests depending on the output mode.
  EXPECT_EQ(*streamed, c.capture.Digest);
  // Materialize changes the manifest it is given, so it gets a copy. Afterwards Stored is empty
  // and the contents sit in Blobs, which the comparisons of Encode and Blobs below need.
  Manifest m = *kept.Snapshot;
  ASSERT_TRUE(Materialize(bg(), m));
  EXPECT_FALSE(m.Stored);
  EXPECT_EQ(Encode(m), c.capture.Bytes);
  EXPECT_EQ(m.Base, c.manifest.Base);
  EXPECT_EQ(m.Target, c.manifest.Target);
  EXPECT_EQ(m.Blobs, c.manifest.Blobs);
  EXPECT_TRUE(validate(m, opts.Workspace));
  EXPECT_EQ(kept.BaseTreeHash, c.capture.BaseTreeHash);
  EXPECT_EQ(kept.TargetTreeHash, c.capture.TargetTreeHash);
  EXPECT_EQ(kept.Source, c.capture.Source);
  EXPECT_EQ(kept.Skipped, c.capture.Skipped);
  EXPECT_EQ(kept.GitIdentity, c.capture.GitIdentity);

  // Its digest streamed is the digest of the bytes, without the bytes.
  opts.Output = CaptureOutput::kDigestAndManifest;
  Capture digested;
  ASSERT_TRUE(CaptureWorktree(bg(), opts, digested));
  EXPECT_TRUE(digested.Bytes.empty());
  EXPECT_EQ(digested.Digest, c.capture.Digest);
  ASSERT_TRUE(digested.Snapshot);
  // No Materialize comes first here: EncodeReading fetches the contents itself and must still give
  // the same bytes as the ordinary capture.
  auto encoded = EncodeReading(bg(), *digested.Snapshot);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, c.capture.Bytes);
}

// Empty for success, so comparing it with an expected message also fails when a capture that
// should be refused goes through.
std::string errOf(const base::Status& st) { return st ? std::string() : st.error().message(); }

// Keeps the order of the entries, so a comparison with a literal list checks the manifest's
// sorting as well as its members.
std::vector<std::string> pathsOf(const std::vector<Entry>& side) {
  std::vector<std::string> out;
  for (const auto& e : side) out.push_back(e.Path);
  return out;
}

// sha256sum of a file, by the tool itself.
std::string sha256sum(const std::string& path) {
  // The tool prints the digest as 64 hex digits, then the name. It puts a backslash in front when
  // the name holds a backslash or a newline, so this suits only names without them. A run that
  // fails gives an empty string, which equals no content hash.
  base::Command cmd{.argv = {"sha256sum", path}, .env = base::CurrentEnvironment()};
  auto r = base::Run(bg(), cmd);
  return r ? r->stdout_data.substr(0, 64) : "";
}

// Checks a captured snapshot against the disk and Git: target contents are
// the files' bytes, base contents the base commit's objects.
void expectFaithful(const Repo& repo, const Captured& c) {
  // Compares with the files as they are now, so it must run before the test edits the worktree
  // again. It also expects contents without line-end conversion, since the raw bytes on disk are
  // hashed.
  for (const auto& e : c.manifest.Target) {
    EXPECT_EQ(e.Hash, sha256sum(repo.path(e.Path))) << e.Path;
    EXPECT_EQ(c.manifest.Blobs.at(e.Hash), testing::ReadFile(repo.path(e.Path))) << e.Path;
  }
  for (const auto& e : c.manifest.Base) {
    // BaseRef:path names the blob in the base commit's tree. With an empty BaseRef the same text
    // would name an index entry, so this helper suits captures that have a base commit.
    std::string committed = repo.git({"cat-file", "blob", c.manifest.BaseRef + ":" + e.Path});
    // at() throws for a hash the blobs lack, so an entry whose content was left out fails the test
    // too.
    EXPECT_EQ(c.manifest.Blobs.at(e.Hash), committed) << e.Path;
  }
  EXPECT_EQ(c.capture.Digest, Digest(c.capture.Bytes));
  EXPECT_EQ(c.capture.BaseTreeHash, TreeHash(c.manifest.Base));
  EXPECT_EQ(c.capture.TargetTreeHash, TreeHash(c.manifest.Target));
}

TEST(CaptureWorktreeRepo, ChangesAgainstTheBaseInBothObjectFormats) {
  // The object format changes the length of Git's ids, 40 hex digits or 64, while the manifest's
  // content hashes are SHA-256 in both rounds.
  for (std::string format : {"sha1", "sha256"}) {
    Repo repo(format);
    repo.write("keep.txt", "unchanged\n");
    repo.write("edit.txt", "before\n");
    repo.write("gone.txt", "bye\n");
    repo.write("dir/tool.sh", "#!/bin/sh\n", 0755);
    repo.write("copy.txt", "unchanged\n");
    std::string base = repo.commitAll();
    repo.write("edit.txt", "after\n");
    fs::remove(repo.path("gone.txt"));
    // Git puts a name with double quotes into C-style quoting in its line-based output, so a
    // capture that took such output literally would get this path wrong.
    repo.write("new file \"q\".txt", "fresh\n");
    ::chmod(repo.path("keep.txt").c_str(), 0755);
    repo.git({"config", "remote.origin.url", "git@example.com:Team/Project.git"});

    testing::ScopedEnv env;
    // These variables override Git's search for a repository. The capture is handed the process
    // environment with them in it and must still find the real repository, which it could not do
    // if git obeyed them.
    env.Set("GIT_DIR", "/nonexistent");
    env.Set("GIT_WORK_TREE", "/nonexistent");
    env.Set("GIT_INDEX_FILE", "/nonexistent/index");
    // Starts in a subdirectory; the expected lists still hold the whole tree, with paths relative
    // to the repository's root.
    Captured c = captureOf(repo.path("dir"));
    ASSERT_TRUE(c.status) << c.status.error().message();
    EXPECT_EQ(c.manifest.BaseRef, base);
    EXPECT_EQ(c.manifest.HeadRef, base);
    EXPECT_EQ(pathsOf(c.manifest.Base), (std::vector<std::string>{"copy.txt", "dir/tool.sh", "edit.txt", "gone.txt", "keep.txt"}));
    EXPECT_EQ(pathsOf(c.manifest.Target),
              (std::vector<std::string>{"copy.txt", "dir/tool.sh", "edit.txt", "keep.txt", "new file \"q\".txt"}));
    // Index 3 is keep.txt in the sorted list above: its contents are as committed and only the
    // chmod changed it, so the mode alone must show the change.
    EXPECT_EQ(c.manifest.Target[3].Mode, "100755");
    // Ten entries share six contents: "unchanged" for keep.txt and copy.txt on both sides, the
    // script on both sides, "before", "after", "bye" and "fresh".
    EXPECT_EQ(c.manifest.Blobs.size(), 6u) << "equal contents are kept once";
    expectFaithful(repo, c);
    expectKeptManifestAgrees(repo.path("dir"), {.Workspace = true, .Env = base::Environment::Process()}, c);
    // The remote's scp-style address loses its user and its .git suffix, and the colon becomes a
    // slash. The letter case of the path stays.
    EXPECT_EQ(c.capture.Source, (SourceMetadata{"example.com/Team/Project", "main", base, true}));
    EXPECT_TRUE(c.capture.Skipped.empty());
    // An identity may be absent, depending on the machine's Git configuration, but one that is
    // present must carry a name or an email.
    EXPECT_FALSE(c.capture.GitIdentity && c.capture.GitIdentity->Name.empty() && c.capture.GitIdentity->Email.empty());
  }
}

TEST(CaptureWorktreeRepo, UnbornBranchAndPlainDirectory) {
  Repo repo;
  repo.write("a.txt", "a\n");
  Captured c = captureOf(repo.root());
  ASSERT_TRUE(c.status) << c.status.error().message();
  // Without a commit there is nothing to compare with: both refs and the base side are empty, and
  // the files present all count as added, so the source is dirty.
  EXPECT_EQ(c.manifest.BaseRef, "");
  EXPECT_EQ(c.manifest.HeadRef, "");
  EXPECT_TRUE(c.manifest.Base.empty());
  EXPECT_EQ(pathsOf(c.manifest.Target), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(c.capture.Source.Branch, "main");
  EXPECT_EQ(c.capture.Source.HeadSHA, "");
  EXPECT_TRUE(c.capture.Source.Dirty);
  // With no remote configured, the identifier is made from the local path instead.
  EXPECT_EQ(c.capture.Source.Repository, LocalRepositoryIdentifier(repo.root()));

  testing::TempDir plain;
  testing::WriteFile(plain / "main.c", "int main;\n");
  fs::create_directories(plain / "node_modules/x");
  testing::WriteFile(plain / "node_modules/x/index.js", "x\n");
  Captured p = captureOf(plain.path());
  ASSERT_TRUE(p.status) << p.status.error().message();
  // node_modules is left out although this directory has no ignore file at all.
  EXPECT_EQ(pathsOf(p.manifest.Target), std::vector<std::string>{"main.c"});
  EXPECT_FALSE(p.capture.Source.Branch.empty());
  EXPECT_EQ(p.capture.Source.HeadSHA, "");

  // Without the workspace flag a plain directory is refused.
  Capture out;
  EXPECT_EQ(errOf(CaptureWorktree(bg(), {.Dir = plain.path()}, out)),
            "git rev-parse failed (requires a local Git worktree with a commit)");

  // The earlier snapshot of the turn becomes the base side.
  Manifest initial{.Version = 1, .Scope = "worktree"};
  // main.c differs from the file on disk, and old.log is no longer there but matches the ignore
  // rule written below. The first must show as a change, the second must be filtered out of the
  // base side too.
  initial.Target = {{"main.c", Digest("int x;\n"), "100644"}, {"old.log", Digest("l"), "100644"}};
  initial.Blobs = {{Digest("int x;\n"), "int x;\n"}, {Digest("l"), "l"}};
  testing::WriteFile(plain / ".gitignore", "*.log\n");
  // main.c was skipped in the earlier snapshot, so it has to stay out of both sides now, or it
  // would look added or removed. The entry for x names a path found in neither tree and is not
  // carried into the result.
  SkipMap carried{{"main.c", "binary"}, {"x", ".velmorignore"}};
  Captured i = captureOf(plain.path(), {.Workspace = true, .Initial = &initial});
  ASSERT_TRUE(i.status) << i.status.error().message();
  EXPECT_EQ(pathsOf(i.manifest.Base), std::vector<std::string>{"main.c"});
  EXPECT_EQ(i.capture.Skipped, (SkipMap{{"old.log", "Git ignore rules"}}));
  Captured k = captureOf(plain.path(), {.Workspace = true, .Initial = &initial, .InitialSkipped = &carried});
  ASSERT_TRUE(k.status) << k.status.error().message();
  EXPECT_TRUE(k.manifest.Base.empty());
  EXPECT_EQ(pathsOf(k.manifest.Target), std::vector<std::string>{".gitignore"});
  EXPECT_EQ(k.capture.Skipped, (SkipMap{{"main.c", "binary"}, {"old.log", "Git ignore rules"}}));
  expectKeptManifestAgrees(plain.path(), {.Workspace = true, .Initial = &initial, .InitialSkipped = &carried}, k);
}

TEST(CaptureWorktreeRepo, NoChangesKeepsSkippedPaths) {
  Repo repo;
  repo.write(".velmorignore", "secret.txt\n");
  repo.write("secret.txt", "s\n");
  repo.write("a.txt", "a\n");
  repo.commitAll();
  repo.write("secret.txt", "changed but excluded\n");
  repo.write("build.log", "l\n");
  repo.write(".gitignore", "*.log\n");
  // Commits the edit of secret.txt as well and leaves a clean worktree on main, so base and target
  // are equal. build.log stays out of the commit because the rule ignoring it was written just
  // before.
  repo.commitAll();
  Captured c = captureOf(repo.root(), {.Workspace = true, .ListIgnored = true});
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(c.status.error().Is(ErrNoChanges()));
  EXPECT_EQ(c.status.error().message(),
            "cannot review snapshot: snapshot contains no changes (choose --base to review committed changes)");
  // The skipped paths come back even though the capture fails, so a caller can tell which files
  // were not looked at when it reports that there are no changes.
  EXPECT_EQ(c.capture.Skipped, (SkipMap{{"build.log", "Git ignore rules"}, {"secret.txt", ".velmorignore"}}));
  EXPECT_TRUE(c.capture.Bytes.empty());
  EXPECT_TRUE(c.capture.Digest.empty());
}

TEST(CaptureWorktreeRepo, UntrackedFilesOverTheFileLimitNameTheIgnoreFiles) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.commitAll();
  repo.write("a.txt", "b\n");
  for (int d = 0; d <= 20; d++) fs::create_directories(repo.path("out/" + std::to_string(d)));
  // Writes 20001 files, at most 1000 to a directory: file 19999 goes into out/19 and file 20000
  // alone into out/20, which is why the loop above runs through 20. They are empty, so the number
  // of files is what goes over a limit, not their size.
  for (int i = 0; i <= 20000; i++) testing::WriteFile(repo.path("out/" + std::to_string(i / 1000) + "/" + std::to_string(i)), "");
  Captured c = captureOf(repo.root());
  EXPECT_EQ(errOf(c.status),
            "cannot review snapshot: snapshot exceeds file limit (untracked files are over the limit; list them in "
            ".gitignore or .velmorignore)");
  // Ignored, they are no longer counted.
  repo.write(".velmorignore", "out/\n");
  EXPECT_TRUE(captureOf(repo.root()).status);
}

TEST(CaptureWorktreeRepo, PartialCloneWithoutTheBaseContentSaysHowToFetchIt) {
  Repo origin;
  // Git serves filtered clones only when this is set; otherwise the filter is ignored, the clone
  // is complete and nothing is missing from it.
  origin.git({"config", "uploadpack.allowFilter", "true"});
  origin.write("a.txt", "one\n");
  origin.write("b.txt", "b\n");
  const std::string base = origin.commitAll();
  origin.write("a.txt", "two\n");
  origin.commitAll();
  const std::string clone = origin.tmp() + "/clone";
  testing::gitrepo::gitIn(origin.tmp(), {"clone", "-q", "--filter=blob:none", "file://" + origin.root(), clone});
  testing::WriteFile(clone + "/a.txt", "three\n");
  // The base's a.txt was never fetched; nothing is fetched to capture it.
  const CaptureOptions opts{.Workspace = true, .Base = base, .Env = base::Environment::Process()};
  Captured c = captureOf(clone, opts);
  EXPECT_EQ(errOf(c.status), "the base content is missing from this partial clone; fetch the base with `git fetch "
                             "--refetch --no-filter origin " + base + "` and try again");
  EXPECT_TRUE(c.status.error().Is(ErrNotFetched()));
  // rev-list marks a missing object with a question mark. Finding one after the capture proves
  // that the capture did not make Git fetch the blob behind the user's back.
  EXPECT_NE(testing::gitrepo::gitIn(clone, {"rev-list", "--objects", "--missing=print", "--no-walk", base}).find('?'),
            std::string::npos);
  CaptureOptions inClone = opts;
  inClone.Dir = clone;
  auto baseline = CaptureBaseline(bg(), inClone);
  ASSERT_FALSE(baseline);
  EXPECT_EQ(baseline.error().message(), errOf(c.status));

  // Fetched as the message says, the base is reviewed.
  // A refetch starts Git's housekeeping, detached unless told otherwise:
  // it would still write into the clone as the test's directory goes.
  testing::gitrepo::gitIn(clone, {"-c", "gc.autoDetach=false", "-c", "maintenance.autoDetach=false", "fetch", "-q",
                                  "--refetch", "--no-filter", "origin", base});
  Captured fetched = captureOf(clone, opts);
  ASSERT_TRUE(fetched.status) << errOf(fetched.status);
  EXPECT_EQ(fetched.manifest.Blobs.at(hashAt(fetched.manifest.Base, "a.txt")), "one\n");
}

// Goes through one repository in steps. Each refused file is removed before the next step, because
// a capture stops with one error and a leftover would hide the one expected next.
TEST(CaptureWorktreeRepo, LinksLimitsAndFileTypes) {
  Repo repo;
  repo.write("real/inside.txt", "i\n");
  repo.write("base-big.txt", "small\n");
  repo.write("f", "f\n");
  repo.symlink("real", "dirlink");
  repo.symlink("f", "filelink");
  repo.commitAll();
  repo.symlink("real/inside.txt", "newlink");
  // 64 bytes is exactly the limit set below and is accepted; the 65 bytes of over.txt are one too
  // many.
  repo.write("exact.txt", std::string(64, 'e'));
  repo.write("over.txt", std::string(65, 'o'));
  // The explicit length keeps the final NUL, which a string built from the literal alone would
  // drop.
  repo.write("bin.dat", std::string("\x89PNG\0", 5));
  repo.write("base-big.txt", std::string(10, 'x'));
  const CaptureOptions limited{.Workspace = true, .Env = base::Environment::FromEntries({"VELMOR_REVIEW_MAX_FILE_BYTES=64"})};
  Captured c = captureOf(repo.root(), limited);
  ASSERT_TRUE(c.status) << c.status.error().message();
  // The links, two committed and one untracked, appear neither here nor among the skipped paths,
  // while real/inside.txt is listed once under its real path.
  EXPECT_EQ(pathsOf(c.manifest.Target), (std::vector<std::string>{"base-big.txt", "exact.txt", "f", "real/inside.txt"}));
  EXPECT_EQ(c.capture.Skipped, (SkipMap{{"bin.dat", "binary"}, {"over.txt", "over the review file size limit"}}));
  expectFaithful(repo, c);

  // A committed file above the limit is left out of both sides.
  repo.write("base-big.txt", std::string(100, 'b'));
  repo.commitAll();
  repo.write("base-big.txt", "small again\n");
  repo.write("exact.txt", "edited\n");
  Captured b = captureOf(repo.root(), limited);
  ASSERT_TRUE(b.status) << b.status.error().message();
  EXPECT_EQ(b.capture.Skipped.at("base-big.txt"), "over the review file size limit");
  for (const auto* side : {&b.manifest.Base, &b.manifest.Target}) {
    for (const auto& e : *side) EXPECT_NE(e.Path, "base-big.txt");
  }

  // The standard profile fails instead.
  repo.write("huge.txt", std::string(2 * 1024 * 1024 + 1, 'h'));
  Capture out;
  EXPECT_EQ(errOf(CaptureWorktree(bg(), {.Dir = repo.root()}, out)),
            "capture \"huge.txt\": file exceeds size limit of 2097152 bytes");
  fs::remove(repo.path("huge.txt"));

  // A tracked file replaced by a FIFO is refused, never waited on.
  repo.write("exact.txt", std::string(64, 'e'));
  fs::remove(repo.path("exact.txt"));
  // Opening a FIFO for reading normally blocks until a writer comes, so a capture that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo(repo.path("exact.txt").c_str(), 0600), 0);
  EXPECT_EQ(errOf(captureOf(repo.root()).status), "capture \"exact.txt\": not a regular file");
  fs::remove(repo.path("exact.txt"));

  // LFS pointer text stands in for content the snapshot cannot have.
  repo.write("model.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, '0') + "\nsize 12\n");
  EXPECT_EQ(errOf(captureOf(repo.root()).status),
            "cannot review snapshot: LFS content unavailable: model.bin (choose --base to review committed changes)");
  fs::remove(repo.path("model.bin"));

  // A tracked file replaced by a directory.
  fs::remove(repo.path("f"));
  // Git's index still lists f as a file, so the path is looked at and found to be a directory.
  fs::create_directories(repo.path("f/sub"));
  testing::WriteFile(repo.path("f/sub/x"), "x");
  EXPECT_EQ(errOf(captureOf(repo.root()).status), "capture \"f\": not a regular file");
}

TEST(CaptureWorktreeRepo, ContentLimitOfTheStandardProfile) {
  Repo repo;
  repo.write("seed", "s");
  repo.commitAll();
  // Nine files of 2 MiB make 18 MiB, over the 16 MiB total. Each is exactly at the limit for a
  // single file, so that check does not fire first; a different letter per file keeps the contents
  // distinct.
  for (int i = 0; i < 9; i++) repo.write("f" + std::to_string(i), std::string(2 * 1024 * 1024, static_cast<char>('a' + i)));
  Capture out;
  EXPECT_EQ(errOf(CaptureWorktree(bg(), {.Dir = repo.root()}, out)), "snapshot content exceeds 16 MiB");
  // Equal contents count once.
  for (int i = 0; i < 9; i++) repo.write("f" + std::to_string(i), std::string(2 * 1024 * 1024, 'a'));
  EXPECT_TRUE(CaptureWorktree(bg(), {.Dir = repo.root()}, out));
}

TEST(CaptureWorktreeRepo, RefusedRepositories) {
  Repo sparse;
  sparse.write("a/x", "1");
  sparse.write("b/y", "2");
  sparse.commitAll();
  sparse.git({"sparse-checkout", "set", "a"});
  EXPECT_EQ(errOf(captureOf(sparse.root()).status), "sparse worktrees are unsupported; review a full checkout");

  Repo repo;
  // Git accepts both a newline and a byte that is not UTF-8 in a name. The error shows them
  // escaped, so the message stays on one printable line.
  repo.write("bad\nname\xff", "x");
  EXPECT_EQ(errOf(captureOf(repo.root()).status), "unsupported source path \"bad\\nname\\xff\"");
}

TEST(CaptureWorktreeRepo, StagedThenUndoneIsDirty) {
  Repo repo;
  repo.write("a", "1\n");
  repo.commitAll();
  // Leaves main at the first commit while work moves on with b. The base is then main's commit and
  // the capture has a change to show even when the worktree is clean.
  repo.git({"branch", "-M", "work"});
  repo.git({"branch", "main"});
  repo.write("b", "2\n");
  std::string head = repo.commitAll();
  repo.write("a", "changed\n");
  repo.git({"add", "a"});
  // The worktree file equals HEAD again, but the index still holds "changed". Only a check that
  // compares the index with HEAD finds this dirty; the reset below puts the index back.
  repo.write("a", "1\n");
  Captured c = captureOf(repo.root());
  ASSERT_TRUE(c.status) << c.status.error().message();
  EXPECT_NE(c.manifest.BaseRef, head) << "the base is main's commit";
  EXPECT_TRUE(c.capture.Source.Dirty);
  EXPECT_EQ(c.capture.Source.Branch, "work");
  repo.git({"reset", "-q", "a"});
  Captured clean = captureOf(repo.root());
  ASSERT_TRUE(clean.status);
  EXPECT_FALSE(clean.capture.Source.Dirty);
  expectFaithful(repo, clean);

  // Detached HEAD: no branch.
  repo.git({"checkout", "-q", "--detach"});
  Captured detached = captureOf(repo.root());
  ASSERT_TRUE(detached.status);
  EXPECT_EQ(detached.capture.Source.Branch, "");
}

// A git on the search path that, once, does something to the worktree
// before running the real one: a helper process acting while the capture
// runs, at a chosen point.
class GitInterposer {
 public:
  GitInterposer(const std::string& trigger, const std::string& action) {
    // The wrapper looks for trigger in its arguments joined by spaces. It creates the marker
    // before the action runs, so a git started by the action cannot set it off again. The action's
    // output is dropped, as the capture would read it as Git's, and the real git starts only once
    // the action has ended. Paths and trigger stand in single quotes, so they must not contain
    // any.
    std::string script = "#!/bin/sh\ncase \"$*\" in *'" + trigger + "'*) if [ ! -e '" + dir_.path() +
                         "/done' ]; then : > '" + dir_.path() + "/done'; (" + action + ") >/dev/null 2>&1; fi ;; esac\n"
                         "exec /usr/bin/git \"$@\"\n";
    testing::WriteFile(dir_ / "git", script, 0755);
    // The rest of PATH stays, since the script and its actions need ordinary tools; PATH must
    // therefore be set when the test runs.
    env_.Set("PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str());
  }
  // True from the moment the action starts, not when it ends, because the marker is made first.
  bool fired() const { return fs::exists(dir_ / "done"); }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// What earlier captures learnt of Git's objects spares reading the files
// Git's index shows unchanged; it never hides an edit: not one made right
// after a capture, not one racing Git's own write of the index, and not
// behind a damaged record of what was learnt. Every index version reads
// alike.
TEST(CaptureWorktreeRepo, LearntDigestsNeverHideAnEdit) {
  for (const std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    Repo repo(format);
    for (int i = 0; i < 20; i++) repo.write("d/f" + std::to_string(i), "content " + std::to_string(i) + "\n");
    repo.write("same.txt", "one\n");
    repo.commitAll();
    repo.write("new.txt", "new\n");
    testing::TempDir digests;
    const CaptureOptions learning{.Workspace = true, .DigestCacheDir = digests.path(), .Env = base::Environment::Process()};
    auto hashOf = [&](const std::string& path) {
      Captured c = captureOf(repo.root(), learning);
      EXPECT_TRUE(c.status) << errOf(c.status);
      return hashAt(c.manifest.Target, path);
    };
    // Captured without a cache directory, these bytes are the reference for the captures that
    // learn.
    const std::string cold = captureOf(repo.root()).capture.Bytes;
    ASSERT_FALSE(cold.empty());
    EXPECT_EQ(captureOf(repo.root(), learning).capture.Bytes, cold);  // learns
    EXPECT_EQ(captureOf(repo.root(), learning).capture.Bytes, cold);  // uses
    EXPECT_FALSE(fs::is_empty(digests.path()));
    // The versions lay entries out differently; version 4, for one, shortens each path by the
    // prefix it shares with the one before. Changing the version changes no file, so the bytes
    // must stay the same.
    for (const char* version : {"4", "3", "2"}) {
      repo.git({"update-index", "--index-version", version});
      EXPECT_EQ(captureOf(repo.root(), learning).capture.Bytes, cold) << "index version " << version;
    }

    repo.write("same.txt", "two\n");
    EXPECT_EQ(hashOf("same.txt"), Digest("two\n"));
    repo.git({"add", "same.txt"});
    // "six" has the size of the staged "two" and may be written within the same clock tick as the
    // index, so size and time can both match the index entry although the contents differ.
    repo.write("same.txt", "six\n");
    EXPECT_EQ(hashOf("same.txt"), Digest("six\n"));
    // Rewritten right after a capture learnt it, at the same size and with
    // its modification time put back.
    const fs::path f3 = fs::path(repo.root()) / "d" / "f3";
    EXPECT_EQ(hashOf("d/f3"), Digest("content 3\n"));
    const auto mtime = fs::last_write_time(f3);
    repo.write("d/f3", "CONTENT 3\n");
    // With size and modification time as before, the change time is what still gives the edit
    // away: setting a file's times moves it, and it cannot be set back this way.
    fs::last_write_time(f3, mtime);
    EXPECT_EQ(hashOf("d/f3"), Digest("CONTENT 3\n"));

    // Files Git's index does not vouch for (an edit, a new file), older
    // than the capture that read them: the next capture that leaves the
    // contents where they are takes them as read, unless their stat
    // information moved since.
    CaptureOptions kept = learning;
    kept.Dir = repo.root();
    kept.Output = CaptureOutput::kManifest;
    auto keptTarget = [&] {
      Capture c;
      base::Status st = CaptureWorktree(bg(), kept, c);
      EXPECT_TRUE(st) << errOf(st);
      return st && c.Snapshot ? c.Snapshot->Target : std::vector<Entry>{};
    };
    const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Set back an hour because a file changed just now could change again without its time moving.
    // Only old times let a capture rely on what it read before.
    for (const char* p : {"new.txt", "same.txt"}) fs::last_write_time(repo.path(p), anHourAgo);
    const std::vector<Entry> settled = keptTarget();  // learns
    EXPECT_EQ(hashAt(settled, "new.txt"), Digest("new\n"));
    EXPECT_EQ(hashAt(settled, "same.txt"), Digest("six\n"));
    EXPECT_EQ(keptTarget(), settled);  // uses
    repo.write("new.txt", "NEW\n");
    fs::last_write_time(repo.path("new.txt"), anHourAgo);
    EXPECT_EQ(hashAt(keptTarget(), "new.txt"), Digest("NEW\n"));
    // A mode change moves the change time but not the contents: the new mode must show, with the
    // same hash as before.
    fs::permissions(repo.path("same.txt"), fs::perms::owner_exec, fs::perm_options::add);
    for (const auto& e : keptTarget()) {
      if (e.Path == "same.txt") {
        EXPECT_EQ(e.Mode, "100755");
        EXPECT_EQ(e.Hash, Digest("six\n"));
      }
    }

    for (const auto& f : fs::directory_iterator(digests.path())) {
      std::string data = testing::ReadFile(f.path().string());
      // Flips one bit in the middle of each record, so sizes stay the same and only a check of the
      // contents can notice the damage.
      data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 1);
      testing::WriteFile(f.path().string(), data);
    }
    // Same size as the old contents, and equal to what d/f8 holds. d/f1, below, was not edited and
    // must also come out right with the records damaged.
    repo.write("d/f7", "content 8\n");
    EXPECT_EQ(hashOf("d/f7"), Digest("content 8\n"));
    EXPECT_EQ(hashOf("d/f1"), Digest("content 1\n"));
  }
}

// A scan keeps a record of Git's untracked listing and takes it while the
// directories Git walks keep their times; a file come or gone and a new
// ignore rule are still seen, by the scan after them.
TEST(CaptureWorktreeRepo, ARecordedUntrackedListingFollowsTheWorktree) {
  testing::TempDir home;
  testing::ScopedEnv env;
  // Git looks under HOME for its global configuration and ignore file, so an empty one keeps the
  // developer's own rules out of the listing.
  env.Set("HOME", home.path().c_str());
  Repo repo;
  repo.write("a/f.txt", "f\n");
  repo.write(".gitignore", "*.log\n");
  repo.commitAll();
  repo.write("u/one.txt", "one\n");
  repo.write("u/run.log", "log\n");
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Done after the last write, because creating a file moves its directory's modification time.
  // The empty path stands for the repository's root.
  for (const char* p : {"", "a", "u", ".gitignore", ".git/info/exclude"}) fs::last_write_time(repo.path(p), anHourAgo);
  testing::TempDir digests;
  const CaptureOptions learning{.Workspace = true, .DigestCacheDir = digests.path(), .Env = base::Environment::Process()};
  auto targetPaths = [&] {
    Captured c = captureOf(repo.root(), learning);
    EXPECT_TRUE(c.status) << errOf(c.status);
    return pathsOf(c.manifest.Target);
  };
  using paths = std::vector<std::string>;
  EXPECT_EQ(targetPaths(), (paths{".gitignore", "a/f.txt", "u/one.txt"}));
  bool recorded = false;
  for (const auto& f : fs::directory_iterator(digests.path())) recorded |= f.path().string().ends_with(".untracked");
  EXPECT_TRUE(recorded);
  // The second capture runs with the record in place and must list the same files as the one that
  // made it.
  EXPECT_EQ(targetPaths(), (paths{".gitignore", "a/f.txt", "u/one.txt"}));
  // Adding or removing a file moves the time of u itself, which is what shows that the record is
  // out of date.
  repo.write("u/two.txt", "two\n");
  EXPECT_EQ(targetPaths(), (paths{".gitignore", "a/f.txt", "u/one.txt", "u/two.txt"}));
  fs::remove(repo.path("u/one.txt"));
  EXPECT_EQ(targetPaths(), (paths{".gitignore", "a/f.txt", "u/two.txt"}));
  // Changing what a file holds need not move its directory's time, so the ignore file has to be
  // watched in its own right. The tracked .gitignore stays in the target.
  repo.write(".gitignore", "*.log\nu/\n");
  EXPECT_EQ(targetPaths(), (paths{".gitignore", "a/f.txt"}));
}

// Files with CRLF line ends compare as Git compares them: in the form
// Git's check-in stores (core.autocrlf, the text, eol and crlf
// attributes), so the snapshot changes exactly what `git status` does.
TEST(CaptureWorktreeRepo, LineEndsAreComparedAsGitStoresThem) {
  struct Case {
    std::string name;
    std::vector<std::string> config;
    std::string attributes;
  };
  for (const Case& c : {Case{"autocrlf", {"core.autocrlf", "true"}, ""},
                        Case{"autocrlf input", {"core.autocrlf", "input"}, ""},
                        Case{"text=auto", {}, "* text=auto\n"},
                        Case{"text eol=crlf", {}, "*.txt text eol=crlf\n*.py eol=crlf\n"}}) {
    SCOPED_TRACE(c.name);
    Repo repo;
    if (!c.config.empty()) repo.git({"config", c.config[0], c.config[1]});
    if (!c.attributes.empty()) repo.write(".gitattributes", c.attributes);
    repo.write("a.txt", "one\r\ntwo\r\n");
    repo.write("b.py", "x = 1\r\ny = 2\r\n");
    repo.write("edit.txt", "keep\r\nold\r\n");
    repo.commitAll();
    repo.write("edit.txt", "keep\r\nnew\r\n");
    repo.write("untracked.txt", "u\r\n");
    // Files Git's index does not vouch for are read and converted; ones it
    // does are taken from it.
    for (bool touched : {false, true}) {
      SCOPED_TRACE(touched ? "read" : "vouched for");
      if (touched) {
        // A time later than the index file's own makes Git compare contents, even once git status
        // has refreshed the entry; a time in the past could be vouched for again.
        const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
        for (const char* p : {"a.txt", "b.py"}) fs::last_write_time(repo.path(p), later);
      }
      const std::string status = repo.git({"status", "--porcelain"});
      EXPECT_EQ(status, " M edit.txt\n?? untracked.txt\n");
      for (const CaptureOptions& opts :
           {CaptureOptions{.Workspace = true, .Env = base::Environment::Process()},
            CaptureOptions{.Env = base::Environment::Process()}}) {
        Captured cap = captureOf(repo.root(), opts);
        ASSERT_TRUE(cap.status) << errOf(cap.status);
        std::vector<std::string> changed;
        for (const auto& e : cap.manifest.Target) {
          // A path missing from the base gives an empty hash, so untracked.txt counts as changed.
          // a.txt and b.py have CRLF on disk and LF in the base, and would show up here if they
          // were not converted.
          if (hashAt(cap.manifest.Base, e.Path) != e.Hash) changed.push_back(e.Path);
          // What Git would store for the file.
          EXPECT_EQ(gitBlobHash(cap.manifest.Blobs.at(e.Hash), 40),
                    trimmed(repo.git({"hash-object", "--path=" + e.Path, e.Path})))
              << e.Path;
        }
        EXPECT_EQ(changed, (std::vector<std::string>{"edit.txt", "untracked.txt"}));
        EXPECT_EQ(cap.manifest.Blobs.at(hashAt(cap.manifest.Target, "edit.txt")), "keep\nnew\n");
        expectKeptManifestAgrees(repo.root(), opts, cap);
      }
    }
    // The turn watcher's baseline reads files the same way.
    std::map<std::string, std::string> read;
    ASSERT_TRUE(ReadReviewFiles(bg(), base::Environment::Process(), repo.root(), {"edit.txt", "untracked.txt"},
                                [&](const std::string& p, const std::string* contents, std::string_view, std::string_view) {
                                  // Null contents become a visible mark, so a file that was not
                                  // read cannot pass for an empty one.
                                  read[p] = contents ? *contents : "<none>";
                                }));
    EXPECT_EQ(read, (std::map<std::string, std::string>{{"edit.txt", "keep\nnew\n"}, {"untracked.txt", "u\n"}}));
  }

  // A file committed with CRLF before the conversion was set, and a file
  // marked -text, are stored as they are: "auto" leaves an object holding
  // CRLF alone.
  Repo repo;
  repo.write("old.txt", "a\r\nb\r\n");
  repo.write("raw.bin.txt", "r\r\n");
  repo.write(".gitattributes", "raw.bin.txt -text\n");
  repo.commitAll();
  // Set only after the commit, so the object for old.txt already holds CRLF. Converting the file
  // now would show each of its lines as changed instead of the one added.
  repo.git({"config", "core.autocrlf", "true"});
  repo.write("old.txt", "a\r\nb\r\nc\r\n");
  repo.write("raw.bin.txt", "r\r\ns\r\n");
  Captured cap = captureOf(repo.root());
  ASSERT_TRUE(cap.status) << errOf(cap.status);
  EXPECT_EQ(cap.manifest.Blobs.at(hashAt(cap.manifest.Target, "old.txt")), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(cap.manifest.Blobs.at(hashAt(cap.manifest.Target, "raw.bin.txt")), "r\r\ns\r\n");
  // What `git add` stores (hash-object does not look at the index).
  repo.git({"add", "-A"});
  for (const auto& e : cap.manifest.Target) {
    EXPECT_EQ(gitBlobHash(cap.manifest.Blobs.at(e.Hash), 40), trimmed(repo.git({"rev-parse", ":" + e.Path}))) << e.Path;
  }
}

// Files taken as unchanged, whether Git's index or an earlier read vouches
// for them, still answer to the file limit of the capture at hand.
TEST(CaptureWorktreeRepo, ALimitLoweredSinceReachesFilesTakenAsUnchanged) {
  Repo repo;
  repo.write("tracked.txt", std::string(50, 't'));
  repo.write("small.txt", "s\n");
  repo.commitAll();
  repo.write("small.txt", "edited\n");
  repo.write("new.txt", std::string(50, 'n'));
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The times go back before the index is refreshed, so that the index records them and vouches
  // for tracked.txt. new.txt is untracked, and only what an earlier capture learnt can vouch for
  // it.
  for (const char* p : {"tracked.txt", "small.txt", "new.txt"}) fs::last_write_time(repo.path(p), anHourAgo);
  repo.git({"update-index", "-q", "--refresh"});
  testing::TempDir digests;
  CaptureOptions opts{.Workspace = true, .Dir = repo.root(), .Output = CaptureOutput::kManifest,
                      .DigestCacheDir = digests.path(), .Env = base::Environment::Process()};
  // The first round learns and the second can use what was learnt. Both run without the lower
  // limit and skip nothing.
  for (int learn = 0; learn < 2; learn++) {
    Capture c;
    ASSERT_TRUE(CaptureWorktree(bg(), opts, c));
    EXPECT_TRUE(c.Skipped.empty());
  }
  opts.Env = base::Environment::Process().With("VELMOR_REVIEW_MAX_FILE_BYTES", "20");
  Capture limited;
  ASSERT_TRUE(CaptureWorktree(bg(), opts, limited));
  // At 50 bytes both files exceed the new limit of 20, though neither was edited since. small.txt
  // has 7 bytes and remains as the change that lets the capture succeed.
  EXPECT_EQ(limited.Skipped, (SkipMap{{"new.txt", std::string(kReasonTooLarge)},
                                      {"tracked.txt", std::string(kReasonTooLarge)}}));
}

// A copy keeps the files' sizes and modification times, but not the inode
// numbers and change times the index recorded: every file is read again,
// and an edit that kept size and time is still told from its base object.
TEST(CaptureWorktreeRepo, ACopiedWorktreeCapturesAsItsOriginal) {
  Repo repo;
  repo.write("a.txt", "alpha\n");
  repo.write("b.txt", "bravo\n");
  repo.write("d/c.txt", "charlie\n");
  repo.commitAll();
  const std::string copy = repo.tmp() + "/copy";
  ASSERT_EQ(std::system(("cp -a '" + repo.root() + "' '" + copy + "'").c_str()), 0);
  auto editKeepingTime = [](const std::string& root) {
    const fs::path f = fs::path(root) / "a.txt";
    const auto mtime = fs::last_write_time(f);
    // Same length as "alpha", and the time is put back afterwards, so size and modification time
    // both match what the index recorded.
    testing::WriteFile(f.string(), "ALPHA\n");
    fs::last_write_time(f, mtime);
  };
  editKeepingTime(repo.root());
  editKeepingTime(copy);

  const Captured original = captureOf(repo.root());
  const Captured copied = captureOf(copy);
  ASSERT_TRUE(original.status) << errOf(original.status);
  ASSERT_TRUE(copied.status) << errOf(copied.status);
  // Equal bytes also show that the encoded manifest carries nothing of where the worktree lies.
  EXPECT_EQ(copied.capture.Bytes, original.capture.Bytes);
  EXPECT_EQ(hashAt(copied.manifest.Base, "a.txt"), Digest("alpha\n"));
  EXPECT_EQ(hashAt(copied.manifest.Target, "a.txt"), Digest("ALPHA\n"));
  EXPECT_EQ(hashAt(copied.manifest.Base, "d/c.txt"), Digest("charlie\n"));
}

TEST(CaptureWorktreeRepo, ChangesDuringTheCaptureAreNoticed) {
  Repo repo;
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.commitAll();
  repo.write("a.txt", "edited\n");
  repo.write(".velmorignore", "*.tmp\n");
  // Names the real git by its full path to get past the wrapper. The action inherits the
  // environment of the capture's git, so the variable is unset to let this one behave as a user's
  // own would.
  std::string plainGit = "env -u GIT_OPTIONAL_LOCKS /usr/bin/git -C '" + repo.root() + "' ";
  struct Case {
    std::string trigger, action, want;
  } cases[] = {
      {"check-ignore", plainGit + "add b.txt; echo x >> '" + repo.path("b.txt") + "'; " + plainGit + "add b.txt",
       "worktree changed while capturing; try again after edits finish"},
      {"check-ignore", "echo new > '" + repo.path("c.txt") + "'",
       "worktree changed while capturing; try again after edits finish"},
      {"check-ignore", plainGit + "commit -q --allow-empty -m x",
       "worktree changed while capturing; try again after edits finish"},
      {"check-ignore", "echo '*.c' >> '" + repo.path(".velmorignore") + "'",
       ".velmorignore changed while capturing; try again after edits finish"},
  };
  // The cases change the index, the untracked files, HEAD and the ignore file in turn, while the
  // capture is held at its check-ignore call. The last has its own message, because it changes the
  // rules and not the files.
  for (const auto& c : cases) {
    repo.git({"reset", "-q", "--hard"});
    repo.write("a.txt", "edited\n");
    repo.write(".velmorignore", "*.tmp\n");
    // reset --hard leaves untracked files alone, so the c.txt of an earlier case is removed by
    // hand; removing a file that is not there is no error.
    fs::remove(repo.path("c.txt"));
    // A new wrapper for each case brings a new marker, so its action can run once again.
    GitInterposer interposer(c.trigger, c.action);
    Captured got = captureOf(repo.root());
    EXPECT_TRUE(interposer.fired()) << c.action;
    EXPECT_EQ(errOf(got.status), c.want) << c.action;
  }
}

// Different letters and different lengths, so a mix of the two states shows in the bytes.
const std::string kOnes(256 * 1024, '1'), kTwos(300 * 1024, '2');

// Rewrites the file args[0] in place, unaware of readers, until killed.
int rewriterBody(const std::vector<std::string>& args) {
  for (int i = 0;; i++) {
    const std::string& v = i % 2 ? kTwos : kOnes;
    // Without O_CREAT the writer only reuses the existing file, so the inode stays the same and a
    // reader may meet the file at any length.
    int fd = ::open(args.at(0).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return 1;
    for (std::size_t off = 0; off < v.size(); off += 4096) {
      if (::write(fd, v.data() + off, std::min<std::size_t>(4096, v.size() - off)) < 0) return 1;
    }
    ::close(fd);
  }
}
// Runs during static initialization, so the body is registered before main starts. The name must
// match the one given to ChildBodyOptions below.
const bool kRewriterBody = testing::RegisterChildBody("capture-rewriter", &rewriterBody);

TEST(CaptureWorktreeRepo, ARewrittenFileIsNeverTorn) {
  Repo repo;
  const std::string& one = kOnes;
  const std::string& two = kTwos;
  repo.write("busy.txt", one);
  repo.write("other.txt", "o\n");
  repo.commitAll();
  // Keeps one sure change in the worktree, so a round in which busy.txt equals its committed
  // contents does not end as "no changes".
  repo.write("other.txt", "changed\n");
  auto writer = base::Child::Start(base::Context::Background(),
                                   testing::ChildBodyOptions("capture-rewriter", {repo.path("busy.txt")}));
  ASSERT_TRUE(writer) << writer.error().message();
  int changed = 0, consistent = 0;
  for (int i = 0; i < 8; i++) {
    Captured c = captureOf(repo.root());
    // Refusing is a correct outcome while the file is being rewritten, but only with the error
    // that says so.
    if (!c.status) {
      EXPECT_NE(errOf(c.status).find("changed while capturing"), std::string::npos) << errOf(c.status);
      changed++;
      continue;
    }
    consistent++;
    for (const auto& e : c.manifest.Target) {
      if (e.Path != "busy.txt") continue;
      // The writer truncates, then writes: at every instant the file holds
      // one kind of byte, never both and never a hole. A read across two
      // states would.
      const std::string& got = c.manifest.Blobs.at(e.Hash);
      // The size bound accepts a file caught partly written, down to an empty one, and rejects one
      // longer than the writer ever makes it.
      bool ones = got.find_first_not_of('1') == std::string::npos && got.size() <= one.size();
      bool twos = got.find_first_not_of('2') == std::string::npos && got.size() <= two.size();
      EXPECT_TRUE(ones || twos) << "torn read of " << got.size() << " bytes";
    }
  }
  writer->Kill();
  ASSERT_TRUE(writer->Wait(base::Context::Background()));
  // Timing decides how a round ends, so the counts are printed and not asserted.
  std::cerr << "changed: " << changed << ", consistent: " << consistent << "\n";
}

TEST(CaptureWorktreeRepo, CancellationLeavesNothingBehind) {
  testing::TempDir plain;
  testing::WriteFile(plain / "a", "a");
  // Cancelled while git lists the worktree.
  GitInterposer interposer("ls-files --others", "sleep 30");
  testing::TempDir tmp;
  testing::ScopedEnv env;
  // Set after the other temporary directories were made, so that tmp holds only what the capture
  // puts there and must be empty again at the end.
  env.Set("TMPDIR", tmp.path().c_str());
  auto [ctx, cancel] = base::Context::WithCancel(bg());
  Capture out;
  // Waits for the marker, so the cancellation comes neither before git has started nor after a
  // fixed delay that a slow machine could miss.
  std::thread canceller([&] {
    while (!interposer.fired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto st = CaptureWorktree(ctx, {.Workspace = true, .Dir = plain.path()}, out);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled())) << st.error().message();
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary Git directory left behind";
}

TEST(CaptureJSONForm, KeysAndRoundTrip) {
  Capture c;
  c.Skipped = {{"b", "binary"}, {"a", ".velmorignore"}};
  c.GitIdentity = GitIdentity{"", "e@x", "git_config"};
  c.Bytes = "{}";
  c.Digest = "d";
  c.BaseTreeHash = "b";
  c.TargetTreeHash = "t";
  c.Source = {"", "main", "abc", true};
  // Pins the exact text: the skipped paths come out sorted, the empty identity name and the empty
  // repository are left out, and Bytes is base64, "{}" becoming "e30=".
  EXPECT_EQ(base::Write(ToJSON(c)),
            R"({"Skipped":{"a":".velmorignore","b":"binary"},"GitIdentity":{"email":"e@x","source":"git_config"},"Bytes":"e30=",)"
            R"("Digest":"d","BaseTreeHash":"b","TargetTreeHash":"t","Source":{"branch":"main","headSha":"abc","dirty":true}})");
  Capture back;
  ASSERT_TRUE(base::Decode(ToJSON(c), back));
  EXPECT_EQ(back.Skipped, c.Skipped);
  EXPECT_EQ(back.GitIdentity, c.GitIdentity);
  EXPECT_EQ(back.Bytes, c.Bytes);
  EXPECT_EQ(back.Source, c.Source);
  Capture bare;
  // For an empty capture, Skipped and the branch disappear, while the identity is written as null
  // and the hashes, headSha and dirty stay with their empty values.
  EXPECT_EQ(base::Write(ToJSON(bare)),
            R"({"GitIdentity":null,"Bytes":"","Digest":"","BaseTreeHash":"","TargetTreeHash":"","Source":{"headSha":"","dirty":false}})");
}

}  // namespace capture_test
}  // namespace velmor::sourcesnapshot
