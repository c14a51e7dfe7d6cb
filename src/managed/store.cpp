#include "managed/store.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "managed/store_journal.h"
#include "paths/paths.h"
#include "watch/store_json.h"

namespace velmor::managed {

const base::Error& ErrInvalidRecord() {
  static const base::Error e = base::Error::Sentinel("invalid task record");
  return e;
}

const base::Error& ErrTaskTooLarge() {
  static const base::Error e = base::Error::Sentinel("task record too large");
  return e;
}

const base::Error& ErrNotPrivateDirectory() {
  static const base::Error e = base::Error::Sentinel("managed state must be a private directory");
  return e;
}

namespace store_cpp {

// The observation record; its keys are written in sorted order.
struct Observation {
  std::string agent;
  int64_t bootstrap_protocol = 0;
  bool hook_activated = false;
  base::Time observed_at;
  bool paused = false;
  Policy policy;
  std::string release;
  std::string state;
  std::string task;
};

template <class V, base::RecordOf<Observation> R>
void JSONFields(V& v, R& o) {
  v("agent", o.agent);
  v("bootstrap_protocol", o.bootstrap_protocol);
  v("hook_activated", o.hook_activated);
  v("observed_at", o.observed_at);
  v("paused", o.paused);
  v("policy", o.policy);
  v("release", o.release);
  v("state", o.state);
  v("task", o.task);
}

// The encoding of task from the one made with `updated` at previous:
// only that member's value is replaced, so a record journaling megabytes
// of diff is not encoded a second time. The first `,"updated":"` is the
// task's own member: no member before it has that name, and inside a
// string value a quote always follows a backslash, never a comma.
std::string restamped(std::string data, base::Time previous, const Task& task) {
  const std::string from = ",\"updated\":" + base::Write(base::EncodeValue(previous));
  const size_t at = data.find(from);
  if (at == std::string::npos) return watch::Encode(task);
  const std::string to = ",\"updated\":" + base::Write(base::EncodeValue(task.updated));
  data.replace(at, from.size(), to);
  return data;
}

base::Result<Task> decoded(std::string_view handle, std::string_view data) {
  VELMOR_ASSIGN(base::JSON doc, base::Parse(data));
  Task task;
  VELMOR_TRY(base::Decode(doc, task));
  if (task.schema != kTaskSchema || task.handle != handle) return base::Fail(ErrInvalidRecord());
  return task;
}

base::Time nowOf(const Store& s) { return s.now ? s.now() : base::Time::FromSys(std::chrono::system_clock::now()); }

// Writes data as the task's record, refusing one Load could not read back;
// a refused or failed write puts `updated` back to previous.
base::Status writeRecord(const Store& s, Task& task, std::string data, base::Time previous) {
  if (data.size() > kMaxTaskRecordBytes) {
    task.updated = previous;
    return base::Fail(base::Error::Wrapf(
        ErrTaskTooLarge(), fmt::format("task record too large: {} bytes encoded, at most {} MiB", data.size(),
                                       kMaxTaskRecordBytes / (1024 * 1024))));
  }
  if (auto st = watch::WriteBytes(s.TaskPath(task.handle), data); !st) {
    task.updated = previous;
    return st;
  }
  task.stored_form = std::make_shared<const std::string>(std::move(data));
  return base::Ok();
}

// What a journal string the file keeps holds in an encoding until the
// file's bytes take its place: anything but "" (an empty agent diff is not
// written at all).
constexpr std::string_view kStandIn = "-";

// The task encoded with a stand-in in each journal string the file keeps
// (the task's own journal is empty), and where the stand-ins are; nullopt
// when the encoding does not have them one for one.
struct standingIn {
  std::string encoded;
  std::vector<JournalString> at;
};
std::optional<standingIn> encodedWithStandIns(Task& task, const std::vector<JournalString>& kept) {
  for (const JournalString& j : kept) (j.key == "diff" ? task.submission->Diff : task.submission->AgentDiff) = kStandIn;
  standingIn out{.encoded = watch::Encode(task), .at = {}};
  task.submission->Diff.clear();
  task.submission->AgentDiff.clear();
  auto found = JournalStrings(out.encoded);
  if (!found) return std::nullopt;
  std::erase_if(*found, [](const JournalString& j) { return j.begin == j.end; });
  if (found->size() != kept.size()) return std::nullopt;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const JournalString& j = (*found)[i];
    if (j.key != kept[i].key || std::string_view(out.encoded).substr(j.begin, j.end - j.begin) != kStandIn) {
      return std::nullopt;
    }
  }
  out.at = std::move(*found);
  return out;
}

// The encoding with its stand-ins cut out, as LoadWithoutJournal cuts the
// journals out of the record.
std::string cutOf(const standingIn& e) {
  std::string cut;
  std::size_t from = 0;
  for (const JournalString& j : e.at) {
    cut.append(e.encoded, from, j.begin - from);
    from = j.end;
  }
  cut.append(e.encoded, from);
  return cut;
}

// The pieces of the encoding with the file's journals in place of its
// stand-ins, in order, to fn.
template <class Fn>
void splicedPieces(const standingIn& e, std::string_view record, const std::vector<JournalString>& kept, Fn fn) {
  const std::string_view encoded = e.encoded;
  std::size_t from = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    fn(encoded.substr(from, e.at[i].begin - from));
    fn(record.substr(kept[i].begin, kept[i].end - kept[i].begin));
    from = e.at[i].end;
  }
  fn(encoded.substr(from));
}

