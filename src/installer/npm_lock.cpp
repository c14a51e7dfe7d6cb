#include "installer/npm_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "paths/paths.h"

namespace velmor::installer {

namespace npm_lock {

// The record of who holds a lock directory: enough to tell, on this
// machine, whether that process still runs. The start time (clock ticks
// since boot) tells a reused process id apart; the boot id a record from
// before a restart.
struct holder {
  long pid = 0;
  std::string start;
  std::string boot;

  bool operator==(const holder&) const = default;
};

constexpr const char* kRecordName = "holder";
constexpr std::size_t kMaxRecordBytes = 256;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string bootID() {
  auto id = base::ReadFileBounded("/proc/sys/kernel/random/boot_id", 128);
  return id ? trimmed(*id) : std::string();
}

// Field 22 of /proc/<pid>/stat; nullopt when the process is gone, "" when
// it cannot be told.
std::optional<std::string> startTime(long pid) {
  auto stat = base::ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return base::IsNotExist(stat.error()) ? std::nullopt : std::optional<std::string>("");
  // The command name in field 2 may hold spaces and parentheses; the
  // fields after it start past its last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::string();
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') i++;
    std::size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    if (i < end && ++field == 22) return std::string(rest.substr(i, end - i));
    i = end;
  }
  return std::string();
}

base::Result<holder> self() {
  holder h{.pid = static_cast<long>(::getpid()), .start = startTime(::getpid()).value_or(""), .boot = bootID()};
  if (h.start.empty() || h.boot.empty()) return base::Fail("cannot tell this process's start time");
  return h;
}

std::string format(const holder& h) { return std::to_string(h.pid) + " " + h.start + " " + h.boot + "\n"; }

std::optional<holder> parse(std::string_view text) {
  const std::vector<std::string> parts = base::Fields(text);
  if (parts.size() != 3) return std::nullopt;
  holder h;
  auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), h.pid);
  if (ec != std::errc() || ptr != parts[0].data() + parts[0].size() || h.pid <= 0) return std::nullopt;
  h.start = parts[1];
  h.boot = parts[2];
  return h;
}

// Whether the recorded process is certainly gone. Anything unclear counts
// as alive: a lock wrongly broken lets two setups interleave their writes.
bool gone(const holder& h) {
  const std::string boot = bootID();
  if (boot.empty()) return false;
  if (h.boot != boot) return true;
  if (::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH) return true;
  auto start = startTime(h.pid);
  if (!start) return true;
  return !start->empty() && *start != h.start;
}

base::Status writeRecord(const std::string& dir, const holder& h) {
  return base::WriteFileAtomic(paths::Join({dir, kRecordName}), format(h), {.mode = 0600, .temp_prefix = ".holder-"});
}

// Takes over dir when its record names a process that is gone. Breakers
// serialise on the record file's flock, and each checks, holding it, that
// the record it judged is still the one in place, so two runs that find
// the same dead holder never both win, nor does one break the lock the
// other has just taken over. A directory without a record (the launcher's,
// or one whose holder has not yet written it) is never taken.
bool takeOver(const std::string& dir, const holder& me) {
  struct stat dst {};
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != ::geteuid()) return false;
  const std::string path = paths::Join({dir, kRecordName});
  struct stat st {};
  auto fd = base::OpenRegularFile(path, &st);
  if (!fd) return false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return false;
  auto text = base::ReadAll(fd->get(), kMaxRecordBytes);
  if (!text) return false;
  auto recorded = parse(*text);
  if (!recorded || !gone(*recorded)) return false;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return false;
  return writeRecord(dir, me).has_value();
}

}  // namespace npm_lock

npmLock& npmLock::operator=(npmLock&& other) noexcept {
  if (this != &other) {
    (void)release();  // a lock left behind here is taken over by the next run
    dir_ = std::exchange(other.dir_, {});
  }
  return *this;
}

npmLock::~npmLock() { (void)release(); }  // nowhere to report; the next run takes a leftover over

base::Status npmLock::release() {
  if (dir_.empty()) return {};
  const std::string dir = std::exchange(dir_, {});
  const std::string record = paths::Join({dir, npm_lock::kRecordName});
  // Only a record that still names us is removed: a directory that holds
  // another's (taken over after a wrong judgement of our death) is theirs.
  auto me = npm_lock::self();
  auto text = base::ReadRegularFile(record, npm_lock::kMaxRecordBytes);
  if (text && me) {
    auto recorded = npm_lock::parse(*text);
    if (recorded && !(*recorded == *me)) return base::Failf("lock {} is held by process {}", dir, recorded->pid);
  }
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", record, errno));
  if (::rmdir(dir.c_str()) != 0) return base::Fail(base::Error::Errno("remove", dir, errno));
  return {};
}

base::Result<npmLock> npmSetupLock(const std::string& path) {
  const std::string dir = path + ".lock";
  auto fail = [&](const base::Error& e) { return base::Wrapped(e, "lock " + path); };
  // Without /proc there is no record to write, and the lock is only ever
  // released by its holder, as the launcher's are.
  auto me = npm_lock::self();
  auto parent = path.rfind('/');
  if (parent != std::string::npos && parent > 0) {
    if (auto made = base::MkdirAll(path.substr(0, parent), 0700); !made) return fail(made.error());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && me && npm_lock::takeOver(dir, *me)) return npmLock(dir);
    return fail(base::Error::Errno("mkdir", dir, err));
  }
  if (!me) return npmLock(dir);
  if (auto written = npm_lock::writeRecord(dir, *me); !written) {
    (void)::rmdir(dir.c_str());  // the write's own error is the one to report
    return fail(written.error());
  }
  return npmLock(dir);
}

}  // namespace velmor::installer
