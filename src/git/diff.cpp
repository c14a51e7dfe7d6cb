#include "git/diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/files.h"
#include "git/run.h"

namespace velmor::git {
namespace diff_cpp {

// The temporary tree of one call, removed with everything in it. What was
// made is remembered, so that removing it needs no walk of the tree.
class TempTree {
 public:
  ~TempTree() {
    if (path_.empty()) return;
    bool clean = true;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) clean &= ::unlink(it->c_str()) == 0;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) clean &= ::rmdir(it->c_str()) == 0;
    if (clean && ::rmdir(path_.c_str()) == 0) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  base::Status Make(const std::string& parent) {
    std::string tmpl = parent + "/velmor-watch-diff-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::Error::Errno("mkdtemp", tmpl, errno));
    path_ = tmpl;
    return base::Ok();
  }
  const std::string& path() const { return path_; }

  // Makes dir (below the tree) and its missing parents.
  base::Status Mkdirs(const std::string& dir) {
    if (made_.contains(dir)) return base::Ok();
    auto slash = dir.rfind('/');
    if (slash != std::string::npos && slash > path_.size()) VELMOR_TRY(Mkdirs(dir.substr(0, slash)));
    if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::Error::Errno("mkdir", dir, errno));
    made_.insert(dir);
    dirs_.push_back(dir);
    return base::Ok();
  }
  void AddFile(std::string file) { files_.push_back(std::move(file)); }

 private:
  std::string path_;
  std::vector<std::string> files_, dirs_;
  std::unordered_set<std::string> made_;
};

base::Status writeSide(const base::Context& ctx, TempTree& tree, const std::string& side,
                       const std::vector<DiffFile>& files) {
  VELMOR_TRY(tree.Mkdirs(side));
  for (std::size_t i = 0; i < files.size(); i++) {
    if (i % 256 == 0) {
      if (auto err = ctx.Err(); !err.empty()) return base::Fail(err);
    }
    const DiffFile& f = files[i];
    if (auto slash = f.path.rfind('/'); slash != std::string_view::npos) {
      VELMOR_TRY(tree.Mkdirs(side + "/" + std::string(f.path.substr(0, slash))));
    }
    const mode_t mode = f.executable ? 0700 : 0600;
    std::string path = side + "/" + std::string(f.path);
    VELMOR_ASSIGN(base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    tree.AddFile(path);
    // The umask must not turn 0700 into something git reads as 100644.
    if (::fchmod(fd.get(), mode) != 0) return base::Fail(base::Error::Errno("chmod", path, errno));
    VELMOR_TRY(base::WriteAll(fd.get(), f.content));
    VELMOR_TRY(fd.Close());
  }
  return base::Ok();
}

// Trees up to this size go to memory first.
constexpr std::size_t kMemoryTreeBytes = 32u << 20;

base::Status makeTree(const base::Context& ctx, TempTree& tree, const std::string& parent,
                      const std::vector<DiffFile>& a, const std::vector<DiffFile>& b) {
  VELMOR_TRY(tree.Make(parent));
  VELMOR_TRY(writeSide(ctx, tree, tree.path() + "/a", a));
  return writeSide(ctx, tree, tree.path() + "/b", b);
}

// A name as `git diff --no-index` wrote it, without the side directory
// ("a/" or "b/") it was found in; a quoted name keeps its quotes.
std::string_view withoutSide(std::string_view name, std::string& scratch) {
  const bool quoted = name.starts_with('"');
  std::string_view inner = quoted ? name.substr(1) : name;
  if (!inner.starts_with("a/") && !inner.starts_with("b/")) return name;
  if (!quoted) return inner.substr(2);
  scratch = "\"";
  scratch += inner.substr(2);
  return scratch;
}

// The name of side ("a/" or "b/") for a name written with the other.
std::string onSide(std::string_view name, char side) {
  std::string out(name);
  const std::size_t at = name.starts_with('"') ? 1 : 0;
  if (out.size() > at + 1 && (out[at] == 'a' || out[at] == 'b') && out[at + 1] == '/') out[at] = side;
  return out;
}

// `git diff --no-index` names each file by the tree it was found in: an
// added file is headed "b/x b/x", a deleted one "a/x a/x", and a rename or
// copy names "a/old" and "b/new" on its own lines. A patch applied to the
// repository must name its paths as Git's diff of the repository does:
// "a/x b/x", and "rename from old". Only the lines of a file's header are
// looked at; hunk lines never begin with those words.
std::string repositoryNames(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool header = false;
  std::string scratch;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view body = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    std::string_view eol = line.substr(body.size());
    if (body.starts_with("diff --git ")) {
      header = true;
      std::string_view names = body.substr(11);
      const std::size_t half = names.size() / 2;
      // An added or deleted file names the one tree that holds it twice.
      if (names.size() % 2 == 1 && names[half] == ' ' && names.substr(0, half) == names.substr(half + 1)) {
        out += "diff --git ";
        out += onSide(names.substr(0, half), 'a');
        out += ' ';
        out += onSide(names.substr(0, half), 'b');
        out += eol;
        continue;
      }
    } else if (body.starts_with("@@")) {
      header = false;
    } else if (header) {
      bool named = false;
      for (std::string_view word : {"rename from ", "rename to ", "copy from ", "copy to "}) {
        if (!body.starts_with(word)) continue;
        out += word;
        out += withoutSide(body.substr(word.size()), scratch);
        out += eol;
        named = true;
        break;
      }
      if (named) continue;
    }
    out += line;
  }
  return out;
}

}  // namespace diff_cpp

