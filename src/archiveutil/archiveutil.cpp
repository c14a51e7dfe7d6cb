/*
 * Extracts gzip-compressed tar archives below a directory under size, count and path limits,
 * checks archives in memory by the same rules, and seals, validates and publishes directory trees.
 * ReadEntries holds the rules and hands accepted entries to an EntrySink, which either writes them
 * or only reads them. For publication, PreparePublish sets the modes, ValidatePrepared confirms
 * them, and PublishSealed renames the stage into place, seals its top directory and validates the
 * result. Unseal reverses the sealing so that a tree can be removed. Directories are opened
 * relative to a held descriptor, one component at a time.
 */
#include "archiveutil/archiveutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "archiveutil/tar.h"
#include "base/crypto.h"
#include "base/dir_read.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/text.h"
#include "safepath/safepath.h"

namespace velmor::archiveutil {

namespace {

using base::UniqueFd;

constexpr std::size_t kCopyBuffer = 32768;

std::vector<std::string> SplitSlash(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    out.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// O_NOFOLLOW guards only the last component of a path, so name has to be a single component. A
// symbolic link or a file at that name fails instead of being followed.
base::Result<UniqueFd> OpenDirAt(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::Errno("openat", name, errno));
  return UniqueFd(fd);
}

// Opens (making where missing, mode 0755) each of comps below dest,
// never through a symbolic link.
base::Result<UniqueFd> MakeDirs(int dest, const std::vector<std::string>& comps, std::size_t n) {
  // Works on a duplicate, so that dest stays open for the caller while cur moves down. With n == 0
  // the result is simply another handle on dest.
  UniqueFd cur(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::Fail(base::Error::Errno("dup", errno));
  for (std::size_t i = 0; i < n; i++) {
    // EEXIST is accepted without asking what exists there; OpenDirAt below then refuses anything
    // that is not a real directory.
    if (::mkdirat(cur.get(), comps[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::Errno("mkdirat", comps[i], errno));
    }
    VELMOR_ASSIGN(cur, OpenDirAt(cur.get(), comps[i]));
  }
  return cur;
}

// Spools at most limit+1 bytes of in into an unnamed temporary file.
base::Result<std::pair<UniqueFd, int64_t>> Spool(const base::Context& ctx, blobsource::Reader& in, int64_t limit) {
  std::string tmpl = base::TempDir() + "/ziruvovod-archive-XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return base::Fail(base::Error::Errno("create archive spool", errno));
  UniqueFd fd(raw);
  // Unlinked at once: the spool goes away with the descriptor, whatever
  // ends the call.
  ::unlink(tmpl.c_str());
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    if (auto e = ctx.Err()) return base::Fail(e);
    // The one byte beyond the limit tells a full archive from an oversized one. With limit 10 and
    // 10 bytes read, want is 1: an end of input leaves total at 10, which passes, while one more
    // byte makes it 11, want becomes 0 and the check after the loop refuses the archive.
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    if (want == 0) break;
    auto r = in.Read(buf.data(), want);
    // Data is stored before err and eof are looked at, so bytes that arrive together with the end
    // of input are kept.
    if (r.n > 0) {
      VELMOR_TRY(base::WriteAll(fd.get(), std::string_view(buf.data(), static_cast<std::size_t>(r.n))));
      total += r.n;
    }
    if (r.err) return base::Fail(r.err);
    if (r.eof) break;
  }
  if (total > limit) return base::Fail("archive exceeds compressed size limit");
  // The writes left the offset at the end; the next reader of the descriptor has to begin at the
  // first byte.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::Fail(base::Error::Errno("seek archive spool", errno));
  return std::pair<UniqueFd, int64_t>(std::move(fd), total);
}

// Calls fn for every entry below dir in lexical order, each directory
// before its content; fn returns whether to descend into a directory.
// Entries are described by their own metadata, never through a link.
using WalkFn = std::function<base::Status(int parent, const std::string& name, const std::string& rel, const struct stat& st)>;

// Paths are reported without a leading "./": the entry bin below "." is bin, and tool inside it is
// bin/tool. The first failure, from fn or from a deeper level, ends the whole walk.
base::Status Walk(int dir, const std::string& rel, const WalkFn& fn) {
  ::lseek(dir, 0, SEEK_SET);
  // What an archive may hold is bounded where it is extracted.
  VELMOR_ASSIGN(std::vector<std::string> names, base::ReadDirNamesAt(dir, rel, base::kNoLimit));
  for (const auto& name : names) {
    std::string child = rel == "." ? name : rel + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::Error::Errno("lstat", child, errno));
    }
    // fn runs before the directory is opened, so it can first change a mode that would keep the
    // walk out. The st it receives was taken earlier and does not show such a change.
    VELMOR_TRY(fn(dir, name, child, st));
    if (S_ISDIR(st.st_mode)) {
      // If the directory was replaced by a link since the fstatat above, this open fails rather
      // than leading the walk out of the tree.
      VELMOR_ASSIGN(UniqueFd sub, OpenDirAt(dir, name));
      VELMOR_TRY(Walk(sub.get(), child, fn));
    }
  }
  return base::Ok();
}

// Changes the mode of a directory or regular file named in parent without
// ever acting through a symbolic link; other kinds are left alone. Nothing
// is opened, so an unreadable file or a planted device is no obstacle.
base::Status ChmodNoFollow(int parent, const std::string& name, const std::string& rel, const struct stat& st, mode_t mode) {
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return base::Ok();
  if (::fchmodat(parent, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno == EOPNOTSUPP ? ELOOP : errno;  // a link swapped in meanwhile
    return base::Fail(base::Error::Errno("chmod", rel, err));
  }
  return base::Ok();
}

std::string Octal(mode_t m) { return fmt::format("{:o}", static_cast<unsigned>(m)); }

}  // namespace

// The byte limits are 256 MiB compressed, 1 GiB expanded and 256 MiB for one file. With ratio 100
// a 1 MiB archive may hold at most 100 MiB of file data; from about 10.24 MiB compressed upward
// the 1 GiB limit is the tighter one.
Limits PackageLayerLimits() {
  return Limits{.compressed = 268435456, .expanded = 1073741824, .file = 268435456, .entries = 10000, .name = 4096, .ratio = 100};
}

// One execute bit for anyone is enough for 0555: 0755 and 0100 become 0555, 0640 becomes 0444, and
// setuid, setgid and sticky bits are dropped. Its own results map to themselves, so the validators
// can test a mode by comparing it with its sealed form.
mode_t SealedFileMode(mode_t mode) { return (mode & 0111) ? 0555 : 0444; }

namespace internal {

// Works on the text alone and never looks at the file system. "a/./b//../c" becomes "a/c", while
// an empty path and "a/.." both become ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." removes the component before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it, so "../x" stays as it is, and a rooted path drops it, so
      // "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(c);
      }
      continue;
    }
    out.push_back(c);
  }
  std::string r = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); k++) {
    if (k) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

// Refuses a path that is not already in clean form instead of rewriting it: "a//b", "a/" and "/a"
// all fail.
base::Result<std::vector<std::string>> SafeParts(std::string_view p) {
  if (p.empty() || p != CleanPath(p) || p == "." || p[0] == '/') {
    return base::Failf("unsafe publication path {}", base::Quote(p));
  }
  auto parts = SplitSlash(p);
  // A leading ".." survives CleanPath, so "../x" passes the test above and is caught only here.
  for (const auto& c : parts) {
    if (c.empty() || c == "." || c == "..") return base::Failf("unsafe publication path {}", base::Quote(p));
  }
  return parts;
}

}  // namespace internal

