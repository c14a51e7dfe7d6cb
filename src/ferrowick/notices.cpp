/*
 * Decides which service notices a command may show, when a shown one stays quiet, and keeps that
 * knowledge in one JSON file per API URL. WithNoticeCollector puts a collector primed from the
 * file into the context; ReceiveNotices replaces its notices with those of an answer, and the
 * listing and flushing calls hand out the valid ones. Acknowledging or deferring records a time
 * under the notice's delivery key, and shouldShow measures the quiet period from it. Several
 * processes may share the file, so each save takes the file lock and merges the times found there
 * before writing. The collector's mutex guards its memory and is taken before the file lock.
 */
#include "ferrowick/notices.h"
#include "ferrowick/notices_json.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <re2/re2.h>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text_filter.h"
#include "ferrowick/client.h"
#include "ferrowick/notice_render.h"
#include "publock/publock.h"

namespace velmor::ferrowick {
namespace {

using std::chrono::hours;

// Counts accepted notices, not received ones, so rejected entries at the front of a list do not
// use up places.
constexpr size_t kMaxNotices = 4;
constexpr size_t kMaxMessageBytes = 1600;
// A larger file is treated like a missing one, so its saved times and notices are not used.
constexpr size_t kMaxStateFileBytes = 32768;
// Also how long saved times are kept. No quiet period may be longer than this, or its time would
// be dropped before the period ends.
constexpr auto kWeek = hours(24 * 7);
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A save on the receive path makes at most this many lock attempts; a save
// asked for by the user waits until it gets the lock or the context ends.
constexpr int kBriefLockAttempts = 10;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(20);

const base::ContextKey<NoticeCollector> noticeContextKey{"ferrowick.notices"};

// Used with FullMatch, so the whole ID must fit: 1 to 64 characters, the first a lowercase letter
// or digit. This also keeps spaces and shell characters out of the acknowledge command's ID.
const RE2& idPattern() {
  static const RE2 re("[a-z0-9][a-z0-9_-]{0,63}");
  return re;
}

// Accepts 2026.12.1, 2026.12.1.5 and 2026.12.1-beta.2, but not 2026.01.1, because a part may not
// begin with a zero.
const RE2& versionPattern() {
  static const RE2 re(R"(20[0-9]{2}\.[1-9][0-9]?\.[1-9][0-9]?(\.[1-9][0-9]{0,5})?(-beta\.[1-9][0-9]*)?)");
  return re;
}

bool validID(std::string_view id) { return RE2::FullMatch(id, idPattern()); }

std::string fieldPath(const base::ObjectReader& r, std::string_view name) {
  return r.path().empty() ? std::string(name) : r.path() + "." + std::string(name);
}

// An instant member, normalised to the form this client writes. Absent or
// null leaves out untouched.
template <class Out>
void timeField(base::ObjectReader& r, std::string_view name, Out& out) {
  const base::JSON* v = r.Find(name);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    auto st = base::ObjectReader::TypeError(*v, "time.Time", fieldPath(r, name));
    if (!st) r.Fail(st.error());
    return;
  }
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    r.Fail(t.error());
    return;
  }
  out = base::FormatRFC3339Nano(*t);
}

// Control and format characters (C1 and bidi controls included) become
// spaces; invalid bytes stay.
std::string cleanMessage(std::string_view s) { return base::FilterControls(s, {.blank = true, .replace_invalid = false}); }

