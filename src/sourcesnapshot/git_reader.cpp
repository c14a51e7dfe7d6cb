/*
 * Answers questions about one checkout for a snapshot: its HEAD, base commit, settings, file
 * listings, tree contents and single worktree files. A reader comes from plainWorkspaceReader,
 * which finds the repository from its own files, or from workspaceReader, which asks Git and can
 * set up a temporary repository for a plain directory. Where the repository's files give a plain
 * answer, the methods take it from there; in doubt they return nullopt or null inside and fall
 * back to a git process started through runGit. Listings feed the later steps: worktreeFiles joins
 * tracked and untracked paths, headTreeEntries or treeEntries names a commit's files, and
 * readTreeEntries loads their contents by object id. Worktree files are examined and opened below
 * a root without following links, and compared before and after reading.
 */
#include "sourcesnapshot/git_reader.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unordered_set>

#include "base/crypto.h"
#include "base/parallel.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "git/config_file.h"
#include "git/objects.h"
#include "git/run.h"
#include "git/toplevel.h"
#include "sourcesnapshot/untracked_record.h"

namespace velmor::sourcesnapshot {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGitMiB = 1024 * 1024;

// What runGit returns when Git's output passes the limit set for it, instead of the general
// failure message.
const base::Error& errUploadLimits() {
  static const base::Error e = base::Error::New("snapshot exceeds upload limits");
  return e;
}

// A capture reads what the repository holds: no lock taken, no replace
// refs followed, no prompt for a password, no object fetched.
const std::vector<std::string>& captureVariables() {
  static const std::vector<std::string> vars{std::string(git::kNoOptionalLocks), "GIT_NO_REPLACE_OBJECTS=1",
                                             "GIT_TERMINAL_PROMPT=0", "GIT_NO_LAZY_FETCH=1"};
  return vars;
}

// Splits NUL- (or other-) separated records, skipping empty ones.
std::vector<std::string_view> records(std::string_view out, char sep) {
  // The records are views into out, so the caller must keep that buffer alive and unchanged.
  // "a\0\0b" gives "a" and "b": the empty record is dropped, and the last one needs no separator
  // after it.
  std::vector<std::string_view> recs;
  for (std::size_t i = 0; i < out.size();) {
    auto j = out.find(sep, i);
    if (j == std::string_view::npos) j = out.size();
    if (j > i) recs.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  return recs;
}

// White-space separated fields, as Git prints them (ASCII only in these
// headers): the first few kept without allocating, all of them counted.
class asciiFields {
 public:
  explicit asciiFields(std::string_view s) {
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < s.size()) {
      while (i < s.size() && space(s[i])) i++;
      std::size_t j = i;
      while (j < s.size() && !space(s[j])) j++;
      if (j > i) {
        // A fifth field is counted but not stored, so a test such as size() != 3 still notices a
        // line with too many fields.
        if (n_ < kept_.size()) kept_[n_] = s.substr(i, j - i);
        n_++;
      }
      i = j;
    }
  }
  std::size_t size() const { return n_; }
  // The index is not checked and must stay below 4. A field the line did not have reads as an
  // empty view, which is why callers compare size() first.
  std::string_view operator[](std::size_t i) const { return kept_[i]; }

 private:
  std::array<std::string_view, 4> kept_{};
  std::size_t n_ = 0;
};

// A non-negative decimal without sign or blanks.
std::optional<int64_t> parseSize(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte that is no digit, so "12x" fails the end check, and a
  // number too large for 64 bits sets ec. "-0" parses to 0 and passes v < 0, hence the look at the
  // first character.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s[0] == '-' || s[0] == '+') return std::nullopt;
  return v;
}

// When set, openNoSymlinks reports ENOSYS without trying the system call, so that tests reach the
// fallback walks on a kernel that has openat2.
std::atomic<bool> forceWalk{false};

// openat2 below the root refusing every symbolic link on the way; -1 with
// errno set (ENOSYS or EPERM where the call is unavailable).
int openNoSymlinks(int rootfd, const std::string& rel, int flags) {
  if (forceWalk.load()) {
    errno = ENOSYS;
    return -1;
  }
  // Zeroed first, because the kernel refuses an open_how with stray values in it, such as a mode
  // without a creating flag.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; attempt++) {
    long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // An interrupted call is repeated without a bound. EAGAIN means the kernel could not vouch for
    // the lookup because something was renamed or mounted meanwhile; it is given up once attempt
    // reaches 32, so a busy tree cannot hold the loop forever.
    if (errno == EINTR || (errno == EAGAIN && attempt < 32)) continue;
    return -1;
  }
}

// ENOSYS comes from a kernel without the call; EPERM is what a sandbox's system call filter may
// answer in its place. Both send the caller to the walk.
bool openat2Missing(int err) { return err == ENOSYS || err == EPERM; }

// The prefix-by-prefix check for kernels without openat2.
base::Result<struct stat> pathInfoByWalk(const base::ConfinedRoot& root, std::string_view path) {
  struct stat st {};
  // For "a/b/c" this examines "a", "a/b" and "a/b/c" in turn, so a link in a directory part is
  // found before anything beyond it. The <= lets the last part, which has no slash after it, have
  // its round; st then describes the full path.
  for (std::size_t i = 0; i <= path.size();) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    VELMOR_ASSIGN(st, root.Stat(path.substr(0, j)));
    if (S_ISLNK(st.st_mode)) return base::Fail(ErrSourceSymlink());
    i = j + 1;
  }
  return st;
}