namespace {

// Zero does not mean unlimited: a limit left unset at zero makes the call fail before any input is
// read.
base::Status CheckLimits(const Limits& l) {
  if (l.compressed < 1 || l.expanded < 1 || l.file < 1 || l.entries < 1 || l.name < 1 || l.ratio < 1) {
    return base::Fail("archive limits must all be positive");
  }
  return base::Ok();
}

// Where the entries that passed every check go: the extraction writes
// them below a directory, the check of bytes only reads them.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // A regular file at clean (split into comps); its data is read from tr.
  virtual base::Status File(const std::string& clean, const std::vector<std::string>& comps,
                            const tarinternal::Entry& e, tarinternal::TarReader& tr) = 0;
  virtual base::Status Directory(const std::vector<std::string>& comps) = 0;
};

// Reads an entry's data in chunks to fn; a stream that ends before the
// entry's size is a truncated archive.
base::Status CopyEntryData(const base::Context& ctx, const tarinternal::Entry& e, tarinternal::TarReader& tr,
                           std::vector<char>& buf, const std::function<base::Status(std::string_view)>& fn) {
  int64_t copied = 0;
  for (;;) {
    // Asked before each chunk, so a cancelled context also stops the copy in the middle of a large
    // file.
    if (auto err = ctx.Err()) return base::Fail(err);
    VELMOR_ASSIGN(std::size_t n, tr.ReadData(buf.data(), buf.size()));
    if (n == 0) break;
    VELMOR_TRY(fn(std::string_view(buf.data(), n)));
    copied += static_cast<int64_t>(n);
  }
  if (copied < e.size) return base::Failf("archive file {} was truncated", base::Quote(e.name));
  return base::Ok();
}

