/*
 * Decides which paths a review leaves out and hands the remaining files to a callback.
 * ReadReviewFiles drives the work: it takes the size limit from the environment and the patterns
 * from the ignore file, lets Git match the patterns in a scratch repository, then reads and
 * classifies each path. Files with CRLF line ends are converted in one batch before the first
 * callback. The gitReader methods here also list what Git itself ignores and read the configured
 * user name and email, dropping values that are too long or hold control characters.
 */
#include "sourcesnapshot/exclusions.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "sourcesnapshot/checkin.h"

namespace velmor::sourcesnapshot {
namespace {

constexpr int64_t kMaxReviewFileBytes = 20971520;
constexpr int64_t kIgnoreFileLimit = 2097152;
constexpr std::string_view kIgnoreFile = ".velmorignore";
constexpr std::string_view kLimitVariable = "VELMOR_REVIEW_MAX_FILE_BYTES";

// Valid UTF-8 in the sense of the rest of the kit, with a fast path over
// ASCII runs: sources are mostly ASCII and every captured file goes
// through here.
bool validUTF8Fast(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Every ASCII byte has its top bit clear, so one mask test passes eight bytes at once;
      // memcpy makes the load valid at any alignment.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    auto [r, w] = base::DecodeRune(s.substr(i, std::min<std::size_t>(4, n - i)));
    // A decoding error shows as U+FFFD with width 1. A genuine U+FFFD in the text is three bytes
    // wide and passes.
    if (r == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

// Tests code points, not bytes: 0x9B as the second byte of U+011B is part of a letter, whereas
// U+009B is a control and is refused. Callers check for valid UTF-8 first.
bool controlFree(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = base::DecodeRune(s.substr(i));
    if (r <= 0x1F || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
    i += w;
  }
  return true;
}

std::string joinNUL(const std::vector<std::string>& paths) {
  std::string in;
  for (const auto& p : paths) {
    in += p;
    // A NUL ends each path, the last included, as Git's -z input expects; a newline would split
    // names that contain one.
    in.push_back('\0');
  }
  return in;
}

}  // namespace

// Outside a workspace the limit is fixed and the variable is not even read, so a malformed value
// fails workspace reviews only. An unset variable and an empty one both give the default.
base::Result<int64_t> reviewFileLimit(bool workspace, const base::Environment& env) {
  if (!workspace) return int64_t{2097152};
  const std::string value = env.Get(kLimitVariable);
  std::string_view raw = value;
  if (raw.empty()) return int64_t{1048576};
  std::string_view digits = raw;
  bool negative = false;
  // from_chars accepts a minus but no plus, so one sign is taken off here by hand.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A second sign has to be refused explicitly: in "--5" from_chars would read -5 from what is
  // left, and the negation below would turn it into an accepted 5. The end pointer test refuses
  // trailing text such as "1MiB", and overflow shows in ec.
  bool parsed = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && digits.front() != '+' &&
                digits.front() != '-';
  if (negative) n = -n;
  if (!parsed || n < 1 || n > kMaxReviewFileBytes) {
    return base::Failf("{} must be an integer from 1 to {} bytes", kLimitVariable, kMaxReviewFileBytes);
  }
  return n;
}

bool binarySource(std::string_view contents) {
  // NUL is valid UTF-8, so it needs a test of its own.
  if (std::memchr(contents.data(), 0, contents.size()) != nullptr) return true;
  return !validUTF8Fast(contents);
}

base::Result<std::string> readIgnorePolicy(const base::ConfinedRoot& root) {
  auto f = readWorktreeFile(root, kIgnoreFile, kIgnoreFileLimit);
  if (f) return std::move(f->contents);
  // A missing file or a symbolic link means no patterns. Other failures, such as a directory of
  // that name, are returned, since going on would review files the policy meant to leave out.
  if (base::IsNotExist(f.error()) || f.error().Is(ErrSourceSymlink())) return std::string();
  return base::Fail(base::Error::Wrap(f.error(), fmt::format("read {}", kIgnoreFile)));
}

// Matches candidates against the policy alone, by making it the .gitignore of a new empty
// repository. The candidates need not exist there, because check-ignore compares names. Empty
// input returns before a directory is made.
base::Result<SkipMap> gitReader::ignoredPaths(std::string_view policy, const std::vector<std::string>& candidates) const {
  SkipMap out;
  if (policy.empty() || candidates.empty()) return out;
  VELMOR_ASSIGN(std::string tmp, makePrivateTempDir("velmor-ignore-"));
  // Declared before the first Git command so that the early returns below run it too.
  workspaceCleanup cleanup(tmp);
  gitReader scratch{workspace, ctx, env, tmp, {}};
  // The empty template keeps a user's template directory from bringing in an info/exclude with
  // patterns of its own.
  VELMOR_TRY(scratch.run({"init", "--template="}));
  VELMOR_TRY(base::WriteFileAtomic(tmp + "/.gitignore", policy, {.mode = 0600}));
  VELMOR_ASSIGN(std::string matched,
                scratch.runGit(joinNUL(candidates), true,
                               {"-c", "core.excludesFile=/dev/null", "check-ignore", "--no-index", "-z", "--stdin"}));
  for (std::size_t i = 0; i < matched.size();) {
    auto j = matched.find('\0', i);
    // Output without a final NUL still yields its last path; the test below drops empty pieces.
    if (j == std::string::npos) j = matched.size();
    if (j > i) out[matched.substr(i, j - i)] = kReasonIgnoreFile;
    i = j + 1;
  }
  return out;
}

base::Status gitReader::excludeGitIgnoredInitial(const base::ConfinedRoot& rootDir, SkipMap& skipped,
                                                 const std::vector<std::string>& paths) const {
  std::vector<std::string> test;
  for (const auto& p : paths) {
    auto info = worktreePathInfo(rootDir, p);
    // check-ignore stops with a fatal error at a path beyond a symbolic link, which would lose the
    // answers for all the others. Other lookup failures keep the path in, so a deleted file can
    // still match a pattern.
    if (!info && info.error().Is(ErrSourceSymlink())) continue;
    test.push_back(p);
  }
  if (test.empty()) return base::Ok();
  // Without --no-index Git consults its index, so a tracked file is not reported even when a
  // pattern matches it.
  VELMOR_ASSIGN(std::string matched, runGit(joinNUL(test), true, {"check-ignore", "-z", "--stdin"}));
  for (std::size_t i = 0; i < matched.size();) {
    auto j = matched.find('\0', i);
    if (j == std::string::npos) j = matched.size();
    if (j > i) skipped[matched.substr(i, j - i)] = kReasonGitIgnored;
    i = j + 1;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> gitReader::ignoredUntracked() const {
  // With --directory an ignored directory comes back as one entry with a trailing slash, such as
  // "build/", and not file by file.
  VELMOR_ASSIGN(std::string out, run({"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"}));
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < out.size();) {
    auto j = out.find('\0', i);
    if (j == std::string::npos) j = out.size();
    if (j > i) paths.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  return paths;
}

std::optional<GitIdentity> gitReader::identityOf(const std::map<std::string, std::optional<std::string>>& settings) {
  auto value = [&](const char* key, std::size_t max) -> std::string {
    auto it = settings.find(key);
    if (it == settings.end() || !it->second) return {};
    std::string v(base::TrimSpace(*it->second));
    // A value over the limit is dropped rather than cut, as a shortened address would be a
    // different one. Limits count bytes, after trimming.
    if (v.size() > max || !base::ValidUTF8(v) || !controlFree(v)) return {};
    return v;
  };
  GitIdentity id;
  id.Name = value("user.name", 256);
  id.Email = value("user.email", 320);
  if (id.Name.empty() && id.Email.empty()) return std::nullopt;
  return id;
}

std::optional<GitIdentity> gitReader::gitIdentity() const {
  auto value = [&](const char* key, std::size_t max) -> std::string {
    auto v = text({"config", "--get", key});
    if (!v || v->size() > max || !base::ValidUTF8(*v) || !controlFree(*v)) return {};
    return *v;
  };
  GitIdentity id;
  id.Name = value("user.name", 256);
  id.Email = value("user.email", 320);
  if (id.Name.empty() && id.Email.empty()) return std::nullopt;
  return id;
}

base::Status ReadReviewFiles(const base::Context& ctx, const base::Environment& env, const std::string& dir,
                             const std::vector<std::string>& paths, const ReviewFileFunc& fn) {
  // Everything that can fail for the whole request comes before the first file is read, so a bad
  // limit or an unreadable policy gives an error and no callback.
  VELMOR_ASSIGN(workspaceResult ws, workspaceReader(ctx, env, dir, true));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(ws.reader.root));
  VELMOR_ASSIGN(int64_t limit, reviewFileLimit(true, env));
  VELMOR_ASSIGN(std::string policy, readIgnorePolicy(root));
  // Paths that break the path rule get no answer; handed to check-ignore
  // they would only make it fail (a path outside the repository is fatal
  // to it).
  std::vector<std::string> candidates;
  for (const auto& p : paths) {
    if (ValidPath(p)) candidates.push_back(p);
  }
  VELMOR_ASSIGN(SkipMap ignored, ws.reader.ignoredPaths(policy, candidates));
  // Every answer is made before the first is given: files with CRLF line
  // ends are handed over as Git's check-in makes them, as a capture
  // takes them, and those are converted together.
  struct answer {
    // Points into the caller's vector, which outlives the answers.
    const std::string* path;
    std::optional<worktreeFile> file;
    std::string_view reason;
  };
  std::vector<answer> answers;
  std::vector<std::size_t> withCRLF;
  for (const std::string& p : paths) {
    if (base::Error e = ctx.Err()) return base::Fail(e);
    if (!ValidPath(p)) continue;
    // Tested before the file is opened, so an ignored file is reported as ignored even if it is
    // also binary or too large.
    if (ignored.contains(p)) {
      answers.push_back({&p, std::nullopt, kReasonIgnoreFile});
      continue;
    }
    auto f = readWorktreeFile(root, p, limit);
    if (!f) {
      const base::Error& e = f.error();
      if (e.Is(ErrSourceSymlink()) || e.Is(ErrNotRegularFile())) continue;
      if (e.Is(ErrFileTooLarge())) {
        answers.push_back({&p, std::nullopt, kReasonTooLarge});
      } else if (base::IsNotExist(e)) {
        answers.push_back({&p, std::nullopt, {}});
      } else {
        return base::Fail(base::Error::Wrap(e, fmt::format("capture {}", base::Quote(p))));
      }
      continue;
    }
    if (binarySource(f->contents)) {
      answers.push_back({&p, std::nullopt, kReasonBinary});
      continue;
    }
    // Stores the position the next push_back fills. An index stays valid when the vector grows; a
    // pointer would not.
    if (hasCRLF(f->contents)) withCRLF.push_back(answers.size());
    answers.push_back({&p, std::move(*f), {}});
  }
  if (!withCRLF.empty()) {
    // Their index entries, for the files Git converts only while their
    // index object holds no CRLF.
    std::vector<std::string> args = {"ls-files", "--stage", "-z", "--"};
    // The literal prefix stops Git from reading a name like "a[1].c" as a pattern.
    for (std::size_t i : withCRLF) args.push_back(":(literal)" + *answers[i].path);
    VELMOR_ASSIGN(std::string listed, ws.reader.run(args));
    std::unordered_map<std::string, gitTreeEntry> tracked;
    std::string_view rest = listed;
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      std::string_view rec = rest.substr(0, nul);
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
      // A record is "<mode> <id> <stage>", a tab and the path. The first tab is the separator,
      // since the path may contain more.
      auto tab = rec.find('\t');
      if (tab == std::string_view::npos) continue;
      std::string_view fields = rec.substr(0, tab);
      auto sp1 = fields.find(' '), sp2 = fields.rfind(' ');
      // Conflict stages 1 to 3 are skipped, which leaves a conflicted file without an index entry
      // for the conversion.
      if (sp1 == std::string_view::npos || sp1 == sp2 || fields.substr(sp2 + 1) != "0") continue;
      std::string path(rec.substr(tab + 1));
      tracked[path] = gitTreeEntry{path, std::string(fields.substr(sp1 + 1, sp2 - sp1 - 1)),
                                   std::string(fields.substr(0, sp1))};
    }
    VELMOR_ASSIGN(auto settings, ws.reader.settings({"core.autocrlf"}));
    auto autocrlf = settings.find("core.autocrlf");
    std::vector<checkinFile> files;
    for (std::size_t i : withCRLF) {
      auto t = tracked.find(*answers[i].path);
      // These pointers reach into answers and tracked, so neither may change shape until the
      // conversion returns. An untracked file has a null entry.
      files.push_back({*answers[i].path, &answers[i].file->contents, t != tracked.end() ? &t->second : nullptr});
    }
    VELMOR_TRY(convertForCheckin(ws.reader, autocrlf == settings.end() ? nullptr : &autocrlf->second, files, limit));
  }
  for (const answer& a : answers) {
    // Checked before each call, so a callback that cancels the context gets no further answers.
    if (base::Error e = ctx.Err()) return base::Fail(e);
    if (a.file) {
      fn(*a.path, &a.file->contents, a.file->mode, {});
    } else {
      fn(*a.path, nullptr, {}, a.reason);
    }
  }
  return base::Ok();
}

base::Status WriteSkippedPaths(std::ostream& w, const SkipMap* skipped) {
  if (!skipped) return base::Ok();
  for (const auto& [path, reason] : *skipped) {
    w << "Skipped " << base::Quote(path) << " (" << reason << ")\n";
    // Stops at the first line the stream refuses; lines before it may already be out.
    if (!w) return base::Fail("write skipped paths: stream failed");
  }
  return base::Ok();
}

}  // namespace velmor::sourcesnapshot
