#include "sourcesnapshot/untracked_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_set>

#include "base/crypto.h"
#include "git/config_file.h"
#include "sourcesnapshot/sealed_file.h"

namespace velmor::sourcesnapshot {

// One file of the proof as it was when the record was made.
struct untrackedStat {
  std::string path;    // absolute
  bool follow = false;  // links followed (files outside the worktree, as Git opens them)
  bool present = false;
  uint64_t dev = 0, ino = 0, size = 0;
  uint32_t mode = 0;
  int64_t mtimeSec = 0, ctimeSec = 0;
  uint32_t mtimeNsec = 0, ctimeNsec = 0;

  bool sameAs(const untrackedStat& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mode == o.mode &&
           mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
  }
};

namespace untracked_record_cpp {

constexpr std::string_view kMagic = "velmor untracked files 1\n";
constexpr std::size_t kMaxPath = 4096;
// Directories of the proof: past this many the listing is left to Git.
constexpr std::size_t kMaxFiles = 200000;
constexpr std::size_t kMaxListing = 64 << 20;
constexpr std::size_t kMaxBytes = kMagic.size() + kMaxListing + 4096 + kMaxFiles * (kMaxPath + 64);
// A time this close to the listing's start may belong to a change in the
// same tick of the file system's clock (a second, on some).
constexpr int64_t kRacySeconds = 2;

// Local file systems known to change a directory's times whenever an
// entry comes or goes in it.
bool keepsDirectoryTimes(const std::string& root) {
  struct statfs fs {};
  if (::statfs(root.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

// The file's stat information; nullopt when it cannot be told (an error
// other than its absence).
std::optional<untrackedStat> statOf(std::string path, bool follow) {
  untrackedStat s;
  s.path = std::move(path);
  s.follow = follow;
  struct stat st {};
  if ((follow ? ::stat(s.path.c_str(), &st) : ::lstat(s.path.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return s;
    return std::nullopt;
  }
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mode = st.st_mode;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return s;
}

// The paths of an index listing, each ended by NUL: what decides which
// files are untracked and which directories Git walks.
std::string trackedPaths(std::string_view indexListing) {
  std::string out;
  out.reserve(indexListing.size() / 2);
  while (!indexListing.empty()) {
    auto end = indexListing.find('\0');
    std::string_view rec = indexListing.substr(0, end);
    indexListing.remove_prefix(end == std::string_view::npos ? indexListing.size() : end + 1);
    auto tab = rec.find('\t');
    if (rec.empty() || tab == std::string_view::npos) continue;
    out += rec.substr(tab + 1);
    out.push_back('\0');
  }
  return out;
}

std::string trackedKey(std::string_view indexListing) { return base::Sha256(trackedPaths(indexListing)); }

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putText(std::string& out, std::string_view s) {
  putU64(out, s.size());
  out += s;
}

struct reader {
  std::string_view rest;
  bool ok = true;
  uint64_t u64() {
    if (!ok || rest.size() < 8) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
    rest.remove_prefix(8);
    return v;
  }
  std::string text(std::size_t limit) {
    const uint64_t n = u64();
    if (!ok || n > limit || rest.size() < n) {
      ok = false;
      return {};
    }
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
  }
};

// Every directory Git walks for its listing: the root and each directory
// holding a tracked or listed file (those it entered), and each other one
// below them that its rules do not exclude (one holding only ignored
// files, or nothing), with all of its own; an untracked repository's
// directory is not walked, but its own and its `.git`'s times are kept,
// since a `.git` coming or going there changes what Git lists. In each
// walked directory its `.gitignore`. Nullopt when a directory cannot be
// read or there are too many.
std::optional<std::vector<std::pair<std::string, bool>>> proofPaths(const std::string& root,
                                                                   std::string_view untracked,
                                                                   std::string_view indexListing,
                                                                   const excludedDirectories& excluded) {
  std::unordered_set<std::string> walked{""};
  std::vector<std::string> order{""};
  std::unordered_set<std::string> repositories;
  auto addParents = [&](std::string_view path) {
    for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      auto [it, added] = walked.emplace(path.substr(0, slash));
      if (!added) break;
      order.push_back(*it);
    }
  };
  const std::string tracked = trackedPaths(indexListing);
  for (std::string_view rest = tracked; !rest.empty();) {
    auto end = rest.find('\0');
    addParents(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  for (std::string_view rest = untracked; !rest.empty();) {
    auto end = rest.find('\0');
    std::string_view rec = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (rec.empty()) continue;
    if (rec.ends_with('/')) {
      rec.remove_suffix(1);
      repositories.emplace(rec);
    }
    addParents(rec);
  }
  for (const auto& r : repositories) {
    if (walked.contains(r)) return std::nullopt;  // not a shape Git lists
  }

  std::vector<std::pair<std::string, bool>> out;  // (absolute path, whether a directory)
  auto full = [&](const std::string& rel) { return rel.empty() ? root : root + "/" + rel; };
  // Reads one directory: its `.gitignore` and the subdirectories not yet
  // known, which go to unknown.
  auto readOne = [&](const std::string& rel, std::vector<std::string>& unknown) -> bool {
    const std::string dir = full(rel);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return false;
    }
    out.emplace_back(dir, true);
    bool ok = true;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        ok = errno == 0;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".gitignore") out.emplace_back(dir + "/.gitignore", false);
      if (name == ".git") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = false;
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (!isDir) continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (walked.contains(child)) continue;
      if (repositories.contains(child)) {
        out.emplace_back(full(child), true);
        out.emplace_back(full(child) + "/.git", false);
        continue;
      }
      unknown.push_back(std::move(child));
    }
    ::closedir(d);
    return ok && out.size() <= kMaxFiles;
  };
  std::vector<std::string> unknown;
  for (const auto& rel : order) {
    if (!readOne(rel, unknown)) return std::nullopt;
  }
  if (unknown.empty()) return out;
  // What Git's rules exclude it never enters; the rest it walks whole.
  auto skipped = excluded(unknown);
  if (!skipped) return std::nullopt;
  std::unordered_set<std::string> skip(skipped->begin(), skipped->end());
  std::vector<std::string> pending;
  for (auto& u : unknown) {
    if (!skip.contains(u)) pending.push_back(std::move(u));
  }
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    walked.insert(rel);
    if (!readOne(rel, pending)) return std::nullopt;
  }
  return out;
}

}  // namespace untracked_record_cpp

std::optional<untrackedSettings> readUntrackedSettings(const base::Environment& env, const std::string& commonDir,
                                                       const std::string& root) {
  auto settings = git::PlainSettings(env, commonDir, {"core.excludesfile", "core.ignorecase"});
  if (!settings) return std::nullopt;
  untrackedSettings out;
  for (const auto& [key, value] : *settings) {
    out.key += key;
    out.key += value ? "=" + *value : std::string();
    out.key.push_back('\0');
  }
  // The user's excludes file, found as Git finds it.
  std::string excludes;
  auto named = settings->find("core.excludesfile");
  if (named != settings->end()) {
    if (!named->second || named->second->empty()) return std::nullopt;
    const std::string& v = *named->second;
    if (v.starts_with("~/")) {
      const std::string home = env.Get("HOME");
      if (home.empty()) return std::nullopt;
      excludes = home + v.substr(1);
    } else if (v.starts_with("~")) {
      return std::nullopt;
    } else {
      excludes = v.starts_with("/") ? v : root + "/" + v;
    }
  } else if (const std::string xdg = env.Get("XDG_CONFIG_HOME"); !xdg.empty()) {
    excludes = xdg + "/git/ignore";
  } else if (const std::string home = env.Get("HOME"); !home.empty()) {
    excludes = home + "/.config/git/ignore";
  }
  out.key += "excludes=" + excludes;
  out.excludeFiles.push_back(commonDir + "/info/exclude");
  if (!excludes.empty()) out.excludeFiles.push_back(std::move(excludes));
  return out;
}

untrackedRecord::untrackedRecord() = default;
untrackedRecord::~untrackedRecord() = default;
untrackedRecord::untrackedRecord(untrackedRecord&&) noexcept = default;
untrackedRecord& untrackedRecord::operator=(untrackedRecord&&) noexcept = default;

untrackedRecord untrackedRecord::Load(const std::string& path) {
  using namespace untracked_record_cpp;
  untrackedRecord rec;
  if (path.empty()) return rec;
  auto file = readSealedFile(path, kMagic, kMaxBytes);
  if (!file) return rec;
  reader r{file->records()};
  std::string tracked = r.text(64);
  std::string settings = r.text(1 << 20);
  std::string listing = r.text(kMaxListing);
  const uint64_t count = r.u64();
  if (!r.ok || count > kMaxFiles) return rec;
  std::vector<untrackedStat> files;
  files.reserve(count);
  for (uint64_t i = 0; i < count && r.ok; i++) {
    untrackedStat s;
    s.path = r.text(kMaxPath);
    const uint64_t flags = r.u64();
    s.follow = (flags & 1) != 0;
    s.present = (flags & 2) != 0;
    s.dev = r.u64();
    s.ino = r.u64();
    s.size = r.u64();
    s.mode = static_cast<uint32_t>(r.u64());
    s.mtimeSec = static_cast<int64_t>(r.u64());
    s.mtimeNsec = static_cast<uint32_t>(r.u64());
    s.ctimeSec = static_cast<int64_t>(r.u64());
    s.ctimeNsec = static_cast<uint32_t>(r.u64());
    if (flags > 3 || s.path.empty() || s.path.front() != '/') return rec;
    files.push_back(std::move(s));
  }
  if (!r.ok || !r.rest.empty()) return rec;
  rec.loaded_ = true;
  rec.tracked_ = std::move(tracked);
  rec.settings_ = std::move(settings);
  rec.listing_ = std::move(listing);
  rec.files_ = std::move(files);
  return rec;
}

bool untrackedRecord::unchanged() const {
  if (!loaded_) return false;
  for (const auto& f : files_) {
    auto now = untracked_record_cpp::statOf(f.path, f.follow);
    if (!now || !now->sameAs(f)) return false;
  }
  return true;
}

std::string untrackedRecord::sealed() const {
  using namespace untracked_record_cpp;
  std::string out(kMagic);
  putText(out, tracked_);
  putText(out, settings_);
  putText(out, listing_);
  putU64(out, files_.size());
  for (const auto& f : files_) {
    putText(out, f.path);
    putU64(out, (f.follow ? 1 : 0) | (f.present ? 2 : 0));
    for (uint64_t v : {f.dev, f.ino, f.size, static_cast<uint64_t>(f.mode), static_cast<uint64_t>(f.mtimeSec),
                       static_cast<uint64_t>(f.mtimeNsec), static_cast<uint64_t>(f.ctimeSec),
                       static_cast<uint64_t>(f.ctimeNsec)}) {
      putU64(out, v);
    }
  }
  return out;
}

std::optional<std::string> untrackedRecord::listingFor(std::string_view indexListing,
                                                       const untrackedSettings& settings) const {
  if (!loaded_ || settings.key != settings_ || untracked_record_cpp::trackedKey(indexListing) != tracked_) {
    return std::nullopt;
  }
  return listing_;
}

untrackedRecord untrackedRecord::Make(const std::string& root, std::string_view untracked,
                                     std::string_view indexListing, const untrackedSettings& settings,
                                     const struct timespec& listedAt, const excludedDirectories& excluded) {
  using namespace untracked_record_cpp;
  untrackedRecord rec;
  if (untracked.size() > kMaxListing || !keepsDirectoryTimes(root)) return rec;
  auto paths = proofPaths(root, untracked, indexListing, excluded);
  if (!paths) return rec;
  std::vector<untrackedStat> files;
  files.reserve(paths->size() + settings.excludeFiles.size());
  for (const auto& [p, dir] : *paths) {
    auto s = statOf(p, false);
    if (!s) return rec;
    files.push_back(std::move(*s));
  }
  for (const auto& p : settings.excludeFiles) {
    auto s = statOf(p, true);
    if (!s) return rec;
    files.push_back(std::move(*s));
  }
  for (const auto& f : files) {
    // Changed in the tick the listing started, or later: the times cannot
    // prove the next change.
    if (f.present && f.mtimeSec + kRacySeconds > listedAt.tv_sec) return rec;
    if (f.path.size() > kMaxPath) return rec;
  }
  rec.loaded_ = true;
  rec.tracked_ = trackedKey(indexListing);
  rec.settings_ = settings.key;
  rec.listing_ = std::string(untracked);
  rec.files_ = std::move(files);
  return rec;
}

base::Status saveUntrackedRecord(const std::string& path, const std::string& root, std::string_view untracked,
                                 std::string_view indexListing, const untrackedSettings& settings,
                                 const struct timespec& listedAt, const excludedDirectories& excluded) {
  using namespace untracked_record_cpp;
  if (path.empty()) return base::Ok();
  const untrackedRecord rec = untrackedRecord::Make(root, untracked, indexListing, settings, listedAt, excluded);
  if (rec.empty()) return base::Ok();
  return writeSealedFile(path, rec.sealed());
}

}  // namespace velmor::sourcesnapshot