// Every entry of tr against the limits and the path rules, in order; the
// first refusal ends the read.
base::Status ReadEntries(tarinternal::TarReader& tr, const Limits& l, int64_t compressed, EntrySink& sink) {
  // Maps each path to the letter of its first entry; the letter serves only the message about
  // duplicates.
  std::unordered_map<std::string, char> seen;
  int64_t count = 0;
  int64_t total = 0;
  tarinternal::Entry e;
  for (;;) {
    VELMOR_ASSIGN(bool more, tr.Next(e));
    if (!more) break;
    // Directories count as well as files. The test comes before the increment, so with a limit of
    // 10000 it is entry 10001 that fails.
    if (count >= l.entries) return base::Failf("archive exceeds file count limit {}", l.entries);
    if (static_cast<int64_t>(e.name.size()) > l.name) return base::Failf("archive path exceeds limit: {}", base::Quote(e.name));
    std::string clean = internal::CleanPath(e.name);
    auto comps = SplitSlash(clean);
    // A name has to be clean already, so "./a" and "a/../b" are refused and one path cannot appear
    // in two spellings. Names such as "/a" and "../a" are unchanged by CleanPath, so here only
    // safepath::Relative can refuse them.
    if (clean == "." || clean != e.name || !safepath::Relative(comps)) {
      return base::Failf("unsafe package path {}", base::Quote(e.name));
    }
    char letter = e.type == '5' ? 'd' : 'f';
    // The key is the path alone, so a file and a directory of the same name collide, and so does a
    // directory listed twice.
    auto [it, fresh] = seen.emplace(clean, letter);
    if (!fresh) return base::Failf("duplicate archive path {} (types {} and {})", base::Quote(clean), it->second, letter);

    if (e.type == '0' || e.type == '\0') {
      // A negative size has to be refused before the sum, as it would lower total and make room
      // for later files.
      if (e.size < 0 || e.size > l.file) return base::Failf("archive file {} exceeds size limit", base::Quote(e.name));
      total += e.size;
      if (total > l.expanded) return base::Fail("archive exceeds expanded size limit");
      // Compares the declared sizes so far with the compressed size of the whole archive, before
      // this file's data is read. With 1000 compressed bytes and ratio 100, a total of 100000
      // passes and 100001 fails. The product is taken in 128 bits so that large limits cannot wrap
      // it.
      if (static_cast<__int128>(total) > static_cast<__int128>(l.ratio) * compressed) {
        return base::Fail("archive exceeds compression ratio limit");
      }
      VELMOR_TRY(sink.File(clean, comps, e, tr));
    } else if (e.type == '5') {
      VELMOR_TRY(sink.Directory(comps));
    } else {
      return base::Failf("unsupported archive entry type {} for {}", static_cast<int>(static_cast<unsigned char>(e.type)),
                         base::Quote(e.name));
    }
    count++;
  }
  // A failure reported by Drain fails the whole archive, although the sink has already received
  // the entries.
  return tr.Drain();
}

// Writes each entry below dest: never through a link, never over a file.
class TreeWriter final : public EntrySink {
 public:
  // The context, the descriptor and the observer are borrowed and have to outlive the writer; obs
  // may be null.
  TreeWriter(const base::Context& ctx, int dest, ExtractObserver* obs) : ctx_(ctx), dest_(dest), obs_(obs), buf_(kCopyBuffer) {}