base::Result<base::UniqueFd> openForRead(const base::ConfinedRoot& root, std::string_view path) {
  std::string rel(path);
  // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the caller
  // then sees from fstat that it is no regular file.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
  int fd = openNoSymlinks(root.fd(), rel, flags);
  if (fd >= 0) return base::UniqueFd(fd);
  int err = errno;
  // A link appeared after the path was checked.
  if (err == ELOOP) return base::Fail(ErrFileChanged());
  // Only a missing openat2 leads to the fallback below. Another error, such as ENOENT, is about
  // the file itself and is returned as it is.
  if (!openat2Missing(err)) return base::Fail(base::Error::Errno("open", rel, err));
  // The kit's walk never follows a link either.
  auto r = root.OpenFile(rel, flags);
  if (!r && r.error().Errno() == ELOOP) return base::Fail(ErrFileChanged());
  return r;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The result is a bare descriptor that the caller must close, or -1 with errno set.
int openBeneathNoLinks(int rootfd, const std::string& rel, int flags) { return openNoSymlinks(rootfd, rel, flags); }

// Two switches have to move together: the one for openat2 in this code and the one inside
// base::ConfinedRoot, to which openForRead and pathInfoByWalk fall back.
void forceWalkForTesting(bool on) {
  forceWalk.store(on);
  base::internal::ForceConfinedWalkForTesting(on);
}

const base::Error& ErrSourceSymlink() {
  static const base::Error e = base::Error::Sentinel("source symlink");
  return e;
}
const base::Error& ErrNotRegularFile() {
  static const base::Error e = base::Error::Sentinel("not a regular file");
  return e;
}
const base::Error& ErrFileTooLarge() {
  static const base::Error e = base::Error::Sentinel("file exceeds size limit");
  return e;
}
const base::Error& ErrFileChanged() {
  static const base::Error e = base::Error::Sentinel("file changed while capturing");
  return e;
}

// The two sets live as long as the program, so callers may keep the reference. A paths limit of 0
// means no limit: worktreeFiles, treeOfIndex and treeEntries compare the count only when paths is
// above 0.
const gitLimits& limitsForWorkspace(bool workspace) {
  static const gitLimits standard{16 * kGitMiB, 16 * kGitMiB, 16 * kGitMiB + 2560000, 16 * kGitMiB, 20000};
  static const gitLimits ws{1024 * kGitMiB, 1536 * kGitMiB, 1024 * kGitMiB + 2560000, 32 * kGitMiB, 0};
  return workspace ? ws : standard;
}

// ---------------------------------------------------------------- running git

base::Result<std::string> gitReader::runGit(std::string_view input, bool allowExit1,
                                            const std::vector<std::string>& args) const {
  // Hooks and the file-system monitor would run the checkout's own code.
  git::Call call;
  call.checkout = root;
  call.config = {std::string(git::kHooksOff), std::string(git::kFSMonitorOff)};
  // gitDir is set only for the temporary repository of a plain directory. Git is then told both
  // where that repository is and that the worktree is root; otherwise it finds the repository from
  // the checkout.
  if (!gitDir.empty()) call.args = {"--git-dir=" + gitDir, "--work-tree=" + root};
  call.args.insert(call.args.end(), args.begin(), args.end());
  call.env = captureVariables();
  if (!input.empty()) call.input = std::string(input);
  call.output_limit = static_cast<std::size_t>(limitsForWorkspace(workspace).output);
  // Git's messages are never shown; one is read, to tell an object a
  // partial clone never fetched from a repository that is broken.
  call.error_limit = 1 << 20;
  // A non-zero exit comes back as a result and not as an error, so the code below can accept
  // status 1 and look through Git's messages.
  call.allow_exit_codes = true;

  const std::string op = args.empty() ? "" : args[0];
  auto failed = [&] { return base::Failf("git {} failed (requires a local Git worktree with a commit)", op); };
  auto r = git::Run(ctx, env, call);
  if (!r) {
    // The context is asked first: an ended context makes the git run fail too, and the caller must
    // see the cancellation rather than advice about a missing worktree.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    if (r.error().Is(base::ErrOutputTooLarge())) return base::Fail(errUploadLimits());
    return failed();
  }
  // With allowExit1 the caller gets the output of a run that found nothing, usually empty, and
  // cannot tell it from status 0. workspaceHead needs that difference and therefore makes its own
  // call.
  if (r->signal == 0 && (r->exit_code == 0 || (allowExit1 && r->exit_code == 1))) return std::move(r->stdout_data);
  if (base::Error e = ctx.Err()) return base::Fail(e);
  // Lazy fetching is off, so an object the partial clone left on its
  // promisor remote is one Git "could not fetch".
  if (r->stderr_data.find(" from promisor remote") != std::string::npos) {
    return base::Fail(base::Error::Wrap(ErrNotFetched(), fmt::format("git {} failed", op)));
  }
  return failed();
}

const base::Error& ErrNotFetched() {
  static const base::Error e = base::Error::Sentinel("content missing from this partial clone");
  return e;
}

// Adds the advice only where it can help: an error other than ErrNotFetched, or an empty
// baseCommit, is returned unchanged. The wrapped error is built on err, so its cause stays with
// it.
base::Error MissingBaseContent(const base::Error& err, std::string_view baseCommit) {
  if (!err.Is(ErrNotFetched()) || baseCommit.empty()) return err;
  return base::Error::Wrapf(err, fmt::format("the base content is missing from this partial clone; fetch the base "
                                             "with `git fetch --refetch --no-filter origin {}` and try again",
                                             baseCommit));
}

base::Result<std::string> gitReader::run(const std::vector<std::string>& args) const { return runGit({}, false, args); }

// Trims white space at both ends, which suits commands with a one-line answer. NUL-separated
// listings must use run, since trimming could cut into a path.
base::Result<std::string> gitReader::text(const std::vector<std::string>& args) const {
  VELMOR_ASSIGN(std::string out, run(args));
  return base::TrimSpace(out);
}

base::Result<std::string> gitReader::commit(std::string_view rev) const {
  // --end-of-options keeps a rev that starts with a dash from being read as an option. ^{commit}
  // follows an annotated tag to its commit and makes Git fail for a rev that leads to none.
  return text({"rev-parse", "--verify", "--end-of-options", std::string(rev) + "^{commit}"});
}

// Picks the commit to compare with: the explicit base if given, an empty string without a head,
// else the merge base of head and the first candidate ref that resolves. Each candidate may cost a
// git start, which resolveHeadAndRefs and baselineOf avoid by asking for them together.
base::Result<std::string> gitReader::baseline(std::string_view explicitBase, std::string_view head) const {
  if (!explicitBase.empty()) {
    auto c = commit(explicitBase);
    if (!c) {
      if (base::Error e = ctx.Err()) return base::Fail(e);
      return base::Failf("cannot resolve --base {} to a local commit", base::Quote(explicitBase));
    }
    return c;
  }
  if (head.empty()) return std::string();
  std::string ref, resolved;
  // The order is the preference: what the remote calls its default branch, then its main and
  // master, then the local ones. The search stops at the first that resolves.
  for (const char* candidate : {"refs/remotes/origin/HEAD", "refs/remotes/origin/main", "refs/remotes/origin/master",
                                "refs/heads/main", "refs/heads/master"}) {
    if (auto c = commit(candidate)) {
      ref = candidate;
      resolved = *c;
      break;
    }
  }
  // Without a known main branch head is its own base, so only changes not yet committed differ
  // from it.
  if (ref.empty()) return std::string(head);
  auto mb = text({"merge-base", std::string(head), resolved});
  if (!mb) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    return base::Failf("cannot find a merge base with {}; supply --base", ref);
  }
  return mb;
}

namespace {
// The same names in the same order as the candidates in baseline. baselineOf takes the first one
// found, so the two lists must change together or the two ways give different bases.
constexpr const char* kBaseRefs[] = {"refs/remotes/origin/HEAD", "refs/remotes/origin/main",
                                     "refs/remotes/origin/master", "refs/heads/main", "refs/heads/master"};
// Past this, packed-refs is Git's to read.
constexpr std::size_t kPackedRefsLimit = 4 << 20;
}  // namespace

base::Result<gitReader::headAndRefs> gitReader::resolveHeadAndRefs() const {
  // A plain repository's files answer without a git start.
  if (auto plain = plainHeadAndRefs()) return std::move(*plain);
  std::string query = "HEAD^{commit}\n";
  for (const char* ref : kBaseRefs) query += std::string(ref) + "^{commit}\n";
  query += "HEAD^{tree}\n";
  VELMOR_ASSIGN(std::string out, runGit(query, false, {"cat-file", "--batch-check"}));
  std::vector<std::string_view> lines = records(out, '\n');
  // With a line too few or too many, the answers could no longer be matched to their questions by
  // position.
  if (lines.size() != 2 + std::size(kBaseRefs)) return base::Fail("git cat-file failed (requires a local Git worktree with a commit)");
  // "<id> <type> <size>", or "<name> missing".
  auto objectOf = [](std::string_view line, std::string_view type) -> std::string {
    auto f = asciiFields(line);
    // "<name> missing" has two fields and so gives an empty id, as does an object of another type.
    if (f.size() != 3 || f[1] != type || (f[0].size() != 40 && f[0].size() != 64)) return {};
    return std::string(f[0]);
  };
  auto commitOf = [&](std::string_view line) { return objectOf(line, "commit"); };
  headAndRefs res;
  res.head = commitOf(lines[0]);
  // headTree stays empty when this answer names no commit, even if workspaceHead finds one below;
  // headTreeEntries then lists the tree with Git.
  if (!res.head.empty()) res.headTree = objectOf(lines.back(), "tree");
  if (res.head.empty()) {
    // Unborn or damaged: the one-by-one questions tell which.
    VELMOR_ASSIGN(res.head, workspaceHead(*this));
  }
  for (std::size_t i = 0; i < std::size(kBaseRefs); i++) {
    // The offset of one steps over HEAD's line. A ref that is missing is left out, so refs keeps
    // the order of kBaseRefs but not its positions.
    if (std::string c = commitOf(lines[i + 1]); !c.empty()) res.refs.emplace_back(kBaseRefs[i], std::move(c));
  }
  return res;
}

// Gives baseline's answer from what resolveHeadAndRefs already found. Only an explicit base or a
// missing head goes through baseline itself; otherwise the one git start left is merge-base, and
// that only when head and the base ref differ.
base::Result<std::string> gitReader::baselineOf(std::string_view explicitBase, const headAndRefs& resolved) const {
  if (!explicitBase.empty() || resolved.head.empty()) return baseline(explicitBase, resolved.head);
  if (resolved.refs.empty()) return resolved.head;
  const auto& [ref, commit] = resolved.refs.front();
  // A commit is its own merge base.
  if (commit == resolved.head) return commit;
  auto mb = text({"merge-base", resolved.head, commit});
  if (!mb) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    return base::Failf("cannot find a merge base with {}; supply --base", ref);
  }
  return mb;
}

