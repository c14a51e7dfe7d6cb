#include "sourcesnapshot/worktree_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/task_group.h"
#include "sourcesnapshot/git_reader.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sourcesnapshot {
namespace worktree_scan_cpp {

// Large enough that a typical source file is one read, small enough to
// stay in the cache between the read and the hashes.
constexpr std::size_t kChunk = 256 * 1024;
// Files of one directory handed to a thread at a time.
constexpr std::size_t kUnitFiles = 64;
constexpr std::size_t kMaxThreads = 4;
constexpr std::string_view kLFSLine = "version https://git-lfs.github.com/spec/v1\n";

// The length of the part of s that ends on a UTF-8 sequence boundary: an
// incomplete sequence at the end waits for the next piece.
std::size_t completeUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; back++) {
    unsigned char c = p[n - back];
    if (c < 0x80) return n;
    if (c >= 0xC0) {
      std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return want > back ? n - back : n;
    }
  }
  return n;
}

// One thread's reusable state.
struct worker {
  // Made at the first file read: after a small edit most files are only
  // looked at, and a mapping made and dropped for nothing costs every
  // thread of the process a flush.
  char* buffer() {
    if (!buf) buf.reset(new char[kChunk + 4]);
    return buf.get();
  }

 private:
  std::unique_ptr<char[]> buf;
};

// The digests of contents held whole (the slow way's result).
scannedFile digestsOf(std::string contents, const std::string& mode, std::size_t oidLen, bool workspace, bool keep,
                      worker& w) {
  scannedFile f;
  f.size = static_cast<int64_t>(contents.size());
  f.mode = mode;
  f.digest = Digest(contents);
  if (oidLen) f.oid = gitBlobHash(contents, oidLen);
  f.binary = workspace && binarySource(contents);
  f.lfsPointer = std::string_view(contents).starts_with(kLFSLine);
  f.crlf = std::string_view(contents).find("\r\n") != std::string_view::npos;
  if (keep) f.contents = std::move(contents);
  (void)w;
  return f;
}

base::Result<scannedFile> slowScan(const base::ConfinedRoot& root, const scanRequest& rq, int64_t limit,
                                   bool workspace, worker& w) {
  if (rq.unchangedIf) {
    auto info = worktreePathInfo(root, rq.path);
    if (info && S_ISREG(info->st_mode) && info->st_size <= limit && matchesIndex(*info, *rq.unchangedIf)) {
      scannedFile f;
      f.size = info->st_size;
      f.mode = (info->st_mode & 0111) ? "100755" : "100644";
      f.matched = true;
      return f;
    }
  }
  VELMOR_ASSIGN(worktreeFile file, readWorktreeFile(root, rq.path, limit));
  return digestsOf(std::move(file.contents), file.mode, rq.oidLen, workspace, rq.keep, w);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads one file below an open directory. nullopt: anything out of the
// ordinary (a link, a missing file, another file type, a change while
// reading, a file over the limit), which the slow way then reads and
// reports exactly as a single read would.
std::optional<scannedFile> fastScan(int dirfd, const char* name, const scanRequest& rq, int64_t limit,
                                    bool workspace, worker& w) {
  if (rq.unchangedIf) {
    struct stat st;
    // A file over the limit is read, to be refused as one, even when a
    // limit lowered since the facts were learnt is all that changed.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit &&
        matchesIndex(st, *rq.unchangedIf)) {
      scannedFile f;
      f.size = st.st_size;
      f.mode = (st.st_mode & 0111) ? "100755" : "100644";
      f.matched = true;
      return f;
    }
  }
  base::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > limit) return std::nullopt;
  const auto size = static_cast<std::size_t>(info.st_size);

  scannedFile f;
  f.size = info.st_size;
  f.mode = (info.st_mode & 0111) ? "100755" : "100644";
  f.stat = statRecordOf(info);
  base::Sha256Hasher content;
  const bool indexed = rq.objectIf && rq.oidLen && matchesIndex(info, *rq.objectIf);
  std::optional<gitBlobHasher> object;
  if (rq.oidLen && !indexed) object.emplace(rq.oidLen, size);
  if (rq.keep) f.contents.reserve(size);
  bool binary = false;
  char prefix[kLFSLine.size()];
  std::size_t prefixLen = 0;
  std::size_t carry = 0;  // an incomplete UTF-8 sequence from the last piece
  bool crlf = false, endsInCR = false;
  std::size_t got = 0;
  char* buf = w.buffer();
  // One byte more than the file had is asked for, so that growth shows.
  for (;;) {
    const std::size_t want = std::min(kChunk, size + 1 - got);
    ssize_t r = ::read(fd.get(), buf + carry, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    std::string_view piece(buf + carry, static_cast<std::size_t>(r));
    got += piece.size();
    if (got > size) return std::nullopt;
    content.Update(piece);
    if (object) object->Update(piece);
    if (!crlf) {
      crlf = (endsInCR && piece.front() == '\n') || piece.find("\r\n") != std::string_view::npos;
      endsInCR = piece.back() == '\r';
    }
    if (rq.keep) f.contents.append(piece);
    if (prefixLen < sizeof prefix) {
      std::size_t n = std::min(sizeof prefix - prefixLen, piece.size());
      std::memcpy(prefix + prefixLen, piece.data(), n);
      prefixLen += n;
    }
    if (workspace && !binary) {
      std::string_view text(buf, carry + piece.size());
      std::size_t whole = got == size ? text.size() : completeUTF8(text);
      binary = binarySource(text.substr(0, whole));
      carry = text.size() - whole;
      if (carry) std::memmove(buf, buf + whole, carry);
    }
    // A short read of a regular file is its end.
    if (static_cast<std::size_t>(r) < want) break;
  }
  if (got != size) return std::nullopt;
  struct stat after;
  if (::fstat(fd.get(), &after) != 0 || after.st_size != info.st_size || !sameTime(after.st_mtim, info.st_mtim) ||
      after.st_mode != info.st_mode) {
    return std::nullopt;
  }
  f.binary = binary;
  f.crlf = crlf;
  f.lfsPointer = std::string_view(prefix, prefixLen) == kLFSLine;
  f.digest = base::HexEncode(content.Final());
  if (object) f.oid = object->FinalHex();
  if (indexed) {
    const indexStat& e = *rq.objectIf;
    f.oid = base::HexEncode(std::string_view(reinterpret_cast<const char*>(e.oid.data()), e.oidLen));
  }
  if (f.digest.empty() || (object && f.oid.empty())) return std::nullopt;
  return f;
}