  base::Status File(const std::string& clean, const std::vector<std::string>& comps, const tarinternal::Entry& e,
                    tarinternal::TarReader& tr) override {
    std::size_t slash = clean.rfind('/');
    std::string parent = slash == std::string::npos ? "" : clean.substr(0, slash);
    // For a/b/x followed by a/b/y the directories are opened only once. The test of the handle is
    // needed for a first file at the top level, whose parent "" equals the initial cached_dir_.
    if (!cached_fd_ || parent != cached_dir_) {
      VELMOR_ASSIGN(cached_fd_, MakeDirs(dest_, comps, comps.size() - 1));
      cached_dir_ = parent;
    }
    mode_t mode = SealedFileMode(e.mode);
    // O_EXCL makes an existing file or link at this name an error. The read-only mode does not
    // hinder the writes below, because permission is checked when a file is opened, not at each
    // write.
    UniqueFd out(::openat(cached_fd_.get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) return base::Fail(base::Error::Errno("open", clean, errno));
    // The umask may have taken bits from the mode given to openat: under 077, 0555 would end up as
    // 0500. This sets the exact sealed mode.
    if (::fchmod(out.get(), mode) != 0) return base::Fail(base::Error::Errno("chmod", clean, errno));
    int64_t copied = 0;
    std::optional<base::Hasher> hasher;
    if (obs_ && obs_->hash_files) hasher.emplace(base::HashAlgorithm::kSha256);
    const bool capture = obs_ && !obs_->capture_path.empty() && clean == obs_->capture_path;
    VELMOR_TRY(CopyEntryData(ctx_, e, tr, buf_, [&](std::string_view chunk) -> base::Status {
      VELMOR_TRY(base::WriteAll(out.get(), chunk));
      if (hasher) hasher->Update(chunk);
      if (capture) {
        // Keeps up to capture_limit + 1 bytes, so the caller can tell a file that was cut from one
        // that just fits: with limit 4, a file of 10 bytes leaves 5 in captured. Nothing here
        // clears captured, so it has to start empty.
        auto room = static_cast<std::size_t>(std::max<int64_t>(0, obs_->capture_limit + 1 - static_cast<int64_t>(obs_->captured.size())));
        obs_->captured.append(chunk.substr(0, std::min(room, chunk.size())));
      }
      copied += static_cast<int64_t>(chunk.size());
      return base::Ok();
    }));
    // A write error may surface only at close, so the file is reported to the observer after the
    // close succeeded.
    VELMOR_TRY(out.Close());
    if (hasher) {
      obs_->files.push_back(ExtractedFile{.path = clean, .size = copied, .mode = mode, .sha256 = base::HexEncode(hasher->Final())});
    }
    return base::Ok();
  }

  base::Status Directory(const std::vector<std::string>& comps) override {
    // The archive's mode for a directory is not applied. MakeDirs creates it writable by the
    // owner, which later files inside it need, and accepts one that already exists because a file
    // below it came first.
    VELMOR_TRY(MakeDirs(dest_, comps, comps.size()));
    return base::Ok();
  }

 private:
  const base::Context& ctx_;
  int dest_;
  ExtractObserver* obs_;
  std::vector<char> buf_;
  // Consecutive files mostly share a directory: keep its handle.
  std::string cached_dir_;
  UniqueFd cached_fd_;
};

// Reads each file's data and drops it.
class EntryDrain final : public EntrySink {
 public:
  explicit EntryDrain(const base::Context& ctx) : ctx_(ctx), buf_(kCopyBuffer) {}
  base::Status File(const std::string&, const std::vector<std::string>&, const tarinternal::Entry& e,
                    tarinternal::TarReader& tr) override {
    // The data is read although nobody wants it, since a truncated file shows only when its bytes
    // run out early.
    return CopyEntryData(ctx_, e, tr, buf_, [](std::string_view) { return base::Ok(); });
  }
  base::Status Directory(const std::vector<std::string>&) override { return base::Ok(); }

 private:
  const base::Context& ctx_;
  std::vector<char> buf_;
};

}  // namespace

base::Status ExtractGzipTar(const base::Context& ctx, blobsource::Reader& in, int dest, const Limits& l) {
  return ExtractGzipTar(ctx, in, dest, l, nullptr);
}

// Spooling comes first because the ratio check needs the full compressed size, and an oversized
// input then fails before dest is touched. A later failure leaves the entries written so far in
// dest; removing them is up to the caller.
base::Status ExtractGzipTar(const base::Context& ctx, blobsource::Reader& in, int dest, const Limits& l,
                            ExtractObserver* obs) {
  VELMOR_TRY(CheckLimits(l));
  VELMOR_ASSIGN(auto spooled, Spool(ctx, in, l.compressed));
  auto& [spool, compressed] = spooled;
  // Called once the input has been read in full and before the first write below dest; an error
  // from it ends the call.
  if (obs && obs->spooled) VELMOR_TRY(obs->spooled());
  tarinternal::GzipStream gz(spool.get());
  tarinternal::TarReader tr(ctx, gz, kMetadataAllowance);
  TreeWriter writer(ctx, dest, obs);
  return ReadEntries(tr, l, compressed, writer);
}

