// Reading a repository through the `git` tool: every question is one
// git::Run with hooks and the file-system monitor off, standard error
// dropped and standard output bounded by the profile's limits. Files on disk are read through a handle confined to the
// worktree root, never following a symbolic link.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/files.h"
#include "sourcesnapshot/git_index.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {

// Skip reasons.
inline constexpr std::string_view kReasonIgnoreFile = ".velmorignore";
inline constexpr std::string_view kReasonGitIgnored = "Git ignore rules";
inline constexpr std::string_view kReasonTooLarge = "over the review file size limit";
inline constexpr std::string_view kReasonBinary = "binary";

// The id packed-refs gives the ref name ("refs/heads/main") on a line
// "<id> <name>" of its own, or "" when it gives none.
std::string packedRefId(std::string_view packed, const std::string& name);

// Path → why it was left out of a snapshot.
using SkipMap = std::map<std::string, std::string>;

// Sentinels of the worktree file readers.
const base::Error& ErrSourceSymlink();    // "source symlink"
const base::Error& ErrNotRegularFile();   // "not a regular file"
const base::Error& ErrFileTooLarge();     // "file exceeds size limit"
const base::Error& ErrFileChanged();      // "file changed while capturing"
// A Git object a partial clone left on its promisor remote (lazy fetching
// is off): "content missing from this partial clone".
const base::Error& ErrNotFetched();
// err, told as the base content missing from this partial clone and how
// to fetch it, when it is ErrNotFetched and there is a base commit.
base::Error MissingBaseContent(const base::Error& err, std::string_view baseCommit);

// The user's Git name and e-mail as sent with a review.
struct GitIdentity {
  std::string Name;
  std::string Email;
  std::string Source = "git_config";
  bool operator==(const GitIdentity&) const = default;
};

// The limits a profile puts on Git output and contents.
struct gitLimits {
  int64_t content;      // unique content of one snapshot, both sides
  int64_t encoded;      // encoded snapshot
  int64_t output;       // standard output of one git call
  int64_t batch;        // content read by one cat-file --batch call
  int64_t paths;        // worktree listing and one tree; 0: not checked
};
const gitLimits& limitsForWorkspace(bool workspace);

// One file of a Git tree or of the index.
struct gitTreeEntry {
  std::string path;
  std::string oid;   // 40 or 64 hex, as Git prints it
  std::string mode;  // "100644" or "100755"
  bool operator==(const gitTreeEntry&) const = default;
};

struct worktreeListing {
  std::vector<std::string> candidates;  // tracked and untracked, sorted by bytes
  std::string index;                    // raw `ls-files --stage -z`, to notice changes
  std::string untracked;                // raw `ls-files --others`, likewise
  std::unordered_map<std::string, gitTreeEntry> tracked;
  // The index as read for the listing; null when Git listed it.
  std::shared_ptr<const gitIndex> parsedIndex;
  // When Git listed the untracked files: the time just before it started.
  // Zero when the listing was taken from an untracked record.
  struct timespec listedAt {};
  bool untrackedFromRecord = false;
};

class untrackedRecord;
struct untrackedSettings;
// A record of the untracked files that may stand in for Git's listing,
// with the settings it must have been made under.
struct untrackedProof {
  const untrackedRecord* record = nullptr;
  const untrackedSettings* settings = nullptr;
};

// Content of a base object that the caller already has from the worktree
// (the file at the entry's path hashes to the entry's object id), with its
// Digest and binary test done: the object then need not be read from Git.
struct suppliedContent {
  std::string contents;
  std::string digest;
  bool binary = false;
};
// Asked for each entry of an object until one answers; nullopt means "ask
// Git". An error ends the reading.
using worktreeContentSource = std::function<base::Result<std::optional<suppliedContent>>(const gitTreeEntry& entry)>;

struct gitReader {
  bool workspace = false;
  base::Context ctx;
  base::Environment env;  // what git runs under
  std::string root;    // absolute worktree root
  std::string gitDir;  // separate Git directory, only for a plain directory
  std::string indexPath;  // the worktree's index file, when known
  std::size_t oidHexLen = 0;  // hex digits of the repository's object ids, when known
  // The worktree's own and the common Git directory, when the layout was
  // read from the repository's files (see plainWorkspaceReader).
  std::string plainGitDir, plainCommonDir;

  // `git` with the reader's fixed settings; exit status 1 counts as
  // success when allowExit1 is set.
  base::Result<std::string> runGit(std::string_view input, bool allowExit1, const std::vector<std::string>& args) const;
  base::Result<std::string> run(const std::vector<std::string>& args) const;
  // run with surrounding white space trimmed.
  base::Result<std::string> text(const std::vector<std::string>& args) const;

