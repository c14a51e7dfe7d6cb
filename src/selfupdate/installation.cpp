/*
 * Works out the state of the installed executable by hashing the file, checking the JSON record
 * kept for it and comparing the recorded version with the required one. Each form of Check first
 * opens the home through openHome, which vets the parent directories, and then hands over to
 * internal::status. That function reads both files through openBounded, so what is hashed or
 * parsed is the file that was inspected. CheckVerified also keeps the hashed descriptor and a
 * change stamp. InstallationStamp takes a cheaper path that never hashes the executable.
 */
#include "selfupdate/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "paths/paths.h"
#include "runtimeversion/runtimeversion.h"
#include "selfupdate/internal.h"

namespace velmor::selfupdate {

// Times are folded into single nanosecond counts, so 2 s and 5 ns become 2000000005. Device and
// inode tell a replaced file from the old one even when size and modification time agree.
std::string FileStamp(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
}

namespace internal {

Layout layout(bool side_by_side, std::string_view version) {
  // The version plays no part in the global layout; it only names the directory of a side-by-side
  // release.
  if (!side_by_side) return {std::string(kGlobalCommand), std::string(kGlobalRecord)};
  std::string dir = fmt::format("{}/{}", kVersionsDir, version);
  return {dir + "/velmor", dir + "/installation.json"};
}

base::Result<base::ConfinedRoot> openHome(const std::string& home, bool create) {
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(home));
  // Outermost first: with create set, each Mkdir needs the directory before it in the list to
  // exist already.
  for (std::string_view parent : {".local", ".local/bin", ".local/share", ".local/share/velmor"}) {
    auto st = root.Stat(parent);
    if (!st) {
      if (!base::IsNotExist(st.error())) return base::Fail(st.error());
      if (!create) continue;
      auto made = root.Mkdir(parent, 0700);
      // Another process may create the directory between Stat and Mkdir. That is accepted, and the
      // second Stat lets the directory check below judge whatever is there now.
      if (!made && !base::IsExist(made.error())) return base::Fail(made.error());
      st = root.Stat(parent);
      if (!st) return base::Fail(st.error());
    }
    // Stat reports a link itself, not its target, so a linked parent fails here even when it leads
    // to a real directory.
    if (!S_ISDIR(st->st_mode)) return base::Failf("refusing non-directory or symlink parent {}", parent);
  }
  return root;
}

base::Result<base::UniqueFd> openBounded(const base::ConfinedRoot& root, std::string_view rel, std::size_t limit,
                                         struct stat* opened_out) {
  auto st = root.Stat(rel);
  if (!st) return base::Fail(st.error());
  // A file of exactly limit bytes passes. The size holds only for this moment, so the readers
  // count bytes again in case the file grows.
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > limit)
    return base::Failf("not a bounded regular file: {}", rel);
  // O_NOFOLLOW and O_NONBLOCK cover a link or FIFO put in place after the Stat above; without the
  // latter, opening a FIFO for reading would wait for a writer.
  VELMOR_ASSIGN(base::UniqueFd fd, root.OpenFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Fail(base::Error::Errno("fstat", rel, errno));
  // Device and inode must match the earlier Stat, otherwise the type and size checks were made on
  // a different file.
  if (opened.st_dev != st->st_dev || opened.st_ino != st->st_ino)
    return base::Fail("installation changed while reading");
  if (opened_out != nullptr) *opened_out = opened;
  return fd;
}

base::Result<std::string> readRegular(const base::ConfinedRoot& root, std::string_view rel, std::size_t limit) {
  VELMOR_ASSIGN(base::UniqueFd fd, openBounded(root, rel, limit));
  auto data = base::ReadAll(fd.get(), limit);
  // Only the size error is reworded. A missing file has already returned from openBounded as the
  // not-exist error, which InstallationStamp tells apart from other failures.
  if (!data && data.error().Is(base::ErrTooLarge())) return base::Fail("installation exceeds size limit");
  return data;
}

// Reads an open file from its start with pread, handing each chunk on.
base::Status eachChunk(int fd, std::string_view rel, std::size_t limit,
                       const std::function<void(std::string_view)>& take) {
  // One 128 KiB buffer serves every round, so the view given to take is good only until take
  // returns.
  std::string buf(1 << 17, '\0');
  std::size_t total = 0;
  while (true) {
    // pread leaves the descriptor's own offset alone, so a descriptor hashed here can still be
    // handed on at offset 0.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::Errno("read", rel, errno));
    if (n == 0) return base::Ok();
    total += static_cast<std::size_t>(n);
    // Checked before take, so bytes past the limit are never passed on; earlier chunks already
    // were, and callers must drop their partial result on an error.
    if (total > limit) return base::Fail("installation exceeds size limit");
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

base::Result<std::string> readOpen(int fd, std::string_view rel, std::size_t limit) {
  std::string data;
  VELMOR_TRY(eachChunk(fd, rel, limit, [&](std::string_view chunk) { data.append(chunk); }));
  return data;
}

// Hashes as the bytes stream by: the executable may be tens of megabytes.
base::Result<std::string> hashOpen(int fd, std::string_view rel, std::size_t limit) {
  base::Sha256Hasher hasher;
  VELMOR_TRY(eachChunk(fd, rel, limit, [&](std::string_view chunk) { hasher.Update(chunk); }));
  return base::HexEncode(hasher.Final());
}

// Digests are compared as plain text with the output of hashOpen, so one spelt in capitals has to
// be refused rather than taken as different.
bool lowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// Holds either a full installation record or a publication note; for a note only version and
// sha256 are filled.
struct Record {
  std::int64_t schema_version = 0;
  std::string manager, path, version, sha256;
};

// The record when it describes the executable at path, read as a record
// decoder would (unknown keys ignored); nullopt for anything else.
std::optional<Record> validRecord(const base::JSON& doc, const std::string& path) {
  if (!doc.is_object()) return std::nullopt;
  Record rec;
  base::ObjectReader r(doc);
  r.Field("schema_version", rec.schema_version);
  r.Field("manager", rec.manager);
  r.Field("path", rec.path);
  r.Field("version", rec.version);
  r.Field("sha256", rec.sha256);
  if (!r.Finish()) return std::nullopt;
  // A field left at its default cannot pass: schema 0 is not 1 and an empty digest is not 64
  // digits. The path comparison rejects a record copied from another home.
  if (rec.schema_version != 1 || rec.manager != kManager || rec.path != path || !lowerHex64(rec.sha256) ||
      !runtimeversion::IsStableVersion(rec.version))
    return std::nullopt;
  return rec;
}

// The executable a publication note names: its version and digest.
std::optional<Record> publicationNote(const base::JSON& note) {
  if (!note.is_object()) return std::nullopt;
  Record rec;
  base::ObjectReader r(note);
  r.Field("version", rec.version);
  r.Field("sha256", rec.sha256);
  // The note's path is not read; the record around it has already been matched against the
  // executable's path.
  if (!r.Finish() || !lowerHex64(rec.sha256) || !runtimeversion::IsStableVersion(rec.version)) return std::nullopt;
  return rec;
}

}  // namespace

base::Status status(const base::ConfinedRoot& root, const std::string& home, bool side_by_side, Status& out,
                    Observed* seen) {
  Layout paths = layout(side_by_side, out.required_version);
  out.path = paths::Join({home, paths.executable});
  out.state = kMissing;
  // Comparing the version with itself only validates it. This must come before the first Stat,
  // because a side-by-side path contains the version. The path and the missing state are set by
  // now, so they are filled even when this fails.
  VELMOR_TRY(compareVersions(out.required_version, out.required_version));
  auto st = root.Stat(paths.executable);
  if (!st) return base::IsNotExist(st.error()) ? base::Ok() : base::Status(base::Fail(st.error()));
  // Links and other non-regular files are reported as states without being opened, which leaves
  // sha256 empty.
  if (S_ISLNK(st->st_mode)) {
    out.state = kSymlink;
    return base::Ok();
  }
  if (!S_ISREG(st->st_mode)) {
    out.state = kUnsupported;
    return base::Ok();
  }
  struct stat opened {};
  VELMOR_ASSIGN(base::UniqueFd fd, openBounded(root, paths.executable, kMaxExecutable, &opened));
  VELMOR_ASSIGN(out.sha256, hashOpen(fd.get(), paths.executable, kMaxExecutable));
  // The descriptor is handed over only once its hash is complete; without seen it closes on
  // return. The stamp ends in "missing" until a record has been read.
  if (seen != nullptr) {
    seen->stamp = FileStamp(opened) + "/missing";
    seen->executable = std::move(fd);
  }
  // Set before the record is looked at, so each early success below (no record, not JSON, not
  // valid for this path) leaves the file unmanaged.
  out.state = kUnmanaged;
  struct stat record_stat {};
  auto record_fd = openBounded(root, paths.record, kMaxRecord, &record_stat);
  if (!record_fd) return base::IsNotExist(record_fd.error()) ? base::Ok() : base::Status(base::Fail(record_fd.error()));
  auto data = base::ReadAll(record_fd->get(), kMaxRecord);
  if (!data) {
    if (data.error().Is(base::ErrTooLarge())) return base::Fail("installation exceeds size limit");
    return base::Fail(data.error());
  }
  // Stamp and bytes are kept before parsing, so even a record that turns out to be invalid is
  // reflected in them.
  if (seen != nullptr) {
    seen->stamp = FileStamp(opened) + "/" + FileStamp(record_stat);
    seen->record = *data;
  }
  auto doc = base::Parse(*data);
  if (!doc) return base::Ok();
  std::optional<Record> rec = validRecord(*doc, out.path);
  if (!rec) return base::Ok();
  // pending is set by the mere presence of "next", whether or not the note is valid or matches.
  if (!side_by_side && doc->contains("next")) {
    if (seen != nullptr) seen->pending = true;
    std::optional<Record> next = publicationNote((*doc)["next"]);
    // Say the record holds digest A and the note digest B. A file hashing to B is described by the
    // note, one hashing to A by the record, and one hashing to C by neither, so it ends as
    // modified below.
    if (next && rec->sha256 != out.sha256 && next->sha256 == out.sha256) rec = next;
  }
  if (rec->sha256 != out.sha256) {
    out.state = kModified;
    return base::Ok();
  }
  // The order is of the recorded version against the required one: recorded 2026.11.20.1 with
  // 2026.11.20.2 required gives -1, hence update_available.
  VELMOR_ASSIGN(int order, compareVersions(rec->version, out.required_version));
  out.managed = true;
  out.version = rec->version;
  out.state = order == 0 ? kReady : order < 0 ? kUpdateAvailable : kNewerInstalled;
  return base::Ok();
}

// s supplies only the path, so it must have been filled by status. The fixed fields have to stay
// in step with validRecord, or new records would read as unmanaged.
std::string recordJSON(const Status& s, std::string_view version, std::string_view sha256, bool indent) {
  base::JSON rec = base::JSON::object();
  rec["schema_version"] = 1;
  rec["manager"] = std::string(kManager);
  rec["path"] = s.path;
  rec["version"] = std::string(version);
  rec["sha256"] = std::string(sha256);
  return base::Write(rec, {.indent = indent});
}

}  // namespace internal

namespace installation {

// The mode as the stamp has always spelt it: permission bits, with the
// special bits and the file type as high flag bits.
std::uint32_t stampMode(mode_t m) {
  // A regular file adds no type bit, so mode 0755 gives 493, and with set-user-ID 8388608 + 493 =
  // 8389101.
  std::uint32_t mode = m & 0777;
  if (m & S_ISUID) mode |= 1u << 23;
  if (m & S_ISGID) mode |= 1u << 22;
  if (m & S_ISVTX) mode |= 1u << 20;
  switch (m & S_IFMT) {
    case S_IFDIR: mode |= 1u << 31; break;
    case S_IFLNK: mode |= 1u << 27; break;
    case S_IFIFO: mode |= 1u << 25; break;
    case S_IFSOCK: mode |= 1u << 24; break;
    case S_IFCHR: mode |= (1u << 26) | (1u << 21); break;
    case S_IFBLK: mode |= 1u << 26; break;
    default: break;
  }
  return mode;
}

}  // namespace installation

std::string StatusJSON(const Status& s) {
  base::JSON out = base::JSON::object();
  out["state"] = s.state;
  out["path"] = s.path;
  out["managed"] = s.managed;
  if (!s.version.empty()) out["version"] = s.version;
  out["required_version"] = s.required_version;
  if (!s.sha256.empty()) out["sha256"] = s.sha256;
  if (!s.backup.empty()) out["backup"] = s.backup;
  if (!s.launcher_version.empty()) out["launcher_version"] = s.launcher_version;
  return base::Write(out);
}

base::Result<int> compareVersions(std::string_view a, std::string_view b) {
  if (!runtimeversion::IsStableVersion(a) || !runtimeversion::IsStableVersion(b))
    return base::Fail("expected a stable release version YYYY.M.D.N");
  auto fields = [](std::string_view v, std::uint64_t (&out)[4]) -> base::Status {
    for (int i = 0; i < 4; ++i) {
      std::size_t dot = v.find('.');
      std::string_view field = v.substr(0, dot);
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out[i]);
      // A number past 18446744073709551615 does not fit, so 99999999999999999999 is an error here
      // instead of wrapping to a small value.
      if (ec != std::errc() || end != field.data() + field.size())
        return base::Failf("strconv.ParseUint: parsing \"{}\": value out of range", field);
      // After the last field nothing remains; a further round would then fail on the empty text
      // rather than read past the end.
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    return base::Ok();
  };
  std::uint64_t x[4], y[4];
  VELMOR_TRY(fields(a, x));
  VELMOR_TRY(fields(b, y));
  // The first differing field decides, by number and not by text: 2026.11.20.1 is newer than
  // 2026.11.3.1 because 20 exceeds 3.
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

base::Status Updater::Check(std::string_view required, Status& out) const {
  // The reset drops anything left from an earlier call, so required must not view a string held in
  // out.
  out = Status{};
  out.required_version = std::string(required);
  VELMOR_ASSIGN(base::ConfinedRoot root, internal::openHome(home, false));
  return internal::status(root, home, side_by_side, out);
}

// On an error only the error comes back; a caller that wants the partly filled status uses the
// other overload.
base::Result<Status> Updater::Check(std::string_view required) const {
  Status out;
  VELMOR_TRY(Check(required, out));
  return out;
}

base::Result<Verified> Updater::CheckVerified(std::string_view required) const {
  Verified out;
  out.status.required_version = std::string(required);
  VELMOR_ASSIGN(base::ConfinedRoot root, internal::openHome(home, false));
  internal::Observed seen;
  VELMOR_TRY(internal::status(root, home, side_by_side, out.status, &seen));
  // For a missing file, a link or an unsupported type nothing was opened, so the descriptor is
  // invalid and the stamp empty.
  out.executable = std::move(seen.executable);
  out.stamp = std::move(seen.stamp);
  return out;
}

base::Result<std::string> Updater::InstallationStamp() const {
  VELMOR_ASSIGN(base::ConfinedRoot root, internal::openHome(home, false));
  std::string stamp;
  // The global command is examined whatever side_by_side says.
  auto st = root.Stat(internal::kGlobalCommand);
  if (st) {
    std::int64_t mtime = static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
    // Unlike FileStamp this has no inode or change time, and the mode is printed in decimal.
    stamp = fmt::format("{}:{}:{}", static_cast<std::int64_t>(st->st_size), installation::stampMode(st->st_mode), mtime);
  } else if (base::IsNotExist(st.error())) {
    stamp = "missing";
  } else {
    return base::Fail(st.error());
  }
  auto record = internal::readRegular(root, internal::kGlobalRecord, internal::kMaxRecord);
  // The record is hashed as raw bytes without parsing, so any edit to it changes the stamp. With
  // neither file present the result is "missing:missing".
  if (record) return stamp + ":" + base::Sha256Hex(*record);
  if (base::IsNotExist(record.error())) return stamp + ":missing";
  return base::Fail(record.error());
}

}  // namespace velmor::selfupdate