// Applies the rules of the extraction without writing anything. For a plain tar, both the
// compressed limit and the ratio are measured against the size of the tar itself.
base::Status CheckTar(const base::Context& ctx, std::string_view bytes, bool gzip, const Limits& l) {
  VELMOR_TRY(CheckLimits(l));
  if (static_cast<int64_t>(bytes.size()) > l.compressed) return base::Fail("archive exceeds compressed size limit");
  // Only one of the two is filled. They are declared at this level so that the stream outlives the
  // branch that makes it, as the reader uses it until the end.
  std::optional<tarinternal::GzipStream> gz;
  std::optional<tarinternal::MemoryStream> plain;
  tarinternal::ByteStream* stream;
  if (gzip) {
    stream = &gz.emplace(bytes);
  } else {
    stream = &plain.emplace(bytes);
  }
  tarinternal::TarReader tr(ctx, *stream, kMetadataAllowance);
  EntryDrain drain(ctx);
  return ReadEntries(tr, l, static_cast<int64_t>(bytes.size()), drain);
}

// The top directory stays writable while everything sealed below it is not: Linux asks for write
// permission on a directory that is moved to another parent. PublishSealed takes that permission
// away after the move.
base::Status PreparePublish(int dir) {
  if (::fchmod(dir, 0755) != 0) return base::Fail(base::Error::Errno("chmod", ".", errno));
  return Walk(dir, ".", [](int parent, const std::string& name, const std::string& rel, const struct stat& st) {
    // A directory is sealed before the walk enters it. That works because 0555 still allows
    // listing and search, and changing a child's mode needs no write permission on its parent.
    mode_t mode = S_ISDIR(st.st_mode) ? 0555 : SealedFileMode(st.st_mode & 07777);
    return ChmodNoFollow(parent, name, rel, st, mode);
  });
}

base::Status ValidatePrepared(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return base::Fail(base::Error::Errno("stat", ".", errno));
  // The mask includes the setuid, setgid and sticky bits, so 01755 fails as well as 0555.
  if ((st.st_mode & 07777) != 0755) return base::Fail(base::Error::Errno("validate prepared tree", ".", EACCES));
  return Walk(dir, ".", [](int, const std::string&, const std::string& rel, const struct stat& st) -> base::Status {
    mode_t perm = st.st_mode & 07777;
    // Also stops symbolic links, which Linux reports with mode 0777 and which PreparePublish
    // leaves as they are.
    if (perm & 0222) return base::Failf("published child {} writable", base::Quote(rel));
    if (S_ISDIR(st.st_mode)) {
      if (perm != 0555) return base::Failf("published directory {} mode {}", base::Quote(rel), Octal(perm));
      return base::Ok();
    }
    // Only 0444 and 0555 equal their own sealed form: 0440 would seal to 0444 and 0500 to 0555, so
    // both are refused.
    if (!S_ISREG(st.st_mode) || perm != SealedFileMode(perm)) {
      return base::Failf("published file {} mode {}", base::Quote(rel), Octal(perm));
    }
    return base::Ok();
  });
}

namespace {
base::Status CheckSealedEntry(const std::string& rel, const struct stat& st) {
  mode_t perm = st.st_mode & 07777;
  if (perm & 0222) return base::Failf("published path {} is writable", base::Quote(rel));
  if (S_ISDIR(st.st_mode)) {
    // Looser than ValidatePrepared, which wants exactly 0555: extra special bits pass here, so a
    // setgid directory with mode 02555 is accepted.
    if ((perm & 0555) != 0555) return base::Failf("published directory {} is not readable/traversable", base::Quote(rel));
    return base::Ok();
  }
  if (!S_ISREG(st.st_mode)) return base::Failf("published path {} is not regular", base::Quote(rel));
  if (perm != SealedFileMode(perm)) return base::Failf("published file {} has mode {}", base::Quote(rel), Octal(perm));
  return base::Ok();
}
}  // namespace