  base::Result<std::string> commit(std::string_view rev) const;
  base::Result<std::string> baseline(std::string_view explicitBase, std::string_view head) const;
  // HEAD's commit and the commits of the refs a found base comes from, in
  // one `git` call, or from the repository's files when plainHeadAndRefs
  // answers; baselineOf then needs Git only for a merge base (and for an
  // explicit base).
  struct headAndRefs {
    std::string head;  // empty on a branch with no commit yet
    std::string headTree;  // HEAD's tree, when HEAD is a commit
    std::vector<std::pair<std::string, std::string>> refs;  // (ref, commit) of those that resolve
  };
  base::Result<headAndRefs> resolveHeadAndRefs() const;
  // The same read from a plain repository's own files; nullopt when only
  // Git can tell (another layout, an unborn or unusual HEAD, a ref that is
  // not plainly a commit, an object not plainly readable).
  std::optional<headAndRefs> plainHeadAndRefs() const;
  base::Result<std::string> baselineOf(std::string_view explicitBase, const headAndRefs& resolved) const;
  // What `git symbolic-ref --quiet --short HEAD` prints, trimmed; empty
  // when it fails (a detached HEAD). Read from the HEAD file when the
  // layout is plain and the short name cannot be ambiguous.
  base::Result<std::string> branch() const;
  // Settings a capture reads, in one `git` call: key → last value (a key
  // without value maps to nullopt).
  base::Result<std::map<std::string, std::optional<std::string>>> settings(const std::vector<std::string>& keys) const;
  // The worktree's index read here; null when Git must read it (a form
  // this reader leaves to Git, or no worktree index).
  std::shared_ptr<const gitIndex> readIndex() const;
  // Called with the index as readIndex read it (null when left to Git),
  // as soon as it is read.
  using indexReader = std::function<void(const std::shared_ptr<const gitIndex>&)>;
  // The listing of tracked and untracked files, the tracked ones from the
  // index read here beside Git's listing of the untracked ones, else from
  // Git; onIndex, when set, gets that index before the listing is done.
  // proof, when it holds, gives the untracked files instead of Git.
  base::Result<worktreeListing> worktreeFiles(const indexReader& onIndex = nullptr,
                                              const untrackedProof& proof = {}) const;
  // Only the raw listings of worktreeFiles, unparsed: enough to tell
  // whether anything came or went since the listing since, whose index
  // listing is taken again when the index file is unchanged, and whose
  // untracked files, when its proof gave them, stand as long as the proof
  // holds.
  base::Result<worktreeListing> worktreeOutputs(const worktreeListing* since = nullptr,
                                                const untrackedProof& proof = {}) const;
  // Which of the worktree directories given (relative to the root) Git's
  // ignore rules exclude.
  base::Result<std::vector<std::string>> excludedDirectories(const std::vector<std::string>& dirs) const;
  // What `ls-files --stage -z` prints, read from the index file when this
  // reader knows its form (the index then in parsed), else from Git.
  base::Result<std::string> stageListing(std::shared_ptr<const gitIndex>* parsed) const;
  base::Result<std::vector<gitTreeEntry>> treeEntries(std::string_view commitID) const;
  // The files of the tree the index's cache tree records for its root,
  // as headTreeEntries takes them from the index; nullopt for an index
  // whose tree Git should list itself.
  std::optional<std::vector<gitTreeEntry>> cachedTreeEntries(const gitIndex& index) const;
  // treeEntries of HEAD, taken from the index when Git's record of the
  // index's tree there (its cache tree) shows HEAD's tree whole.
  // index: as readIndex read it, or null; cached: cachedTreeEntries of
  // it, when made ahead.
  base::Result<std::vector<gitTreeEntry>> headTreeEntries(
      const headAndRefs& resolved, const std::shared_ptr<const gitIndex>& index,
      std::optional<std::vector<gitTreeEntry>> cached = std::nullopt) const;

 private:
  // The listings, the tracked files from the index read now (handed to
  // onIndex when set), else from Git. onIndexListing, when set, is called
  // with the index's listing as soon as it is made, while Git may still be
  // listing the untracked files.
  base::Result<worktreeListing> listings(const worktreeListing* since, const indexReader& onIndex,
                                         const std::function<void(const std::string&)>& onIndexListing,
                                         const untrackedProof& proof) const;

 public:
  // Reads the contents of entries into blobs (hash → content) and gives
  // their snapshot entries sorted by path; skipped is null in the standard
  // profile. source, when set, may supply contents from the worktree.
  base::Result<std::vector<Entry>> readTreeEntries(std::map<std::string, std::string>& blobs, SkipMap* skipped,
                                                   const std::vector<gitTreeEntry>& entries, int64_t fileLimit,
                                                   const worktreeContentSource& source = {}) const;