// Whether the encoding with the file's journals spliced in is record.
bool splicedEquals(const standingIn& e, std::string_view record, const std::vector<JournalString>& kept) {
  std::size_t at = 0;
  bool same = true;
  splicedPieces(e, record, kept, [&](std::string_view piece) {
    if (!same) return;
    // The file's own journal, where it already stands, needs no compare.
    if (record.size() - at < piece.size() ||
        (piece.data() != record.data() + at && record.substr(at, piece.size()) != piece)) {
      same = false;
      return;
    }
    at += piece.size();
  });
  return same && at == record.size();
}

// The save of a task loaded without its journal when the file still holds
// what the task was loaded from, its journal written as this writer writes
// it: the journal's bytes are copied from the file instead of decoded and
// encoded again, which for a diff of megabytes is most of a save. What is
// written is what completing and encoding the task would write. nullopt
// whenever that cannot be shown: the caller completes the task instead.
std::optional<base::Status> saveSpliced(const Store& s, Task& task) {
  if (task.omitted_form == nullptr || !task.submission || !task.submission->Diff.empty() ||
      !task.submission->AgentDiff.empty()) {
    return std::nullopt;
  }
  auto record = watch::ReadBytes(s.TaskPath(task.handle), kMaxTaskRecordBytes);
  if (!record) return std::nullopt;
  const std::string_view omitted = *task.omitted_form;
  auto journals = JournalsAgainst(*record, omitted);
  if (!journals) return std::nullopt;
  std::vector<JournalString> kept = std::move(*journals);
  std::erase_if(kept, [](const JournalString& j) { return j.begin == j.end; });

  // The file must be exactly this writer's encoding of what it holds, so
  // that copying its journal writes what decoding and encoding it would.
  auto loaded = decoded(task.handle, omitted);
  if (!loaded || !loaded->submission || !loaded->submission->Diff.empty() ||
      !loaded->submission->AgentDiff.empty()) {
    return std::nullopt;
  }
  auto asLoaded = encodedWithStandIns(*loaded, kept);
  if (!asLoaded || !splicedEquals(*asLoaded, *record, kept)) return std::nullopt;

  auto now = encodedWithStandIns(task, kept);
  if (!now) return std::nullopt;
  if (splicedEquals(*now, *record, kept)) return base::Ok();
  const base::Time previous = task.updated;
  task.updated = nowOf(s);
  now = encodedWithStandIns(task, kept);
  if (!now) {
    task.updated = previous;
    return std::nullopt;
  }
  std::string data;
  std::size_t size = 0;
  splicedPieces(*now, *record, kept, [&](std::string_view piece) { size += piece.size(); });
  data.reserve(size);
  splicedPieces(*now, *record, kept, [&](std::string_view piece) { data.append(piece); });
  record->clear();
  record->shrink_to_fit();

  std::string cut = cutOf(*now);
  if (auto st = writeRecord(s, task, std::move(data), previous); !st) return st;
  // The task still holds no journal: its bytes are the file's alone.
  task.stored_form = nullptr;
  task.omitted_form = std::make_shared<const std::string>(std::move(cut));
  return base::Ok();
}

}  // namespace store_cpp

std::string Store::TaskPath(std::string_view handle) const {
  return paths::Join({root, "tasks", std::string(handle) + ".json"});
}

base::Status Store::Init() const {
  auto found = base::Lstat(root);
  if (!found && base::IsNotExist(found.error())) {
    VELMOR_TRY(base::MkdirAll(root, 0700));
    found = base::Lstat(root);
  }
  if (!found) return base::Fail(found.error());
  const struct stat st = *found;
  if (!S_ISDIR(st.st_mode)) return base::Fail(ErrNotPrivateDirectory());
  if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    return base::Fail(base::Error::Errno("chmod", root, errno));
  }
  return base::Ok();
}

base::Result<Task> Store::Load(std::string_view handle) const {
  if (!ValidHandle(handle)) return base::Fail(ErrInvalidHandle());
  VELMOR_ASSIGN(std::string data, watch::ReadBytes(TaskPath(handle), kMaxTaskRecordBytes));
  VELMOR_ASSIGN(Task task, store_cpp::decoded(handle, data));
  task.stored_form = std::make_shared<const std::string>(std::move(data));
  return task;
}