// The top directory has to be sealed too, so a tree that is prepared but not yet published, with
// its top at 0755, fails here.
base::Status ValidateSealed(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return base::Fail(base::Error::Errno("stat", ".", errno));
  VELMOR_TRY(CheckSealedEntry(".", st));
  return Walk(dir, ".", [](int, const std::string&, const std::string& rel, const struct stat& s) {
    return CheckSealedEntry(rel, s);
  });
}

// Makes a sealed tree writable for its owner again: directories get 0755, and files keep their
// execute bits, so 0555 becomes 0755 and 0444 becomes 0644.
void Unseal(int dir) {
  // Every error is ignored: the walk goes as far as it can, and a later
  // removal reports whatever is still in the way.
  (void)::fchmod(dir, 0755);
  (void)Walk(dir, ".", [](int parent, const std::string& name, const std::string& rel, const struct stat& st) {
    // A directory becomes searchable here, before the walk enters it.
    mode_t mode = S_ISDIR(st.st_mode) ? 0755 : ((st.st_mode & 0111) | 0644);
    (void)ChmodNoFollow(parent, name, rel, st, mode);
    // Success is returned even when the chmod failed, so one stubborn entry does not keep the walk
    // from the rest. A failed listing, lstat or open still ends it.
    return base::Ok();
  });
}

// The first value of the result tells whether the rename took place. With false, this call has not
// moved the stage; with true and an error, the directory already stands at target and is not moved
// back.
PublishResult PublishSealed(const std::string& root_path, int root, std::string_view stage, std::string_view target) {
  auto sparts = internal::SafeParts(stage);
  if (!sparts) return {false, sparts.error()};
  auto tparts = internal::SafeParts(target);
  if (!tparts) return {false, tparts.error()};
  UniqueFd rootfd(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) return {false, base::Error::Errno("open", root_path, errno)};
  // Opens all components but the last: "a/b/c" gives the handle of a/b, and "x" gives the root.
  // Unlike MakeDirs it creates nothing, so a missing parent is an error.
  auto open_parents = [&](const std::vector<std::string>& parts) -> base::Result<UniqueFd> {
    UniqueFd cur(::fcntl(rootfd.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur) return base::Fail(base::Error::Errno("dup", errno));
    for (std::size_t i = 0; i + 1 < parts.size(); i++) {
      VELMOR_ASSIGN(cur, OpenDirAt(cur.get(), parts[i]));
    }
    return cur;
  };
  auto sparent = open_parents(*sparts);
  if (!sparent) return {false, sparent.error()};
  auto tparent = open_parents(*tparts);
  if (!tparent) return {false, tparent.error()};
  struct stat before;
  {
    // Opening the stage proves that it is a directory and not a link, and records its device and
    // inode for the comparison after the rename.
    auto sfd = OpenDirAt(sparent->get(), sparts->back());
    if (!sfd) return {false, sfd.error()};
    if (::fstat(sfd->get(), &before) != 0) return {false, base::Error::Errno("stat", stage, errno)};
  }
  // Never a replacing rename: an existing target stays as it is.
  if (::renameat2(sparent->get(), sparts->back().c_str(), tparent->get(), tparts->back().c_str(), RENAME_NOREPLACE) != 0) {
    // An existing target ends here, and so does a target on another file system, since a rename
    // cannot cross from one to another.
    return {false, base::Error::Errno(fmt::format("rename {} to", stage), target, errno)};
  }
  auto tfd = OpenDirAt(tparent->get(), tparts->back());
  if (!tfd) return {true, base::Error::Wrapf(tfd.error(), "open published directory: " + tfd.error().message())};
  struct stat after;
  if (::fstat(tfd->get(), &after) != 0) return {true, base::Error::Errno("stat", target, errno)};
  // A rename keeps device and inode, so a difference means that another directory has taken the
  // name since, and it must not be sealed in place of the stage.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return {true, base::Error::New("published directory identity changed")};
  }
  (void)root;  // the target was reached through the freshly opened root above
  if (::fchmod(tfd->get(), 0555) != 0) return {true, base::Error::Errno("chmod", target, errno)};
  // Walks the whole tree again under its final name, so a change made since the stage was prepared
  // is reported.
  auto st = ValidateSealed(tfd->get());
  if (!st) return {true, st.error()};
  return {true, {}};
}

}  // namespace velmor::archiveutil