  // Review exclusions.
  base::Result<SkipMap> ignoredPaths(std::string_view policy, const std::vector<std::string>& candidates) const;
  base::Status excludeGitIgnoredInitial(const base::ConfinedRoot& rootDir, SkipMap& skipped,
                                        const std::vector<std::string>& paths) const;
  base::Result<std::vector<std::string>> ignoredUntracked() const;
  std::optional<GitIdentity> gitIdentity() const;
  // The identity from user.name and user.email as settings gave them.
  static std::optional<GitIdentity> identityOf(const std::map<std::string, std::optional<std::string>>& settings);
};

// Removes a temporary Git directory when it goes out of scope.
class workspaceCleanup {
 public:
  workspaceCleanup() = default;
  explicit workspaceCleanup(std::string dir) : dir_(std::move(dir)) {}
  ~workspaceCleanup();
  workspaceCleanup(workspaceCleanup&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  workspaceCleanup& operator=(workspaceCleanup&& o) noexcept;
  workspaceCleanup(const workspaceCleanup&) = delete;
  workspaceCleanup& operator=(const workspaceCleanup&) = delete;

 private:
  std::string dir_;
};

struct workspaceResult {
  gitReader reader;
  workspaceCleanup cleanup;
};

// The Git worktree holding dir, or (workspace on) a temporary bare Git
// directory paired with dir when dir lies outside any repository. Git runs
// under env.
base::Result<workspaceResult> workspaceReader(const base::Context& ctx, const base::Environment& env,
                                              const std::string& dir, bool workspaceFlag);

// workspaceReader's answer for a worktree whose layout the repository's
// own files tell (see git::discoverRepository), without starting git;
// nullopt leaves the question to workspaceReader.
std::optional<workspaceResult> plainWorkspaceReader(const base::Context& ctx, const base::Environment& env,
                                                   const std::string& dir, bool workspaceFlag);

// HEAD's commit id; empty, without error, on a branch with no commit yet.
base::Result<std::string> workspaceHead(const gitReader& r);
// workspaceHead asked again to tell whether HEAD moved since it was
// before: when the repository's files show HEAD still at before, that is
// the answer without starting Git; anything else is Git's to tell.
base::Result<std::string> workspaceHeadAgain(const gitReader& r, std::string_view before);

// Information on path below the root, refusing a symbolic link at any level.
base::Result<struct stat> worktreePathInfo(const base::ConfinedRoot& root, std::string_view path);

struct worktreeFile {
  std::string contents;
  std::string mode;
};
// Reads one regular file of at most limit bytes, noticing a file that
// changes or is swapped while it is read. A FIFO or device is never opened.
base::Result<worktreeFile> readWorktreeFile(const base::ConfinedRoot& root, std::string_view path, int64_t limit);

// openat2 of rel below rootfd refusing every symbolic link on the way
// (close-on-exec); -1 with errno set, ENOSYS where the kernel lacks it.
int openBeneathNoLinks(int rootfd, const std::string& rel, int flags);

// Makes the file readers check path prefixes one by one, as on kernels
// without openat2, so that both ways can be tested everywhere.
void forceWalkForTesting(bool on);

// Git's object id of a blob of size bytes given in pieces, in the object
// format that an id of oidLen hex digits belongs to (64: SHA-256, else
// SHA-1).
class gitBlobHasher {
 public:
  gitBlobHasher(std::size_t oidLen, std::size_t size);
  void Update(std::string_view data);
  // The id in lower-case hex.
  std::string FinalHex();

 private:
  std::optional<base::Sha256Hasher> sha256_;
  std::optional<base::Sha1Hasher> sha1_;
};

// Git's object id of a blob with these contents (gitBlobHasher in one go).
std::string gitBlobHash(std::string_view contents, std::size_t headLen);

// Review exclusions that need no Git.
// The workspace profile's per-file limit is VELMOR_REVIEW_MAX_FILE_BYTES
// of env when set.
base::Result<int64_t> reviewFileLimit(bool workspace, const base::Environment& env);
bool binarySource(std::string_view contents);
base::Result<std::string> readIgnorePolicy(const base::ConfinedRoot& root);

// Repository identities: "host/path" of a remote URL (empty when it cannot
// be one), and "local/<name>/<digest>" of a directory.
std::string RepositoryIdentifier(std::string_view remote);
std::string LocalRepositoryIdentifier(std::string_view dir);

// A new private temporary directory "<tmp>/<prefix><random>".
base::Result<std::string> makePrivateTempDir(std::string_view prefix);

}  // namespace velmor::sourcesnapshot