base::Result<Task> Store::LoadWithoutJournal(std::string_view handle) const {
  if (!ValidHandle(handle)) return base::Fail(ErrInvalidHandle());
  VELMOR_ASSIGN(std::string data, ReadRecordWithoutJournal(TaskPath(handle), kMaxTaskRecordBytes));
  VELMOR_ASSIGN(Task task, store_cpp::decoded(handle, data));
  // No stored form: these bytes are not the file's, and a save compares
  // with the file's once the task is complete.
  task.journal_omitted = true;
  task.omitted_form = std::make_shared<const std::string>(std::move(data));
  return task;
}

base::Result<Task> Store::LoadHead(std::string_view handle) const {
  if (!ValidHandle(handle)) return base::Fail(ErrInvalidHandle());
  VELMOR_ASSIGN(std::string data, ReadRecordHead(TaskPath(handle), kMaxTaskRecordBytes));
  VELMOR_ASSIGN(Task task, store_cpp::decoded(handle, data));
  task.head_only = true;
  return task;
}

base::Status Store::Complete(Task& task) const {
  if (task.head_only) return base::Fail("task " + task.handle + " was read only in part and cannot be saved");
  if (!task.journal_omitted) return base::Ok();
  VELMOR_ASSIGN(Task whole, Load(task.handle));
  // Only a journal the task still has empty comes from the file: one set
  // since belongs to a newer submission.
  if (task.submission && whole.submission) {
    if (task.submission->Diff.empty()) task.submission->Diff = std::move(whole.submission->Diff);
    if (task.submission->AgentDiff.empty()) task.submission->AgentDiff = std::move(whole.submission->AgentDiff);
  }
  task.stored_form = std::move(whole.stored_form);
  task.journal_omitted = false;
  task.omitted_form = nullptr;
  return base::Ok();
}

void Store::ReleaseJournal(Task& task) const {
  if (task.head_only || task.journal_omitted || !task.submission || task.stored_form == nullptr) return;
  // The journal strings the record holds, in its order.
  std::vector<JournalString> kept;
  if (!task.submission->AgentDiff.empty()) kept.push_back({.key = "agent_diff"});
  if (!task.submission->Diff.empty()) kept.push_back({.key = "diff"});
  if (kept.empty()) return;
  std::string diff = std::move(task.submission->Diff);
  std::string agentDiff = std::move(task.submission->AgentDiff);
  auto standing = store_cpp::encodedWithStandIns(task, kept);
  std::string cut = standing ? store_cpp::cutOf(*standing) : std::string();
  // Only a journal held exactly as this writer writes it is let go: any
  // other would come back from the file otherwise than the task has it.
  if (!standing || !JournalsAgainst(*task.stored_form, cut)) {
    task.submission->Diff = std::move(diff);
    task.submission->AgentDiff = std::move(agentDiff);
    return;
  }
  task.omitted_form = std::make_shared<const std::string>(std::move(cut));
  task.journal_omitted = true;
  task.stored_form = nullptr;
}

base::Status Store::Save(Task& task) const {
  if (!ValidHandle(task.handle)) return base::Fail(ErrInvalidHandle());
  if (task.journal_omitted && !task.head_only) {
    if (auto spliced = store_cpp::saveSpliced(*this, task)) return std::move(*spliced);
  }
  VELMOR_TRY(Complete(task));
  std::string data = watch::Encode(task);
  if (task.stored_form != nullptr && data == *task.stored_form) return base::Ok();
  const base::Time previous = task.updated;
  task.updated = store_cpp::nowOf(*this);
  data = store_cpp::restamped(std::move(data), previous, task);
  return store_cpp::writeRecord(*this, task, std::move(data), previous);
}

base::Result<publock::Lock> Store::Lock(std::string_view handle) const {
  if (!ValidHandle(handle)) return base::Fail(ErrInvalidHandle());
  return publock::TryAcquire(root, "task-" + std::string(handle));
}

base::Status Store::Observe(std::string_view state, const Task& task) const {
  if (!ValidHandle(task.handle)) return base::Fail(ErrInvalidHandle());
  store_cpp::Observation o{.agent = task.agent,
                           .bootstrap_protocol = task.bootstrap.policy.bootstrap_protocol,
                           .hook_activated = task.hook_activated,
                           .observed_at = store_cpp::nowOf(*this),
                           .paused = task.paused,
                           .policy = task.bootstrap.policy,
                           .release = task.release,
                           .state = std::string(state),
                           .task = task.handle};
  return watch::Write(paths::Join({root, "observations", task.handle + ".json"}), o);
}

}  // namespace velmor::managed