const base::Error& ErrDiffTooLarge() {
  static const base::Error e = base::Error::Sentinel("diff exceeds 16 MiB");
  return e;
}
const base::Error& ErrDiffFailed() {
  static const base::Error e = base::Error::Sentinel("could not compute review diff");
  return e;
}

base::Result<std::string> DiffTrees(const base::Context& ctx, const base::Environment& env, const std::vector<DiffFile>& a,
                                    const std::vector<DiffFile>& b) {
  std::size_t bytes = 0;
  for (const auto* side : {&a, &b}) {
    for (const DiffFile& f : *side) bytes += f.content.size();
  }
  // A small tree is made in memory; where that fails (full, or not
  // writable) it is made again in the scratch directory.
  std::optional<diff_cpp::TempTree> tmp;
  const std::string memory = base::MemoryTempDir();
  if (bytes <= diff_cpp::kMemoryTreeBytes && memory != base::TempDir()) {
    tmp.emplace();
    if (!diff_cpp::makeTree(ctx, *tmp, memory, a, b)) {
      if (base::Error e = ctx.Err(); !e.empty()) return base::Fail(e);
      tmp.reset();
    }
  }
  if (!tmp) {
    tmp.emplace();
    VELMOR_TRY(diff_cpp::makeTree(ctx, *tmp, base::TempDir(), a, b));
  }

  Call git;
  // Names are written as the program writes them everywhere else: as they
  // are, not octal-quoted.
  git.config = {std::string(kHooksOff), "core.quotePath=false"};
  git.args = {"diff", "--no-index", "--no-prefix", "--no-color", "--no-ext-diff", "--no-textconv", "--", "a", "b"};
  git.dir = tmp->path();
  git.discard_stderr = true;
  git.output_limit = kDiffLimit;
  git.allow_exit_codes = true;
  auto res = Run(ctx, env, git);
  if (!res) {
    if (res.error().Is(base::ErrOutputTooLarge())) return base::Fail(ErrDiffTooLarge());
    return base::Fail(ErrDiffFailed());
  }
  if (res->signal != 0 || (res->exit_code != 0 && res->exit_code != 1)) return base::Fail(ErrDiffFailed());
  if (res->exit_code == 0) return std::string();
  return diff_cpp::repositoryNames(res->stdout_data);
}

}  // namespace velmor::git