std::string packedRefId(std::string_view packed, const std::string& name) {
  // A packed line is "<id> <name>\n". The blank in front and the newline behind make the name
  // match whole: "refs/heads/main" is not found in the line of "refs/heads/main2". A last line
  // without its newline is not matched.
  const std::string tail = " " + name + "\n";
  for (std::size_t at = packed.find(tail); at != std::string_view::npos; at = packed.find(tail, at + 1)) {
    const std::size_t start = packed.rfind('\n', at);
    // The id runs from the start of the line to the blank; the first line has no newline before it
    // and starts at 0.
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view id = packed.substr(from, at - from);
    // Text that is no object id, as in the file's header line, is passed over and the search goes
    // on.
    if (git::IsObjectId(id)) return std::string(id);
  }
  return {};
}

namespace git_reader_cpp {

// A small file of the Git directory whole; nullopt when missing or not a
// plain small file.
std::optional<std::string> gitDirFile(const std::string& path) {
  // The 64 KiB bound also holds for packed-refs where plainBranch and plainHead read it through
  // here; a larger one makes them leave the question to Git.
  auto data = base::ReadRegularFile(path, 64 * 1024);
  if (!data) return std::nullopt;
  return std::move(*data);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so that a link leading nowhere counts as present. An error other than ENOENT counts as
  // present too: the callers then turn to Git instead of taking the file for absent.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

using git::IsObjectId;

// What HEAD's file says when it says it plainly: a detached HEAD's id
// (branch empty), or the branch it names under refs/heads/, by a name
// made only of bytes any ref name may hold; nullopt for anything else.
struct plainHeadFile {
  std::string id, branch;
};
std::optional<plainHeadFile> readPlainHeadFile(const std::string& gitDir) {
  auto head = gitDirFile(gitDir + "/HEAD");
  if (!head) return std::nullopt;
  std::string_view h = *head;
  // One newline is taken off, no more. Further newlines, or a carriage return, stay in the text
  // and fail the checks below, which leaves the file to Git.
  if (h.ends_with('\n')) h.remove_suffix(1);
  if (IsObjectId(h)) return plainHeadFile{.id = std::string(h)};
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (!h.starts_with(kBranchRef)) return std::nullopt;
  // "ref: refs/heads/feature/x" gives "feature/x".
  std::string name(h.substr(kBranchRef.size()));
  if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/") !=
                          std::string::npos) {
    return std::nullopt;
  }
  return plainHeadFile{.branch = std::move(name)};
}

// The branch HEAD names when its short name is certain without Git: ""
// for a detached HEAD, nullopt for anything Git should judge (another
// kind of symbolic HEAD, an unusual name, or a ref that the short name
// could also mean).
std::optional<std::string> plainBranch(const std::string& gitDir, const std::string& commonDir) {
  auto head = readPlainHeadFile(gitDir);
  if (!head) return std::nullopt;
  if (head->branch.empty()) return std::string();
  const std::string& name = head->branch;
  // Git shortens to the name unless an earlier rule of its lookup order
  // would find a ref by it: <name> itself, refs/<name>, refs/tags/<name>.
  for (const std::string& dir : {gitDir, commonDir}) {
    // For the branch "main" these are main, refs/main and refs/tags/main, in both directories
    // because a linked worktree keeps some refs of its own. With a tag of the same name Git prints
    // a longer form such as heads/main, so the plain answer would be wrong.
    for (const std::string& ref : {name, "refs/" + name, "refs/tags/" + name}) {
      if (exists(dir + "/" + ref)) return std::nullopt;
    }
  }
  if (exists(commonDir + "/packed-refs")) {
    auto packed = gitDirFile(commonDir + "/packed-refs");
    if (!packed) return std::nullopt;
    // Packed names begin with "refs/", so the bare name need not be looked for here. A match
    // anywhere in the text is enough, since it only means that Git is asked.
    for (const std::string& ref : {"refs/" + name, "refs/tags/" + name}) {
      if (packed->find(" " + ref + "\n") != std::string::npos) return std::nullopt;
    }
  }
  return name;
}

}  // namespace git_reader_cpp

base::Result<std::string> gitReader::branch() const {
  // Both directories are set by plainWorkspaceReader only; a reader made by workspaceReader goes
  // straight to Git.
  if (!plainGitDir.empty() && !plainCommonDir.empty()) {
    if (auto name = git_reader_cpp::plainBranch(plainGitDir, plainCommonDir)) return std::move(*name);
  }
  return text({"symbolic-ref", "--quiet", "--short", "HEAD"});
}

base::Result<std::map<std::string, std::optional<std::string>>> gitReader::settings(
    const std::vector<std::string>& keys) const {
  // In a repository read from its own files, so are the settings: a git
  // start spared.
  if (!plainCommonDir.empty()) {
    if (auto plain = git::PlainSettings(env, plainCommonDir, keys)) return std::move(*plain);
  }
  // The keys core.bare and user.name make the pattern ^(core\.bare|user\.name)$, which matches
  // whole names. Only dots are escaped, so keys must hold no other character with a meaning in a
  // regular expression.
  std::string pattern = "^(";
  for (std::size_t i = 0; i < keys.size(); i++) {
    if (i) pattern += "|";
    for (char c : keys[i]) {
      if (c == '.') pattern += "\\";
      pattern.push_back(c);
    }
  }
  pattern += ")$";
  // Exit status 1: none of them is set.
  VELMOR_ASSIGN(std::string out, runGit({}, true, {"config", "-z", "--get-regexp", pattern}));
  std::map<std::string, std::optional<std::string>> values;
  // A key listed more than once keeps its last value, the one Git itself uses for a setting with a
  // single value. A key that is not set has no element in the map.
  for (auto& [key, value] : git::ParseConfigListing(out)) values.insert_or_assign(std::move(key), std::move(value));
  return values;
}

// ---------------------------------------------------------------- workspace reader