// Checks a notice as a whole, whether it comes from an answer or from the state file. The
// cross-field rules for updates matter because the channel and version end up in the displayed
// update command.
bool validNotice(const ClientNotice& n, const base::Time& now) {
  if (!validID(n.ID) || n.Revision < 1 || n.Component != "cli") return false;
  if (!n.RecommendedVersion.empty() && !RE2::FullMatch(n.RecommendedVersion, versionPattern())) return false;
  auto expires = base::ParseRFC3339(n.ExpiresAt);
  // The expiry instant itself is already too late: a notice that expires exactly at now is
  // refused. A missing expiry does not parse and is refused as well.
  if (!expires || !(now < *expires)) return false;
  if (n.Message.empty() || n.Message.size() > kMaxMessageBytes) return false;
  static constexpr std::string_view kSeverities[] = {"info",       "warning",    "critical",
                                                     "available",  "deprecated", "recommended"};
  bool known = false;
  for (auto s : kSeverities) known = known || n.Severity == s;
  if (!known) return false;
  if (!n.Kind.empty() && n.Kind != "update") return false;
  if (n.Kind == "update") {
    if (n.Channel != "beta" && n.Channel != "stable") return false;
    if (n.ID != "cli-update-" + n.Channel) return false;
    if (!n.RecommendedVersion.empty()) {
      // The version's form must agree with the channel: 2026.12.1-beta.2 is accepted for beta and
      // refused for stable, and 2026.12.1 the other way round.
      bool beta = n.RecommendedVersion.find("-beta.") != std::string::npos;
      if (beta != (n.Channel == "beta")) return false;
    } else if (n.Severity != "deprecated") {
      // An update may leave out its version only when it is deprecated; the other update
      // severities need one to name.
      return false;
    }
    if (n.Severity != "available" && n.Severity != "recommended" && n.Severity != "deprecated") return false;
  }
  return true;
}

// How long an acknowledgement keeps a notice quiet.
std::chrono::nanoseconds acknowledgementInterval(const ClientNotice& n) {
  if (n.Severity == "recommended") return n.Kind == "update" ? hours(72) : kWeek;
  if (n.Severity == "available" || n.Severity == "info") return kWeek;
  // Reached by warning, critical and deprecated, which therefore come back after a day.
  return hours(24);
}

using TimeMap = std::map<std::string, base::Time>;

// Keeps, per key, the latest time within the last week from either map.
void mergeNoticeTimes(TimeMap& mine, const TimeMap& file, const base::Time& now) {
  base::Time cutoff = now.Add(-kWeek);
  // A time exactly a week old goes too. That loses nothing, since the longest quiet period is a
  // week and shouldShow no longer counts such a time either.
  std::erase_if(mine, [&](const auto& e) { return !(e.second > cutoff); });
  for (const auto& [key, t] : file) {
    if (!(t > cutoff)) continue;
    auto it = mine.find(key);
    // The later time wins whichever side it is on, so an acknowledgement made by another process
    // is not replaced by an older one held here.
    if (it == mine.end() || t > it->second) mine.insert_or_assign(key, t);
  }
}

base::Status decodeTimes(base::ObjectReader& r, std::string_view name, TimeMap& out) {
  std::map<std::string, base::JSON> raw;
  r.Field(name, raw);
  for (const auto& [key, v] : raw) {
    if (v.is_null()) continue;  // the zero instant: never within the last week
    // One bad entry fails the whole map, and readDeliveryState then discards the file instead of
    // using part of it.
    if (!v.is_string()) return base::Fail(fmt::format("{}.{}: not an instant", name, key));
    VELMOR_ASSIGN(base::Time t, base::ParseRFC3339(v.get_ref<const std::string&>()));
    out.insert_or_assign(key, t);
  }
  return base::Ok();
}

base::JSON encodeTimes(const TimeMap& m) {
  std::map<std::string, std::string> text;
  for (const auto& [key, t] : m) text.emplace(key, base::FormatRFC3339Nano(t));
  return base::SortedObject(text);
}

// Both helpers count on a slash in the path, which noticeCache puts there even for an empty
// configuration directory. Without one, each would return the whole path.
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Whether two notice lists would be saved alike; where a notice came from
// is not part of the saved state.
bool sameNotices(std::vector<ClientNotice> a, std::vector<ClientNotice> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The arguments are copies, so clearing the flag here does not touch the collector's notices.
    // Order counts: the same notices in another order are unequal and lead to a save.
    a[i].Cached = b[i].Cached = false;
    if (NoticeToJSON(a[i]) != NoticeToJSON(b[i])) return false;
  }
  return true;
}