struct unit {
  std::string dir;  // "" for the root
  std::vector<std::size_t> files;
};

std::vector<unit> unitsOf(const std::vector<scanRequest>& requests) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> byDir;
  std::vector<std::string_view> order;
  for (std::size_t i = 0; i < requests.size(); i++) {
    std::string_view p = requests[i].path;
    auto slash = p.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    auto [it, fresh] = byDir.try_emplace(dir);
    if (fresh) order.push_back(dir);
    it->second.push_back(i);
  }
  std::vector<unit> units;
  for (std::string_view dir : order) {
    const auto& all = byDir[dir];
    for (std::size_t from = 0; from < all.size(); from += kUnitFiles) {
      unit u{std::string(dir), {}};
      u.files.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                     all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + kUnitFiles)));
      units.push_back(std::move(u));
    }
  }
  return units;
}

}  // namespace worktree_scan_cpp

void scanWorktreeFiles(const base::Context& ctx, const base::ConfinedRoot& root,
                       const std::vector<scanRequest>& requests, int64_t limit, bool workspace,
                       std::vector<base::Result<scannedFile>>& out) {
  using namespace worktree_scan_cpp;
  out.assign(requests.size(), base::Result<scannedFile>(scannedFile{}));
  const std::vector<unit> units = unitsOf(requests);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    worker w;
    for (;;) {
      std::size_t k = next.fetch_add(1);
      if (k >= units.size()) return;
      const unit& u = units[k];
      if (base::Error e = ctx.Err()) {
        for (std::size_t i : u.files) out[i] = base::Fail(e);
        continue;
      }
      int dirfd = root.fd();
      base::UniqueFd owned;
      if (!u.dir.empty()) {
        owned = base::UniqueFd(openBeneathNoLinks(root.fd(), u.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        dirfd = owned ? owned.get() : -1;
      }
      for (std::size_t i : u.files) {
        const scanRequest& rq = requests[i];
        std::string_view name = rq.path.substr(u.dir.empty() ? 0 : u.dir.size() + 1);
        std::optional<scannedFile> fast;
        if (dirfd >= 0) fast = fastScan(dirfd, std::string(name).c_str(), rq, limit, workspace, w);
        out[i] = fast ? base::Result<scannedFile>(std::move(*fast)) : slowScan(root, rq, limit, workspace, w);
      }
    }
  };
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({kMaxThreads, hw, units.size()});
  base::TaskGroup group(base::Context::Background());
  for (std::size_t t = 1; t < threads; t++) {
    // No thread to spare: the calling thread does the rest alone.
    if (!group.Spawn(std::function<void()>(work))) break;
  }
  work();
  (void)group.Wait();  // the workers write their own results
}

}  // namespace velmor::sourcesnapshot