workspaceCleanup::~workspaceCleanup() {
  // An empty dir_ means there is nothing to remove, as after a move.
  if (dir_.empty()) return;
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do. What cannot be removed is left behind.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

workspaceCleanup& workspaceCleanup::operator=(workspaceCleanup&& o) noexcept {
  if (this != &o) {
    // The directory held so far moves into old, whose destructor removes it at the end of this
    // block. Without the test for self-assignment the object would delete its own directory here.
    workspaceCleanup old(std::move(*this));
    dir_ = std::exchange(o.dir_, {});
  }
  return *this;
}

base::Result<std::string> makePrivateTempDir(std::string_view prefix) {
  // mkdtemp needs the six X at the end and writes the chosen name over them in place, so pattern
  // is the finished path when it returns.
  std::string pattern = base::TempDir() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", pattern, errno));
  return pattern;
}

std::optional<workspaceResult> plainWorkspaceReader(const base::Context& ctx, const base::Environment& env,
                                                   const std::string& dir, bool workspaceFlag) {
  // An ended context fails as the git call would.
  if (ctx.Done()) return std::nullopt;
  // Given a null buffer, realpath allocates the result, which has to be freed here. It fails for a
  // directory that does not exist, and nullopt leaves that case to the caller.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved(real);
  std::free(real);
  auto found = git::discoverRepository(resolved);
  if (!found) return std::nullopt;
  workspaceResult res;
  res.reader = gitReader{workspaceFlag, ctx, env, dir, {}};
  // Taken from gitDir before the line further down moves it out of found. The reader's own gitDir
  // stays empty, which marks a real repository as opposed to a temporary one.
  res.reader.indexPath = found->gitDir + "/index";
  res.reader.oidHexLen = found->objectHexLen;
  res.reader.plainGitDir = std::move(found->gitDir);
  res.reader.plainCommonDir = std::move(found->commonDir);
  res.reader.root = std::move(found->topLevel);
  return res;
}

// Asks Git first. If Git fails and workspaceFlag is set, a directory with no .git in it or above
// it is captured as plain files through an empty temporary repository; in the other cases Git's
// error is returned.
base::Result<workspaceResult> workspaceReader(const base::Context& ctx, const base::Environment& env, const std::string& dirIn,
                                                 bool workspaceFlag) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dirIn, ec);
  if (ec) return base::Fail(base::Error::Errno("abs", dirIn, ec.value()));
  const std::string dir = absolute.lexically_normal().string();
  workspaceResult res;
  res.reader = gitReader{workspaceFlag, ctx, env, dir, {}};
  // One git start for three answers, printed in the order asked: the top directory, the index
  // path, then the object format, for example "/src/app", ".git/index" and "sha1" on a line each.
  auto top = res.reader.run({"rev-parse", "--show-toplevel", "--git-path", "index", "--show-object-format"});
  if (top) {
    std::string_view out = *top;
    auto nl = out.find('\n');
    std::string root(out.substr(0, nl));
    if (root.ends_with('\r')) root.pop_back();
    if (nl != std::string_view::npos) {
      std::string rest(out.substr(nl + 1));
      while (rest.ends_with('\n') || rest.ends_with('\r')) rest.pop_back();
      // The index path, then the object format on a line of its own.
      auto last = rest.rfind('\n');
      std::string index = last == std::string::npos ? std::string() : rest.substr(0, last);
      std::string_view format = last == std::string::npos ? std::string_view() : std::string_view(rest).substr(last + 1);
      // An index path with a newline in it cannot be told from extra lines. indexPath then stays
      // empty, readIndex gives null, and the listings come from Git.
      if (!index.empty() && index.find('\n') == std::string::npos) {
        // Git prints a relative path relative to the directory it ran in, which is dir and not
        // necessarily the top of the worktree.
        res.reader.indexPath = index.starts_with('/') ? index : dir + "/" + index;
        // An unknown format gives 0, which is neither of the lengths readGitIndex reads.
        res.reader.oidHexLen = format == "sha1" ? 40 : format == "sha256" ? 64 : 0;
      }
    }
    res.reader.root = std::move(root);
    return res;
  }
  if (!workspaceFlag) return base::Fail(top.error());
  if (ctx.Done()) return base::Fail(top.error());
  // A damaged repository is reported, not captured as a plain directory.
  for (fs::path p = fs::path(dir);;) {
    struct stat st;
    // Any kind of .git counts, a file or a link as well as a directory. An error other than "not
    // there" counts too, since a repository that cannot be looked at may still be one.
    if (::lstat((p / ".git").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return base::Fail(top.error());
    fs::path parent = p.parent_path();
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == p || parent.empty()) break;
    p = parent;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::Errno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("workspace is not a directory");
  VELMOR_ASSIGN(std::string tmp, makePrivateTempDir("velmor-workspace-git-"));
  // Held before git init runs, so that the directory is removed again when that call fails and res
  // is destroyed. Later it lives as long as the result, and the reader must not be used after it.
  res.cleanup = workspaceCleanup(tmp);
  // The empty --template= keeps the machine's template directory, with its hooks and exclude file,
  // out of the new repository.
  VELMOR_TRY(res.reader.run({"init", "--bare", "--template=", tmp}));
  // Set only after init: from here on runGit passes --git-dir, which init itself must not get.
  res.reader.gitDir = tmp;
  return res;
}

namespace git_reader_cpp {

// The commit HEAD names as the repository's files show it, when they show
// it plainly: a detached HEAD's id, or a branch's loose ref or its line in
// packed-refs (a loose ref comes first, as for Git). Empty for anything
// else.
std::string plainHead(const std::string& gitDir, const std::string& commonDir) {
  auto head = readPlainHeadFile(gitDir);
  if (!head) return {};
  if (head->branch.empty()) return std::move(head->id);
  // ".." could lead out of refs/heads once the name is joined to a path, and a name ending in a
  // slash is a directory. The bytes allowed by readPlainHeadFile do not rule out either.
  if (head->branch.find("..") != std::string::npos || head->branch.ends_with('/')) return {};
  const std::string ref = "refs/heads/" + head->branch;
  if (auto loose = gitDirFile(commonDir + "/" + ref)) {
    std::string_view id(*loose);
    // A loose ref without its closing newline may be half written, so no id is taken from it.
    if (!id.ends_with('\n')) return {};
    id.remove_suffix(1);
    return IsObjectId(id) ? std::string(id) : std::string();
  }
  // The ref has a file that could not be read. The line in packed-refs may be older than that
  // file, so it must not answer in its place.
  if (exists(commonDir + "/" + ref)) return {};
  auto packed = gitDirFile(commonDir + "/packed-refs");
  return packed ? packedRefId(*packed, ref) : std::string();
}

// The id the ref called name holds as the files show it: "" when no file
// names it, nullopt when only Git can tell (an unusual file or name, a
// symbolic ref that leads nowhere or too far).
std::optional<std::string> plainRefId(const std::string& commonDir, const std::optional<std::string>& packed,
                                      const std::string& name, int depth = 0) {
  // Only names Git itself would take, so that none leads elsewhere.
  auto refByte = [](unsigned char c) {
    // Refuses blanks, control bytes, DEL and the characters Git forbids in ref names. Bytes from
    // 0x80 up pass, because the parameter is unsigned and they compare above the blank.
    return c > ' ' && c != 0x7f && std::string_view("~^:?*[\\").find(static_cast<char>(c)) == std::string_view::npos;
  };
  // depth counts the symbolic refs followed so far. Depths 0 to 4 are read and a fifth hop is
  // refused, which also ends a ring of refs that name each other.
  if (depth > 4 || !name.starts_with("refs/") || name.find("..") != std::string::npos || name.ends_with('/') ||
      !std::all_of(name.begin(), name.end(), refByte)) {
    return std::nullopt;
  }
  const std::string path = commonDir + "/" + name;
  if (auto loose = gitDirFile(path)) {
    std::string_view text(*loose);
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    if (IsObjectId(text)) return std::string(text);
    if (!text.starts_with("ref: ")) return std::nullopt;
    // "ref: refs/remotes/origin/main" continues with the text after its first five bytes. That
    // target goes through the same name checks.
    auto target = plainRefId(commonDir, packed, std::string(text.substr(5)), depth + 1);
    // A target no file names gives "", which for the first ref would read as absent; nullopt says
    // instead that Git has to judge the broken link.
    if (!target || target->empty()) return std::nullopt;
    return target;
  }
  if (exists(path)) return std::nullopt;
  return packed ? packedRefId(*packed, name) : std::string();
}

}  // namespace git_reader_cpp

// The file-only form of resolveHeadAndRefs. It answers fully or not at all: one doubtful ref gives
// nullopt and Git is asked for everything, so results from the two sources are not mixed.
std::optional<gitReader::headAndRefs> gitReader::plainHeadAndRefs() const {
  using namespace git_reader_cpp;
  if (!gitDir.empty() || plainGitDir.empty() || plainCommonDir.empty() || ctx.Done()) return std::nullopt;
  const std::string& commonDir = plainCommonDir;
  headAndRefs res;
  res.head = plainHead(plainGitDir, commonDir);
  // plainHead's empty string for "not plain" fails this test as well, as does an id of the other
  // hash format.
  if (res.head.size() != oidHexLen) return std::nullopt;
  // Its tree is read from a commit stored whole, as the newest commits are.
  auto head = git::ReadObjectHead(commonDir, res.head);
  if (!head || head->type != "commit" || head->tree.empty()) return std::nullopt;
  res.headTree = std::move(head->tree);
  // Left unset when there is no packed-refs; plainRefId then takes a ref without a loose file as
  // absent. A file that exists but is over the limit or unreadable ends the attempt.
  std::optional<std::string> packed;
  const std::string packedPath = commonDir + "/packed-refs";
  if (exists(packedPath)) {
    auto text = base::ReadRegularFile(packedPath, kPackedRefsLimit);
    if (!text) return std::nullopt;
    packed = std::move(*text);
  }
  for (const char* ref : kBaseRefs) {
    // As Git takes a name: the first of the names its rules make from it
    // that a ref holds.
    const std::string name = ref;
    std::string id;
    for (const std::string& candidate : {name, "refs/" + name, "refs/tags/" + name, "refs/heads/" + name,
                                         "refs/remotes/" + name, "refs/remotes/" + name + "/HEAD"}) {
      auto found = plainRefId(commonDir, packed, candidate);
      // A doubtful earlier name might be the one Git would choose, so the later candidates cannot
      // be tried in its place.
      if (!found) return std::nullopt;
      if (found->empty()) continue;
      id = std::move(*found);
      break;
    }
    if (id.empty()) continue;
    if (id.size() != oidHexLen) return std::nullopt;
    // HEAD's object was found to be a commit above and need not be read again. Another id may name
    // an annotated tag, which Git would follow to its commit; that is left to Git.
    if (id != res.head) {
      auto object = git::ReadObjectHead(commonDir, id);
      if (!object || object->type != "commit") return std::nullopt;
    }
    res.refs.emplace_back(ref, std::move(id));
  }
  return res;
}

// Asks whether HEAD still names the commit seen before. When the files plainly show the same id,
// no git is started; a different or unclear answer is settled by workspaceHead. An empty before, a
// repository without commits, goes there as well.
base::Result<std::string> workspaceHeadAgain(const gitReader& r, std::string_view before) {
  if (!before.empty() && r.gitDir.empty() && !r.plainGitDir.empty() && !r.plainCommonDir.empty() && !r.ctx.Done() &&
      git_reader_cpp::plainHead(r.plainGitDir, r.plainCommonDir) == before) {
    return std::string(before);
  }
  return workspaceHead(r);
}

// Gives HEAD's commit, or an empty string for a branch that has no commit yet. The two look alike
// to rev-parse, which fails for an unborn branch and for a damaged one, so the branch name and
// then the ref itself are asked for after a failure.
base::Result<std::string> workspaceHead(const gitReader& r) {
  auto head = r.commit("HEAD");
  if (head) return head;
  if (r.ctx.Done()) return head;
  auto ref = r.text({"symbolic-ref", "--quiet", "HEAD"});
  if (!ref || !ref->starts_with("refs/heads/")) return head;
  // Not through runGit, which with allowExit1 gives an empty string both for status 0 and for
  // status 1; here the status is the whole answer.
  git::Call call;
  call.checkout = r.root;
  if (!r.gitDir.empty()) call.args = {"--git-dir=" + r.gitDir, "--work-tree=" + r.root};
  for (const char* a : {"show-ref", "--verify", "--quiet"}) call.args.emplace_back(a);
  call.args.push_back(*ref);
  call.output_limit = 64 * 1024;
  call.overflow = base::OutputOverflow::kTruncate;
  call.discard_stderr = true;
  call.allow_exit_codes = true;
  auto shown = git::Run(r.ctx, r.env, call);
  // Status 1 says the branch HEAD names does not exist: the repository is unborn. If the ref
  // exists but did not resolve, the first error is returned below, so damage does not pass for an
  // empty repository.
  if (shown && shown->signal == 0 && shown->exit_code == 1) return std::string();
  if (base::Error e = r.ctx.Err()) return base::Fail(e);
  return head;
}

// ---------------------------------------------------------------- listings

std::shared_ptr<const gitIndex> gitReader::readIndex() const {
  // Null means "ask Git". It is the answer for the temporary repository, for an unknown index path
  // and for an index that readGitIndex refuses.
  if (!gitDir.empty() || indexPath.empty()) return nullptr;
  auto index = readGitIndex(indexPath, oidHexLen);
  return index ? std::make_shared<const gitIndex>(std::move(*index)) : nullptr;
}

base::Result<std::string> gitReader::stageListing(std::shared_ptr<const gitIndex>* parsed) const {
  auto index = readIndex();
  // Set to null as well when the listing comes from Git, so the caller can tell which source it
  // had.
  if (parsed) *parsed = index;
  if (index) return sourcesnapshot::stageListing(*index);
  return run({"ls-files", "--stage", "-z"});
}

// Reads the tracked and the untracked listing side by side. since, when given, is an earlier
// result that may spare reading the index again. The callbacks run inside the index task, while
// the untracked listing may still be under way, so they must not rely on its result.
base::Result<worktreeListing> gitReader::listings(const worktreeListing* since, const indexReader& onIndex,
                                                  const std::function<void(const std::string&)>& onIndexListing,
                                                  const untrackedProof& proof) const {
  worktreeListing out;
  std::vector<std::string> args{"ls-files", "--others", "--exclude-standard", "-z"};
  if (!gitDir.empty()) {
    // A plain directory has no ignore rules of its repository to keep such directories out, so
    // they are named here. The slash at the end limits each pattern to directories.
    for (const char* d : {"node_modules", ".venv", "__pycache__", ".cache"}) args.push_back(std::string("--exclude=") + d + "/");
  }
  const bool again = since != nullptr;
  // The clock is read before Git starts, so listedAt marks the beginning of the walk and not its
  // end.
  auto listUntracked = [&] {
    ::clock_gettime(CLOCK_REALTIME, &out.listedAt);
    return run(args);
  };
  // The untracked record stands in for Git while every directory Git
  // would walk is as it recorded and the tracked paths and settings are
  // those it was made for: before the files are read, and after when it
  // gave the listing before.
  const bool recorded = proof.record != nullptr && proof.settings != nullptr && gitDir.empty() &&
                        (!again || since->untrackedFromRecord);
  // Set when the record found its directories unchanged. That is half the proof: listingFor also
  // needs the index listing, which the other task is still making, so the decision waits until
  // both have finished.
  bool provisional = false;
  // Two independent listings: asked side by side, looked at in order.
  base::Result<std::string> indexRead = std::string();
  base::Result<std::string> untrackedRead = std::string();
  auto tracked = [&] {
    // With the index file unchanged the earlier listing is used again. Neither callback runs then,
    // and out.parsedIndex stays null, so code that needs them must pass no since.
    if (since && since->parsedIndex && indexUnchanged(indexPath, *since->parsedIndex)) {
      indexRead = since->index;
      return;
    }
    std::shared_ptr<const gitIndex> index = readIndex();
    // Called with null as well when the index was left to Git, so the receiver has to test for
    // that.
    if (onIndex) onIndex(index);
    if (index) {
      indexRead = sourcesnapshot::stageListing(*index);
      out.parsedIndex = std::move(index);
    } else {
      indexRead = run({"ls-files", "--stage", "-z"});
    }
    if (indexRead && onIndexListing) onIndexListing(*indexRead);
  };
  // The tasks write to different variables: the first to indexRead and out.parsedIndex, the second
  // to provisional, untrackedRead and out.listedAt. There is no lock, so a new field must belong
  // to one of them only.
  base::Concurrently({tracked, [&] {
                        if (recorded && proof.record->unchanged()) {
                          provisional = true;
                        } else {
                          untrackedRead = listUntracked();
                        }
                      }});
  if (!indexRead) return base::Fail(indexRead.error());
  out.index = std::move(*indexRead);
  if (provisional) {
    // The record was made for other tracked paths or settings when it gives nothing here. The Git
    // listing it was to replace is then made after all, one after the other this time.
    std::optional<std::string> listed = proof.record->listingFor(out.index, *proof.settings);
    if (listed) {
      untrackedRead = std::move(*listed);
      out.untrackedFromRecord = true;
      // No walk by Git took place, so there is no time to report.
      out.listedAt = {};
    } else {
      untrackedRead = listUntracked();
    }
  }
  if (!untrackedRead) return base::Fail(untrackedRead.error());
  out.untracked = std::move(*untrackedRead);
  return out;
}

// Repeats the two listings without building candidates, for comparison with an earlier result;
// passing that result as since allows the shortcuts in listings.
base::Result<worktreeListing> gitReader::worktreeOutputs(const worktreeListing* since,
                                                         const untrackedProof& proof) const {
  return listings(since, nullptr, nullptr, proof);
}

base::Result<std::vector<std::string>> gitReader::excludedDirectories(const std::vector<std::string>& dirs) const {
  // Each name behind "./", so that none reads as pathspec magic (which
  // this command refuses to take literally); Git prints them as given.
  std::string input;
  // The directories "build" and "out" are sent as "./build\0./out\0", and the "./" is taken off
  // again from each name that comes back.
  for (const auto& d : dirs) {
    input += "./";
    input += d;
    input.push_back('\0');
  }
  // Exit status 1: none is excluded.
  VELMOR_ASSIGN(std::string out, runGit(input, true, {"check-ignore", "--stdin", "-z"}));
  std::vector<std::string> excluded;
  for (std::string_view rec : records(out, '\0')) {
    // Git gives names back as they were sent, so one without the prefix does not answer a question
    // asked here.
    if (!rec.starts_with("./")) return base::Fail("unexpected check-ignore output");
    excluded.emplace_back(rec.substr(2));
  }
  return excluded;
}

namespace {

// The tracked files of an index listing (`ls-files --stage -z`), in its
// order.
struct trackedFiles {
  // Symbolic links are listed here but have no element in entries, so the two can differ in size.
  std::vector<std::string> paths;
  std::unordered_map<std::string, gitTreeEntry> entries;  // regular files only
  // The first path a snapshot cannot hold: refused once the file limit is
  // checked, as the untracked ones are.
  std::optional<std::string> unsupported;
};

// Each record is "<mode> <id> <stage>\t<path>". Modes 100644 and 100755 are kept as files and
// 120000 as a path only; another mode, such as a submodule's 160000, fails at once.
base::Result<trackedFiles> trackedOf(const std::string& indexListing) {
  trackedFiles out;
  const std::vector<std::string_view> indexRecords = records(indexListing, '\0');
  out.paths.reserve(indexRecords.size());
  out.entries.reserve(indexRecords.size());
  for (std::string_view rec : indexRecords) {
    auto tab = rec.find('\t');
    if (tab == std::string_view::npos) return base::Fail("resolve Git merge conflicts before reviewing");
    auto f = asciiFields(rec.substr(0, tab));
    // Stages 1 to 3 are the sides of an unresolved merge; one path then has several records and no
    // single content.
    if (f.size() != 3 || f[2] != "0") return base::Fail("resolve Git merge conflicts before reviewing");
    std::string path(rec.substr(tab + 1));
    if (f[0] == "100644" || f[0] == "100755") {
      // The entry takes copies of path, which is still needed below and is moved away only at the
      // end of the round.
      out.entries.emplace(path, gitTreeEntry{path, std::string(f[1]), std::string(f[0])});
    } else if (f[0] != "120000") {
      return base::Failf("unsupported tracked file type at {} (submodules are unsupported)", base::Quote(path));
    }
    if (!out.unsupported && !ValidPath(path)) out.unsupported = path;
    out.paths.push_back(std::move(path));
  }
  return out;
}

}  // namespace

base::Result<worktreeListing> gitReader::worktreeFiles(const indexReader& onIndex, const untrackedProof& proof) const {
  // The tracked half is made from the index listing as soon as there is
  // one, while Git may still be listing the untracked files.
  base::Result<trackedFiles> trackedRead = base::Fail("index not listed");
  VELMOR_ASSIGN(worktreeListing out,
                listings(nullptr, onIndex, [&](const std::string& index) { trackedRead = trackedOf(index); }, proof));
  // Without an earlier result the index task always reaches the callback once it has a listing, so
  // the "index not listed" set above has been replaced when listings succeeds.
  VELMOR_TRY(trackedRead);
  std::vector<std::string> candidates = std::move(trackedRead->paths);
  out.tracked = std::move(trackedRead->entries);
  // Marks where the untracked paths begin. The path check and the merge below both depend on the
  // tracked ones staying in front.
  const std::size_t trackedCount = candidates.size();
  const std::string& untracked = out.untracked;
  for (std::string_view rec : records(untracked, '\0')) {
    // A trailing slash marks an untracked nested repository.
    if (!rec.ends_with('/')) candidates.emplace_back(rec);
  }
  const gitLimits& lim = limitsForWorkspace(workspace);
  // The count comes before the path checks, so a checkout that is too large is reported as that
  // and not by its first odd name.
  if (lim.paths > 0 && static_cast<int64_t>(candidates.size()) > lim.paths) {
    return base::Failf("snapshot exceeds the {} file limit", lim.paths);
  }
  if (trackedRead->unsupported) return base::Failf("unsupported source path {}", base::Quote(*trackedRead->unsupported));
  for (std::size_t i = trackedCount; i < candidates.size(); i++) {
    if (!ValidPath(candidates[i])) return base::Failf("unsupported source path {}", base::Quote(candidates[i]));
  }
  // Both listings come sorted as a rule: merged, not sorted again.
  const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>(trackedCount);
  if (std::is_sorted(candidates.begin(), middle) && std::is_sorted(middle, candidates.end())) {
    // Tracked a, c and untracked b, d become a, b, c, d in one pass. inplace_merge needs both
    // halves sorted, which is why they are tested first.
    std::inplace_merge(candidates.begin(), middle, candidates.end());
  } else {
    std::sort(candidates.begin(), candidates.end());
  }
  out.candidates = std::move(candidates);
  return out;
}

namespace {

// The files of the tree the index makes, as `ls-tree -r` lists them (in
// the same order); nullopt for anything the tree listing itself should
// judge (conflicts, submodules, unusual paths, too many files).
std::optional<std::vector<gitTreeEntry>> treeOfIndex(const gitIndex& index, int64_t pathLimit) {
  std::vector<gitTreeEntry> out;
  out.reserve(index.entries.size());
  for (const gitIndexEntry& e : index.entries) {
    if (e.stage() != 0) return std::nullopt;
    // The entry is in the index, but the commit's tree has no file for it, so listing it would add
    // one.
    if (e.intentToAdd()) continue;
    const std::string_view path = index.path(e);
    if (!ValidPath(path)) return std::nullopt;
    // Links are left out here as in treeEntries; the two lists must agree, since headTreeEntries
    // returns either of them.
    if (e.stat.mode == 0120000) continue;
    if (e.stat.mode != 0100644 && e.stat.mode != 0100755) return std::nullopt;
    out.push_back({std::string(path), e.stat.oidHex(), e.stat.mode == 0100755 ? "100755" : "100644"});
    // Not an error here: the caller falls back to treeEntries, which counts again and gives the
    // message.
    if (pathLimit > 0 && static_cast<int64_t>(out.size()) > pathLimit) return std::nullopt;
  }
  return out;
}

}  // namespace

// Says what tree the index describes, not that it is HEAD's: the caller still has to compare
// cachedTree with the tree it wants, as headTreeEntries does.
std::optional<std::vector<gitTreeEntry>> gitReader::cachedTreeEntries(const gitIndex& index) const {
  if (index.cachedTree.empty()) return std::nullopt;
  return treeOfIndex(index, limitsForWorkspace(workspace).paths);
}

base::Result<std::vector<gitTreeEntry>> gitReader::headTreeEntries(const headAndRefs& resolved,
                                                                   const std::shared_ptr<const gitIndex>& index,
                                                                   std::optional<std::vector<gitTreeEntry>> cached) const {
  // An unknown headTree and an unrecorded cachedTree are both empty and would compare equal, so
  // this test has to come first.
  if (!resolved.headTree.empty()) {
    // A cache tree naming HEAD's tree says the index's entries are that
    // tree's, which spares Git listing it again.
    if (index && index->cachedTree == resolved.headTree) {
      // cached lets a caller hand in a list made earlier with cachedTreeEntries. It must come from
      // this same index, as nothing here checks that.
      if (!cached) cached = cachedTreeEntries(*index);
      if (cached) return std::move(*cached);
    }
  }
  return treeEntries(resolved.head);
}

base::Result<std::vector<gitTreeEntry>> gitReader::treeEntries(std::string_view commitID) const {
  VELMOR_ASSIGN(std::string out, run({"ls-tree", "-r", "-z", std::string(commitID)}));
  std::vector<gitTreeEntry> entries;
  const gitLimits& lim = limitsForWorkspace(workspace);
  for (std::string_view rec : records(out, '\0')) {
    auto tab = rec.find('\t');
    std::string_view path = tab == std::string_view::npos ? rec : rec.substr(tab + 1);
    // A record without a tab gets no fields at all and fails the next test, with the whole record
    // quoted as its path.
    auto f = asciiFields(tab == std::string_view::npos ? std::string_view() : rec.substr(0, tab));
    if (tab == std::string_view::npos || f.size() != 3 || !ValidPath(path)) {
      return base::Failf("invalid Git tree entry {}", base::Quote(path));
    }
    if (f[0] == "120000" && f[1] == "blob") continue;
    if (f[1] != "blob" || (f[0] != "100644" && f[0] != "100755")) {
      return base::Failf("unsupported Git tree entry {} (submodules are unsupported)", base::Quote(path));
    }
    // ls-tree prints "<mode> <type> <id>", so the id is the third field here, while in the index
    // listing it is the second.
    entries.push_back({std::string(path), std::string(f[2]), std::string(f[0])});
    if (lim.paths > 0 && static_cast<int64_t>(entries.size()) > lim.paths) {
      return base::Failf("Git tree exceeds the {} file limit", lim.paths);
    }
  }
  return entries;
}

// ---------------------------------------------------------------- tree contents

base::Result<std::vector<Entry>> gitReader::readTreeEntries(std::map<std::string, std::string>& blobs,
                                                            SkipMap* skipped,
                                                            const std::vector<gitTreeEntry>& entries,
                                                            int64_t fileLimit,
                                                            const worktreeContentSource& source) const {
  // Works by object and not by path: collects the distinct ids, asks source for contents, gets the
  // sizes of the rest, applies the limits, then reads in batches. blobs receives each content
  // under its digest, and the result lists path, digest and mode. In a workspace, files too large
  // or binary are left out with a reason; otherwise size over the limit is an error.
  const gitLimits& lim = limitsForWorkspace(workspace);
  // Pointers into entries, which must outlive this call's work unchanged.
  std::vector<const gitTreeEntry*> kept;
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::vector<const gitTreeEntry*>> byID;
  for (const gitTreeEntry& e : entries) {
    if (skipped && skipped->contains(e.path)) continue;
    kept.push_back(&e);
    auto& paths = byID[e.oid];
    // The first path with an object adds its id, so ids holds each id once, in order of
    // appearance. Two paths with the same content cost one size query and one read.
    if (paths.empty()) ids.push_back(e.oid);
    paths.push_back(&e);
  }
  if (ids.empty()) return std::vector<Entry>{};

  // Objects the worktree supplies need neither a size query nor a read.
  std::vector<std::optional<suppliedContent>> known(ids.size());
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < ids.size(); i++) {
    if (source) {
      // Files sharing an object are tried in turn, since one may have been edited while another
      // still holds the content. The first that supplies it ends the search.
      for (const gitTreeEntry* e : byID[ids[i]]) {
        VELMOR_ASSIGN(known[i], source(*e));
        if (known[i]) break;
      }
    }
    if (!known[i]) unknown.push_back(i);
  }
  // Parallel to ids, like known. The sizes of supplied objects are filled in from their contents
  // further down.
  std::vector<int64_t> sizes(ids.size());
  if (!unknown.empty()) {
    std::string query;
    for (std::size_t i : unknown) query += ids[i] + "\n";
    VELMOR_ASSIGN(std::string sizesOut, runGit(query, false, {"cat-file", "--batch-check"}));
    std::string_view sv = sizesOut;
    if (sv.ends_with('\n')) sv.remove_suffix(1);
    std::vector<std::string_view> lines;
    // Unlike records, this keeps empty lines, so that the count below compares lines with
    // questions one to one.
    for (std::size_t i = 0; i <= sv.size();) {
      auto j = sv.find('\n', i);
      if (j == std::string_view::npos) j = sv.size();
      lines.push_back(sv.substr(i, j - i));
      i = j + 1;
    }
    if (lines.size() != unknown.size()) return base::Fail("incomplete baseline object sizes");
    for (std::size_t k = 0; k < unknown.size(); k++) {
      auto f = asciiFields(lines[k]);
      std::optional<int64_t> n = f.size() == 3 ? parseSize(f[2]) : std::nullopt;
      // "<id> missing" has two fields and fails here. Comparing the id guards the match by
      // position.
      if (f.size() != 3 || f[0] != ids[unknown[k]] || f[1] != "blob" || !n) {
        return base::Fail("invalid baseline object size");
      }
      sizes[unknown[k]] = *n;
    }
  }
  int64_t sizeTotal = 0;
  for (std::size_t i = 0; i < ids.size(); i++) {
    if (known[i]) sizes[i] = static_cast<int64_t>(known[i]->contents.size());
    const int64_t* n = &sizes[i];
    // Outside a workspace a large file or total ends the call before any content is asked of Git.
    // The total counts each distinct object once, however many paths share it.
    if (!workspace) {
      if (*n > fileLimit) return base::Failf("baseline file exceeds {} bytes", fileLimit);
      sizeTotal += *n;
      if (sizeTotal > 16 * kGitMiB) return base::Failf("baseline content exceeds {} MiB", 16);
    }
  }

  std::unordered_map<std::string, std::string> reason;  // oid → reason
  std::unordered_map<std::string, std::string> hashOf;  // oid → content digest
  int64_t total = 0;
  // Settles one object: notes it as binary, or stores its content and remembers its digest for the
  // paths that name it. A null known means the content came from Git and has to be examined and
  // hashed here.
  auto take = [&](const std::string& id, std::string_view content, suppliedContent* known) -> base::Status {
    if (workspace && (known ? known->binary : binarySource(content))) {
      reason[id] = kReasonBinary;
      return base::Ok();
    }
    std::string h = known ? std::move(known->digest) : Digest(content);
    if (!blobs.contains(h)) {
      // Content already in blobs, perhaps from an earlier call, is not stored again and does not
      // count towards the limit.
      total += static_cast<int64_t>(content.size());
      // For supplied content the view content points into the very string moved here, so its bytes
      // must not be read after this line.
      blobs.emplace(h, known ? std::move(known->contents) : std::string(content));
      if (total > lim.content) return base::Failf("baseline content exceeds {} MiB", lim.content / kGitMiB);
    }
    hashOf[id] = std::move(h);
    return base::Ok();
  };

  // Reads the objects of one batch and takes the output apart in the order asked. Each is framed
  // as a header line, the content and a newline: "<id> blob 3\nabc\n".
  auto readBatch = [&](const std::vector<std::size_t>& batch) -> base::Status {
    if (batch.empty()) return base::Ok();
    std::string in;
    for (std::size_t k : batch) in += ids[k] + "\n";
    VELMOR_ASSIGN(std::string out, runGit(in, false, {"cat-file", "--batch"}));
    std::string_view rest = out;
    for (std::size_t k : batch) {
      auto nl = rest.find('\n');
      if (nl == std::string_view::npos) return base::Fail("incomplete baseline object");
      auto f = asciiFields(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      if (f.size() != 3 || f[0] != ids[k] || f[1] != "blob") return base::Fail("invalid baseline object");
      auto n = parseSize(f[2]);
      if (!n || *n > fileLimit) return base::Fail("invalid baseline object size");
      if (static_cast<int64_t>(rest.size()) < *n) return base::Fail("unexpected EOF");
      // Cut by the size from the header, not by a search for a newline, since the content may hold
      // newlines and NUL bytes.
      std::string_view content = rest.substr(0, static_cast<std::size_t>(*n));
      rest.remove_prefix(static_cast<std::size_t>(*n));
      // The newline after the content shows that the size was right; without this test an error
      // would move into the next object's header.
      if (rest.empty() || rest.front() != '\n') return base::Fail("invalid baseline object framing");
      rest.remove_prefix(1);
      VELMOR_TRY(take(ids[k], content, nullptr));
    }
    return base::Ok();
  };

  std::vector<std::size_t> batch;
  int64_t batchBytes = 0;
  for (std::size_t i = 0; i < ids.size(); i++) {
    // Reached in a workspace only, as the other case has already failed above. It applies to
    // supplied contents too.
    if (sizes[i] > fileLimit) {
      reason[ids[i]] = kReasonTooLarge;
      continue;
    }
    if (known[i]) {
      std::string_view content = known[i]->contents;
      VELMOR_TRY(take(ids[i], content, &*known[i]));
      // Frees the copy of the content early; for a binary file it was never moved out.
      known[i].reset();
      continue;
    }
    // With a limit of 32, sizes of 20, 10 and 5 give one batch of 30 and one of 5. An object over
    // the limit by itself makes a batch of its own, and readBatch does nothing for the empty one
    // before it.
    if (batchBytes + sizes[i] > lim.batch) {
      VELMOR_TRY(readBatch(batch));
      batch.clear();
      batchBytes = 0;
    }
    batch.push_back(i);
    batchBytes += sizes[i];
  }
  // The last batch is still waiting, as the loop reads one only when the next object does not fit.
  VELMOR_TRY(readBatch(batch));

  std::vector<Entry> result;
  result.reserve(kept.size());
  for (const gitTreeEntry* e : kept) {
    if (auto it = reason.find(e->oid); it != reason.end()) {
      // The reason was noted once per object and is now given to each path that has it. Without a
      // skip map the path is just left out.
      if (skipped) (*skipped)[e->path] = it->second;
      continue;
    }
    result.push_back({e->path, hashOf[e->oid], e->mode});
  }
  std::sort(result.begin(), result.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  return result;
}

// ---------------------------------------------------------------- worktree files

base::Result<struct stat> worktreePathInfo(const base::ConfinedRoot& root, std::string_view path) {
  std::string rel(path);
  // O_PATH gives a handle for fstat without opening the file for reading, so a file without read
  // permission can be examined and a FIFO does not block.
  int fd = openNoSymlinks(root.fd(), rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    // ELOOP stands for a link in a directory part of the path. A link as the last part is opened
    // as itself with O_PATH and O_NOFOLLOW, so it is caught by the S_ISLNK test below.
    if (err == ELOOP) return base::Fail(ErrSourceSymlink());
    if (openat2Missing(err)) return pathInfoByWalk(root, path);
    return base::Fail(base::Error::Errno("lstat", rel, err));
  }
  base::UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::Error::Errno("lstat", rel, errno));
  if (S_ISLNK(st.st_mode)) return base::Fail(ErrSourceSymlink());
  return st;
}

// Returns the content and mode of one regular file, or an error if it did not hold still. The file
// is examined by path, opened, matched by device and inode, read, and examined once more through
// the open descriptor.
base::Result<worktreeFile> readWorktreeFile(const base::ConfinedRoot& root, std::string_view path, int64_t limit) {
  VELMOR_ASSIGN(struct stat info, worktreePathInfo(root, path));
  if (!S_ISREG(info.st_mode)) return base::Fail(ErrNotRegularFile());
  if (info.st_size > limit) {
    return base::Fail(base::Error::Wrapf(ErrFileTooLarge(), fmt::format("file exceeds size limit of {} bytes", limit)));
  }
  // Opened without blocking and without following a link, then checked to
  // be the very file just examined: a FIFO or link swapped in meanwhile
  // is refused, never read.
  VELMOR_ASSIGN(base::UniqueFd fd, openForRead(root, path));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::Error::Errno("stat", std::string(path), errno));
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino || !S_ISREG(opened.st_mode)) {
    return base::Fail(ErrFileChanged());
  }
  worktreeFile out;
  // Room for one byte more than the file had, so growth shows; the buffer
  // is not zeroed first, read() fills it.
  const std::size_t cap = static_cast<std::size_t>(limit) + 1;
  // A 4-byte file gets room for 5 bytes; one of exactly limit bytes gets limit + 1, the most that
  // cap allows.
  const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, cap);
  std::size_t got = 0;
  int readErr = 0;
  // The number the lambda returns becomes the length of the string. It cannot return an error as
  // well, so a failed read leaves through readErr.
  out.contents.resize_and_overwrite(want, [&](char* buf, std::size_t n) {
    // A file that grew after it was examined fails the checks below, so
    // reading stops once the examined size is in.
    while (got < n && got < static_cast<std::size_t>(info.st_size)) {
      ssize_t r = ::read(fd.get(), buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        readErr = errno;
        break;
      }
      // The file ended before the examined size was reached: got stays short and the comparison
      // with info.st_size below refuses the file.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  if (readErr != 0) return base::Fail(base::Error::Errno("read", std::string(path), readErr));
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) return base::Fail(base::Error::Errno("stat", std::string(path), errno));
  // Size, modification time and mode must be those from before the read, and the bytes read must
  // equal the size. Otherwise the content could mix two versions of the file.
  if (static_cast<int64_t>(got) > limit || after.st_size != info.st_size || !sameTime(after.st_mtim, info.st_mtim) ||
      after.st_mode != info.st_mode || static_cast<int64_t>(got) != info.st_size) {
    return base::Fail(ErrFileChanged());
  }
  // Git knows two file modes. One execute bit for anyone is enough: 0744 gives 100755, 0640 gives
  // 100644.
  out.mode = (info.st_mode & 0111) ? "100755" : "100644";
  return out;
}

// Git hashes "blob <size>", a NUL byte and then the contents, so "hi\n" is hashed as "blob
// 3\0hi\n". The size goes in first and must equal the bytes given to Update afterwards. A length
// of 64 selects SHA-256, another SHA-1.
gitBlobHasher::gitBlobHasher(std::size_t oidLen, std::size_t size) {
  if (oidLen == 64) {
    sha256_.emplace();
  } else {
    sha1_.emplace();
  }
  // Room enough for the longest header: 5 characters, up to 20 digits and the NUL make 26.
  char header[32];
  const int n = std::snprintf(header, sizeof header, "blob %zu", size);
  // The + 1 takes in the NUL that snprintf wrote, which is part of what Git hashes.
  Update(std::string_view(header, static_cast<std::size_t>(n) + 1));
}

void gitBlobHasher::Update(std::string_view data) {
  // The constructor sets exactly one of the two hashers, so the other branch may use sha1_ without
  // a test.
  if (sha256_) {
    sha256_->Update(data);
  } else {
    sha1_->Update(data);
  }
}

std::string gitBlobHasher::FinalHex() { return base::HexEncode(sha256_ ? sha256_->Final() : sha1_->Final()); }

// headLen is the length of the repository's ids in hex digits, which selects the hash, so the
// result can be compared with an id from that repository.
std::string gitBlobHash(std::string_view contents, std::size_t headLen) {
  gitBlobHasher hasher(headLen, contents.size());
  hasher.Update(contents);
  return hasher.FinalHex();
}

// ---------------------------------------------------------------- identities

std::string RepositoryIdentifier(std::string_view remote) {
  std::string raw(remote);
  if (raw.find("://") == std::string::npos) {
    auto at = raw.find('@');
    if (at != std::string::npos) {
      // The colon is looked for after the @, so one in the user part does not split the remote.
      auto colon = raw.find(':', at);
      if (colon != std::string::npos) raw = "ssh://" + raw.substr(0, colon) + "/" + raw.substr(colon + 1);
    }
  }
  auto u = base::ParseURL(raw);
  if (!u || u->Hostname().empty()) return {};
  if (u->Scheme != "https" && u->Scheme != "http" && u->Scheme != "ssh" && u->Scheme != "git") return {};
  std::string_view path = u->Path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // A path that is only ".git" becomes empty here and is refused at the end.
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  // Host names ignore case and are lowered so that two spellings give one identifier; the path
  // keeps its case, as it may matter to the server.
  std::string id = base::ToLower(u->Host) + "/" + std::string(path);
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("._-/:~").find(c) != std::string_view::npos;
    if (!ok) return {};
  }
  if (path.empty() || id.size() > 512) return {};
  return id;
}

std::string LocalRepositoryIdentifier(std::string_view dir) {
  std::error_code ec;
  fs::path p(dir);
  if (fs::path abs = fs::absolute(p, ec); !ec) p = abs;
  // Resolves links, so a directory reached by two ways gets one identifier. If it does not exist,
  // the absolute path from above is used.
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    std::free(real);
  }
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  std::string last = clean;
  if (clean != "/") {
    if (auto slash = clean.rfind('/'); slash != std::string::npos) last = clean.substr(slash + 1);
  }
  // "/work/app" gives "local/app/" and the digest of "/work/app". The name is there to be read;
  // the digest of the whole path keeps two directories called app apart.
  return "local/" + base::PathEscape(last) + "/" + Digest(clean);
}

}  // namespace velmor::sourcesnapshot