// Whether saving would add no time to the file's: every recent time of
// the collector is already there, or a later one. Older times would be
// dropped by the save anyway.
bool fileHoldsTimes(const TimeMap& mine, const TimeMap& file, const base::Time& now) {
  base::Time cutoff = now.Add(-kWeek);
  for (const auto& [key, t] : mine) {
    if (!(t > cutoff)) continue;
    auto it = file.find(key);
    if (it == file.end() || it->second < t) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- JSON

base::JSON NoticeToJSON(const ClientNotice& n) {
  // Serves the state file, the public JSON and the comparison in sameNotices, so a member left out
  // here is neither saved nor noticed when it changes. Optional members are written only when set.
  base::JSON j = base::JSON::object();
  if (n.AcknowledgeAfterReply) j["acknowledge_after_reply"] = true;
  if (!n.DisplayMarkdown.empty()) j["display_markdown"] = n.DisplayMarkdown;
  j["notify_user"] = n.NotifyUser;
  if (!n.AcknowledgeCommand.empty()) j["acknowledge_command"] = n.AcknowledgeCommand;
  j["id"] = n.ID;
  j["revision"] = n.Revision;
  j["component"] = n.Component;
  if (!n.Kind.empty()) j["kind"] = n.Kind;
  if (!n.Channel.empty()) j["channel"] = n.Channel;
  j["severity"] = n.Severity;
  j["message"] = n.Message;
  if (!n.RecommendedVersion.empty()) j["recommended_version"] = n.RecommendedVersion;
  j["expires_at"] = n.ExpiresAt.empty() ? std::string(kZeroTime) : n.ExpiresAt;
  if (n.Deadline) j["deadline"] = *n.Deadline;
  j["blocking"] = n.Blocking;
  if (n.Cached) j["cached"] = true;
  if (n.ManagedInstall) j["managed_install"] = true;
  return j;
}

base::JSON ToJSON(const ClientNotice& n) { return NoticeToJSON(n); }

void to_json(base::JSON& j, const ClientNotice& n) { j = NoticeToJSON(n); }

base::Status DecodeJSON(base::ObjectReader& r, ClientNotice& n) {
  r.Field("acknowledge_after_reply", n.AcknowledgeAfterReply);
  r.Field("display_markdown", n.DisplayMarkdown);
  r.Field("notify_user", n.NotifyUser);
  r.Field("acknowledge_command", n.AcknowledgeCommand);
  r.Field("id", n.ID);
  r.Field("revision", n.Revision);
  r.Field("component", n.Component);
  r.Field("kind", n.Kind);
  r.Field("channel", n.Channel);
  r.Field("severity", n.Severity);
  r.Field("message", n.Message);
  r.Field("recommended_version", n.RecommendedVersion);
  timeField(r, "expires_at", n.ExpiresAt);
  // timeField leaves its target alone on null, so an explicit null has to clear a deadline that
  // the record already holds.
  if (const base::JSON* d = r.Find("deadline"); d != nullptr && d->is_null()) n.Deadline.reset();
  timeField(r, "deadline", n.Deadline);
  r.Field("blocking", n.Blocking);
  r.Field("cached", n.Cached);
  r.Field("managed_install", n.ManagedInstall);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, NoticeEnvelope& e) {
  r.Field("notice_schema", e.NoticeSchema);
  r.Field("notices", e.Notices);
  return r.Finish();
}

base::Result<NoticeEnvelope> DecodeNoticeEnvelope(std::string_view json) {
  NoticeEnvelope env;
  VELMOR_TRY(base::Unmarshal(json, env));
  return env;
}

std::optional<NoticeEnvelope> DecodeNoticeHeader(std::string_view header) {
  // The size is checked before decoding, so an oversized header costs no base64 or JSON work.
  if (header.empty() || header.size() > kMaxNoticeHeaderBytes) return std::nullopt;
  auto raw = base::Base64Decode(header, base::Base64Variant::kStd);
  if (!raw) return std::nullopt;
  auto env = DecodeNoticeEnvelope(*raw);
  if (!env) return std::nullopt;
  return std::move(*env);
}

// ---------------------------------------------------------------- rules

std::vector<ClientNotice> ValidNotices(int64_t schema, const std::vector<ClientNotice>& notices,
                                       const base::Time& now) {
  std::vector<ClientNotice> out;
  if (schema != kNoticeSchema) return out;
  for (const auto& n : notices) {
    if (out.size() == kMaxNotices) break;
    if (!validNotice(n, now)) continue;
    ClientNotice c = n;
    // These members are for this client to fill in. list sets AcknowledgeCommand only for a notice
    // that is due, so a command sent by the service would otherwise be passed on for one that is
    // not.
    c.ManagedInstall = false;
    c.AcknowledgeCommand.clear();
    c.AcknowledgeAfterReply = false;
    c.DisplayMarkdown.clear();
    c.Message = cleanMessage(c.Message);
    out.push_back(std::move(c));
  }
  return out;
}

std::string noticeDeliveryKey(const ClientNotice& n) {
  if (n.Kind == "update") {
    // Gives for example update:beta:deprecated:2026.12.1-beta.2. The revision is left out, so a
    // new revision of the same update stays quiet, while a change of severity or version makes it
    // due again.
    std::string key = "update:" + n.Channel + ":" + n.Severity;
    if (!n.RecommendedVersion.empty()) key += ":" + n.RecommendedVersion;
    return key;
  }
  // Here the revision counts: after maintenance:1 is acknowledged, revision 2 has a new key and is
  // shown.
  return n.ID + ":" + std::to_string(n.Revision);
}

std::string noticeCache(std::string_view config_dir, std::string_view api_url) {
  std::string dir = config_dir.empty() ? "notices" : std::string(config_dir) + "/notices";
  // The hash turns any URL into a file name of fixed length without slashes, and gives each
  // service its own notices and times.
  return dir + "/" + base::Sha256Hex(api_url) + ".json";
}

std::string RedactToken(std::string_view text, std::string_view token) {
  // Needed for the loop below: an empty token would be found at every position without moving pos
  // forward, and the loop would not end.
  if (token.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  // The search goes on behind each hit in the original text, so inserted markers are not searched
  // again. With the token ab, xabab becomes x[redacted][redacted].
  for (size_t hit; (hit = text.find(token, pos)) != std::string_view::npos; pos = hit + token.size()) {
    out.append(text.substr(pos, hit - pos));
    out += "[redacted]";
  }
  out.append(text.substr(pos));
  return out;
}

// ---------------------------------------------------------------- delivery state

struct NoticeCollector::FileState {
  // The program version that wrote the file; prime uses it to decide about the notices, not about
  // the times.
  std::string version;
  std::vector<ClientNotice> notices;
  TimeMap acknowledged;
  TimeMap deferred;
};

namespace {

// The delivery-state file, or nothing when it is missing, too large,
// unreadable (a link, a FIFO or anything but a plain file among them) or
// not the expected JSON.
template <class State>
std::optional<State> readDeliveryState(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxStateFileBytes);
  if (!text) return std::nullopt;
  auto doc = base::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // The type is a template parameter because FileState is private to NoticeCollector, so this free
  // function cannot name it; the member functions pass it in.
  State s;
  base::ObjectReader r(*doc);
  r.Field("version", s.version);
  r.Field("notices", s.notices);
  if (!decodeTimes(r, "acknowledged", s.acknowledged) || !decodeTimes(r, "deferred", s.deferred)) return std::nullopt;
  if (!r.Finish()) return std::nullopt;
  return s;
}

}  // namespace

NoticeCollector::NoticeCollector(std::string path, NoticeWriter writer, std::string api, NoticeClock now)
    : path_(std::move(path)), writer_(std::move(writer)), api_(std::move(api)), clock_(std::move(now)) {}

base::Time NoticeCollector::now() const {
  return clock_ ? clock_() : base::Time::FromSys(std::chrono::system_clock::now());
}

void NoticeCollector::mergeDeliveryState(const FileState& file, const base::Time& now) {
  mergeNoticeTimes(acknowledged_, file.acknowledged, now);
  mergeNoticeTimes(deferred_, file.deferred, now);
}

void NoticeCollector::prime() {
  std::lock_guard lock(mu_);
  auto file = readDeliveryState<FileState>(path_);
  if (!file) return;
  base::Time t = now();
  // The times are merged before the version check, so acknowledgements and deferrals survive a
  // change of program version while the saved notices do not.
  mergeDeliveryState(*file, t);
  if (file->version != build::kVersion) return;
  // Validated again, because a notice may have expired since it was saved.
  notices_ = ValidNotices(kNoticeSchema, file->notices, t);
  for (auto& n : notices_) n.Cached = true;
}

void NoticeCollector::setHumanOutput() {
  std::lock_guard lock(mu_);
  humanOutput_ = true;
}

void NoticeCollector::setManagedInstall() {
  std::lock_guard lock(mu_);
  managedInstall_ = true;
}

std::vector<ClientNotice> NoticeCollector::validNow(const base::Time& now) const {
  // Run at each use, since a notice can expire while the collector holds it. The result is a list
  // of copies, which callers may change freely.
  return ValidNotices(kNoticeSchema, notices_, now);
}

bool NoticeCollector::shouldShow(const ClientNotice& n, const base::Time& now) const {
  // A blocking notice ignores acknowledgements and deferrals alike and is due at each call.
  if (n.Blocking) return true;
  std::string key = noticeDeliveryKey(n);
  if (auto it = acknowledged_.find(key); it != acknowledged_.end()) {
    // A critical notice is quiet for 24 hours after its acknowledgement and due again at exactly
    // 24. An acknowledgement that has run out does not end the check, as a deferral may still
    // hold.
    if (now.Sub(it->second) < acknowledgementInterval(n)) return false;
  }
  if (auto it = deferred_.find(key); it != deferred_.end()) {
    if (now.Sub(it->second) < kWeek) return false;
  }
  return true;
}

std::vector<std::string> NoticeCollector::acknowledgeCommand(const ClientNotice& n) const {
  // A list of arguments, not one shell string, so the API URL needs no quoting. The URL is
  // included so that the command opens the same state file.
  return {"velmor", "--api-url", api_, "notices", "--ack", n.ID, "--revision", std::to_string(n.Revision)};
}

base::Status NoticeCollector::persist(const base::Context& ctx, LockWait wait) {
  if (notices_.empty()) {
    struct stat st;
    // With no notices and no file there is nothing to replace, so no file is created. An existing
    // file is still rewritten, which removes its old notices.
    if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return base::Ok();
  }
  const std::string dir = dirOf(path_);
  const std::string key = baseOf(path_);
  publock::Lock lock;
  if (wait == LockWait::kUntilDone) {
    VELMOR_ASSIGN(lock, publock::Acquire(ctx, dir, key));
  } else {
    // Another process may hold the lock for as long as it likes; an answer
    // of this one must not wait for it, and once the lock was found stuck,
    // later answers only look once.
    const int attempts = saveContended_ ? 1 : kBriefLockAttempts;
    for (int attempt = 1;; ++attempt) {
      auto got = publock::TryAcquire(dir, key);
      if (got) {
        lock = std::move(*got);
        saveContended_ = false;
        break;
      }
      // Only a busy lock is worth another attempt; other errors end the save at once.
      if (!publock::Busy(got.error())) return base::Fail(got.error());
      if (attempt >= attempts) {
        saveContended_ = true;
        return base::Fail(got.error());
      }
      // Ten attempts have nine pauses of 20 ms between them, so a busy lock holds up an answer for
      // about 180 ms. The pause also ends the save when the context is done.
      VELMOR_TRY(ctx.Sleep(kLockRetryDelay));
    }
  }

  base::Time t = now();
  // Read again under the lock, because another process may have saved since the last read; writing
  // without this merge would lose its times. Notices are not merged: this collector's list
  // replaces the file's.
  if (auto file = readDeliveryState<FileState>(path_)) mergeDeliveryState(*file, t);

  base::JSON doc = base::JSON::object();
  doc["version"] = build::kVersion;
  if (notices_.empty()) {
    doc["notices"] = nullptr;
  } else {
    doc["notices"] = base::JSON::array();
    for (const auto& n : notices_) doc["notices"].push_back(NoticeToJSON(n));
  }
  doc["acknowledged"] = encodeTimes(acknowledged_);
  doc["deferred"] = encodeTimes(deferred_);
  base::AtomicWriteOptions opts;
  // Readable and writable by the owner alone.
  opts.mode = 0600;
  opts.temp_prefix = ".notices-";
  base::Status written = base::WriteFileAtomic(path_, base::Write(doc), opts);
  // The lock is released before either status is looked at, so a failed write does not keep it. A
  // write error is reported ahead of a release error.
  base::Status released = lock.Close();
  if (!written) return written;
  return released;
}

void NoticeCollector::receive(const base::Context& ctx, int64_t schema, std::vector<ClientNotice> notices,
                              std::string_view token) {
  // An answer with another schema leaves the current notices in place. Without this return,
  // ValidNotices would give an empty list and the assignment below would wipe them.
  if (schema != kNoticeSchema) return;
  std::lock_guard lock(mu_);
  const base::Time t = now();
  auto valid = ValidNotices(schema, notices, t);
  for (auto& n : valid) {
    n.Cached = false;
    // Done before the notices are stored, so a token repeated in a message reaches neither the
    // state file nor the display.
    n.Message = RedactToken(n.Message, token);
  }
  notices_ = std::move(valid);
  // Most answers repeat what is already saved; writing then would only
  // make every service call of every process contend for the file lock.
  // A time kept only here (a deferral whose save failed) still goes out.
  if (auto file = readDeliveryState<FileState>(path_);
      file && file->version == build::kVersion && sameNotices(file->notices, notices_) &&
      fileHoldsTimes(acknowledged_, file->acknowledged, t) && fileHoldsTimes(deferred_, file->deferred, t)) {
    return;
  }
  // The notices are shown from memory either way; a save that fails or
  // finds the file busy is made good by the next answer's.
  (void)persist(ctx, LockWait::kBriefly);
}

std::vector<ClientNotice> NoticeCollector::list() {
  std::lock_guard lock(mu_);
  base::Time t = now();
  // Takes in what other processes acknowledged or deferred since this collector was primed, so
  // notify_user reflects it. Nothing is written back.
  if (auto file = readDeliveryState<FileState>(path_)) mergeDeliveryState(*file, t);
  std::vector<ClientNotice> out;
  for (auto n : validNow(t)) {
    // Must be set before the Markdown is made, which names the administrator instead of the update
    // command for managed installations.
    n.ManagedInstall = managedInstall_;
    n.NotifyUser = shouldShow(n, t);
    n.DisplayMarkdown = AdvisoryMarkdown(n);
    if (n.NotifyUser) n.AcknowledgeCommand = acknowledgeCommand(n);
    out.push_back(std::move(n));
  }
  return out;
}

void NoticeCollector::flush() {
  std::lock_guard lock(mu_);
  // The writer is called with mu_ held, so it must not call back into this collector; the mutex is
  // not recursive.
  if (!writer_) return;
  base::Time t = now();
  for (auto n : validNow(t)) {
    n.ManagedInstall = managedInstall_;
    if (!shouldShow(n, t)) continue;
    n.AcknowledgeCommand = acknowledgeCommand(n);
    // The prelude goes out ahead of its box, once for each notice, because it carries that
    // notice's own acknowledge command.
    if (!humanOutput_) writer_(advisoryDeliveryPrelude(n));
    writer_(AdvisoryTerminal(n) + "\n");
  }
}

base::Status NoticeCollector::acknowledge(const base::Context& ctx, std::string_view id, int64_t revision) {
  if (!validID(id) || revision < 1) return base::Fail("a valid notice ID and revision are required");
  std::lock_guard lock(mu_);
  base::Time t = now();
  std::optional<std::string> key;
  for (const auto& n : validNow(t)) {
    if (n.ID == id && n.Revision == revision) {
      key = noticeDeliveryKey(n);
      break;
    }
  }
  if (!key) return base::Fail("notice revision not found in the current CLI's cache");
  // Kept for undoing: if the save fails, the earlier time, or its absence, is put back, so the
  // notice does not fall silent on an acknowledgement that was reported as failed.
  std::optional<base::Time> previous;
  if (auto it = acknowledged_.find(*key); it != acknowledged_.end()) previous = it->second;
  acknowledged_.insert_or_assign(*key, t);
  base::Status st = persist(ctx, LockWait::kUntilDone);
  if (!st) {
    if (previous) {
      acknowledged_.insert_or_assign(*key, *previous);
    } else {
      acknowledged_.erase(*key);
    }
  }
  return st;
}

base::Status NoticeCollector::defer(const base::Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  // Points into notices_, which stays unchanged while mu_ is held.
  const ClientNotice* found = nullptr;
  for (const auto& n : notices_) {
    if (n.ID == id) {
      found = &n;
      break;
    }
  }
  if (found == nullptr) return base::Fail("notice not found");
  if (found->Blocking || found->Severity == "critical" || found->Severity == "deprecated") {
    return base::Fail("critical and deprecation notices cannot be deferred");
  }
  // Unlike an acknowledgement, this time stays in memory when the save fails; receive then finds
  // it missing from the file and tries to save it again.
  deferred_.insert_or_assign(noticeDeliveryKey(*found), now());
  return persist(ctx, LockWait::kUntilDone);
}

// ---------------------------------------------------------------- context

base::Context WithNoticeCollector(const base::Context& ctx, std::string_view config_dir, std::string_view api_url,
                                  NoticeWriter writer, NoticeClock now) {
  // The URL is used as given both for the file name and in the acknowledge command; two spellings
  // of one address would lead to two separate files.
  auto c = std::make_shared<NoticeCollector>(noticeCache(config_dir, api_url), std::move(writer),
                                             std::string(api_url), std::move(now));
  c->prime();
  return ctx.WithValue(noticeContextKey, std::move(c));
}

std::shared_ptr<NoticeCollector> CollectorFromContext(const base::Context& ctx) {
  return ctx.Value(noticeContextKey);
}

void WithHumanNoticeOutput(const base::Context& ctx) {
  if (auto c = CollectorFromContext(ctx)) c->setHumanOutput();
}

void WithManagedInstallNoticeOutput(const base::Context& ctx) {
  if (auto c = CollectorFromContext(ctx)) c->setManagedInstall();
}

void ReceiveNotices(const base::Context& ctx, int64_t schema, std::vector<ClientNotice> notices,
                    std::string_view token) {
  if (auto c = CollectorFromContext(ctx)) c->receive(ctx, schema, std::move(notices), token);
}

std::vector<ClientNotice> NoticesFromContext(const base::Context& ctx) {
  auto c = CollectorFromContext(ctx);
  return c ? c->list() : std::vector<ClientNotice>{};
}

void FlushNotices(const base::Context& ctx) {
  if (auto c = CollectorFromContext(ctx)) c->flush();
}

base::Status AcknowledgeNotice(const base::Context& ctx, std::string_view id, int64_t revision) {
  auto c = CollectorFromContext(ctx);
  // Receiving and flushing quietly do nothing without a collector, but here the caller asked for
  // something to be recorded and must learn that it was not.
  if (!c) return base::Fail("notice context unavailable");
  return c->acknowledge(ctx, id, revision);
}

base::Status DeferNotice(const base::Context& ctx, std::string_view id) {
  auto c = CollectorFromContext(ctx);
  if (!c) return base::Fail("notice context unavailable");
  return c->defer(ctx, id);
}

}  // namespace velmor::ferrowick
