/*
 * Reports, as JSON, what watching has left on disk for one checkout. watchRoots goes from the
 * configuration directories to the profiles under their watch directories, then to each profile's
 * runtimes, and writes one entry per state directory. For each entry it reads that directory's
 * records and calls events, which merges three event directories, newest first. The summary
 * helpers copy named members only, so anything else in a record stays out of the report. Fixed
 * limits bound the walk, and event files that cannot be read or parsed are skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/dir_read.h"
#include "base/files.h"
#include "doctor/report_inputs.h"
#include "doctor/collector.h"
#include "base/text.h"
#include "paths/paths.h"
#include "watch/store.h"

namespace velmor::doctor {
namespace watch_roots {

// 30 profiles of 30 runtimes each would make 30 * 31 = 930 state directories; kStateDirectories
// ends the whole walk at 60, counted across the configuration directories.
constexpr std::size_t kProfiles = 30;
constexpr std::size_t kRuntimes = 30;
constexpr std::size_t kStateDirectories = 60;
constexpr std::size_t kActive = 50;
// Applied per event directory, before any file is read. With kRecordsPerFile this bounds events to
// 3 * 100 * 200 = 60000 summaries before kEvents cuts the sorted result.
constexpr std::size_t kEventFiles = 100;
constexpr std::size_t kRecordsPerFile = 200;
constexpr std::size_t kEvents = 200;

// lstat looks at the last path component itself, so a symbolic link to a directory gives false, as
// does any failure.
bool realDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any kind of entry counts, even a dangling link, because lstat does not follow it.
bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The members of from named in keys, those present only.
base::JSON pick(const base::JSON& from, std::initializer_list<const char*> keys) {
  base::JSON out = base::JSON::object();
  // Callers may pass a value of any type; what is not an object yields an empty object.
  if (!from.is_object()) return out;
  for (const char* key : keys) {
    // A member that is present but null is copied as null; values are copied whole, with whatever
    // they nest.
    if (auto it = from.find(key); it != from.end()) out[key] = *it;
  }
  return out;
}

// The result is an object in every case: a missing or mistyped owner becomes {}.
base::JSON owner(const base::JSON& record, const char* key) {
  if (!record.is_object()) return base::JSON::object();
  auto it = record.find(key);
  return it == record.end() ? base::JSON::object() : pick(*it, {"session", "turn"});
}

base::JSON conflict(const base::JSON& c) {
  base::JSON out = pick(c, {"Reason", "ToolID", "OtherToolID"});
  out["OtherOwner"] = owner(c, "OtherOwner");
  return out;
}

// Conflict is left out when the record holds no object there, while stateSummary writes null
// instead.
base::JSON diagnostic(const base::JSON& record) {
  base::JSON out = pick(record, {"At", "Event", "Tool", "ToolID", "HasToolID", "Repository", "Status"});
  out["Owner"] = owner(record, "Owner");
  if (auto it = record.find("Conflict"); it != record.end() && it->is_object()) out["Conflict"] = conflict(*it);
  return out;
}

// Lists of directories and repository ids are reduced to counts, so other checkouts' paths are not
// copied from them. The match with root is by exact text: for root /a/b neither /a nor /a/b/
// counts as listed.
base::JSON configSummary(const base::JSON& config, const std::string& root) {
  base::JSON out = pick(config, {"version", "api_url", "profile", "consented_at", "explicit_consent",
                                 "all_repositories", "installation_id"});
  auto count = [&](const char* key) -> std::size_t {
    auto it = config.find(key);
    return it != config.end() && it->is_array() ? it->size() : 0;
  };
  out["approved_directory_count"] = count("directories");
  out["approved_repository_id_count"] = count("repository_ids");
  bool listed = false;
  if (auto it = config.find("directories"); it != config.end() && it->is_array()) {
    // The type test must come first, so that get_ref is reached for strings only.
    for (const auto& d : *it) listed = listed || (d.is_string() && d.get_ref<const std::string&>() == root);
  }
  out["exact_checkout_listed"] = listed;
  return out;
}

base::JSON stateSummary(const base::JSON& state) {
  base::JSON out = base::JSON::object();
  // The record spells this key in lower case, unlike its other members; the report capitalises it.
  if (auto it = state.find("agent"); it != state.end()) out["Agent"] = *it;
  for (const char* key : {"RequestedAt", "InlineWaited", "Ambiguous", "Fingerprint", "DiffBase"}) {
    if (auto it = state.find(key); it != state.end()) out[key] = *it;
  }
  out["Owner"] = owner(state, "Owner");
  auto c = state.find("Conflict");
  out["Conflict"] = c != state.end() && c->is_object() ? conflict(*c) : base::JSON(nullptr);
  base::JSON active = base::JSON::array();
  if (auto it = state.find("Active"); it != state.end() && it->is_object()) {
    for (const auto& [id, op] : it->items()) {
      // The limit counts entries written, so a member skipped for not being an object uses up none
      // of it.
      if (active.size() >= kActive) break;
      if (!op.is_object()) continue;
      base::JSON entry = pick(op, {"Started", "Attributable", "CompletedAt", "Before"});
      entry["tool_id"] = id;
      entry["Owner"] = owner(op, "Owner");
      active.push_back(std::move(entry));
    }
  }
  out["Active"] = std::move(active);
  return out;
}

struct candidate {
  std::string name;
  int64_t mtime_ns = 0;
};

// The newest event files of a directory: regular files named *.json.
std::vector<candidate> eventFiles(const std::string& dir) {
  std::vector<candidate> found;
  // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since
  // realDirectory looked. The stat calls below go through this descriptor and so concern the
  // directory being listed.
  auto fd = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return found;
  (void)base::ReadDirAt(fd.get(), ".", base::ConfinedRoot::kReadDirEntries, [&](const base::DirEntryView& e) {
    // An unreadable rest of the directory leaves what was listed so far.
    if (!e.name.ends_with(".json")) return base::Ok();
    struct stat st {};
    std::string name(e.name);
    // A link named x.json is skipped even when it points to a regular file.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      // Whole nanoseconds keep files of the same second in order: 5 s and 7 ns become 5000000007.
      found.push_back({name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    return base::Ok();
  });
  // Sorting before the cut makes it drop the oldest files; equal times keep their listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate& a, const candidate& b) { return a.mtime_ns > b.mtime_ns; });
  if (found.size() > kEventFiles) found.resize(kEventFiles);
  return found;
}

// A missing or mistyped At becomes the empty string, which puts the summary last in the descending
// sort of events.
std::string atText(const base::JSON& summary) {
  auto it = summary.find("At");
  return it != summary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace watch_roots

base::JSON collector::events(const std::string& stateDir) const {
  std::vector<base::JSON> summaries;
  for (const char* sub : {"hook-diagnostics", "hook-history", "codex-hook-receipts"}) {
    std::string dir = paths::Join({stateDir, sub});
    if (!watch_roots::realDirectory(dir)) continue;
    for (const auto& file : watch_roots::eventFiles(dir)) {
      auto data = readFile(dir, file.name);
      if (!data) continue;
      auto parsed = base::Parse(*data);
      if (!parsed) continue;
      // Both file forms become an array, so a file holding a single record is read like a list of
      // one.
      base::JSON records = parsed->is_array() ? std::move(*parsed) : base::JSON::array({std::move(*parsed)});
      std::size_t n = 0;
      for (const auto& record : records) {
        // n also counts records skipped below, so nothing after the first 200 elements of a file
        // is looked at.
        if (n++ == watch_roots::kRecordsPerFile) break;
        if (!record.is_object()) continue;
        // A record naming no repository is kept, since nothing ties it to another checkout. One
        // whose path does not resolve, or resolves to something other than root, is dropped.
        if (auto it = record.find("Repository"); it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          auto resolved = paths::ResolveLinks(it->get<std::string>());
          if (!resolved || *resolved != root) continue;
        }
        summaries.push_back(watch_roots::diagnostic(record));
      }
    }
  }
  // At is compared as text, which follows time only as far as the timestamps share one format and
  // zone.
  std::stable_sort(summaries.begin(), summaries.end(), [](const base::JSON& a, const base::JSON& b) {
    return watch_roots::atText(a) > watch_roots::atText(b);
  });
  if (summaries.size() > watch_roots::kEvents) summaries.resize(watch_roots::kEvents);
  base::JSON out = base::JSON::array();
  for (auto& s : summaries) out.push_back(std::move(s));
  return out;
}

base::JSON collector::watchRoots() const {
  std::vector<std::string> configDirs = {paths::Join({home, "Library/Application Support/velmor"}),
                                         paths::Join({home, ".config/velmor"})};
  // This can repeat a directory from the list above, for instance when the variable names home's
  // .config; seen then drops the second visit.
  if (std::string xdg = env.Get("XDG_CONFIG_HOME"); !xdg.empty()) configDirs.push_back(paths::Join({xdg, "velmor"}));
  if (std::string own = env.Get("VELMOR_CONFIG_DIR"); !own.empty()) configDirs.push_back(own);

  // The record paths relative to a state directory, as the store names them.
  const std::string stateRel = base::TrimPrefix(watch::StatePath("", root), "/");
  const std::string feedRel = base::TrimPrefix(watch::FeedPath("", root), "/");
  base::JSON out = base::JSON::array();
  std::set<std::string> seen;
  for (const std::string& configDir : configDirs) {
    std::string watchDir = paths::Join({configDir, "watch"});
    if (!watch_roots::realDirectory(watchDir)) continue;
    for (const std::string& profile : directories(watchDir, watch_roots::kProfiles)) {
      // The profile is a state directory itself and comes before its runtimes, which share its
      // paused flag and config.
      std::vector<std::string> stateDirs = {profile};
      if (std::string runtimes = paths::Join({profile, "runtimes"}); watch_roots::realDirectory(runtimes)) {
        for (auto& r : directories(runtimes, watch_roots::kRuntimes)) stateDirs.push_back(std::move(r));
      }
      bool paused = watch_roots::entryExists(paths::Join({profile, "paused.json"}));
      base::JSON config = readObject(profile, "config.json");
      for (const std::string& stateDir : stateDirs) {
        // Tested before the insert, so the walk stops between entries and returns those already
        // completed.
        if (seen.size() >= watch_roots::kStateDirectories) return out;
        if (!seen.insert(stateDir).second) continue;
        base::JSON entry = base::JSON::object();
        entry["path"] = stateDir;
        entry["paused"] = paused;
        entry["config"] = watch_roots::configSummary(config, root);
        base::JSON process = readObject(stateDir, "process.json");
        base::JSON p = watch_roots::pick(process, {"pid", "session", "managed_session", "working_directory"});
        auto pid = process.find("pid");
        // Written even without a process record, in which case it is false.
        p["pid_exists"] = pid != process.end() && processExists(*pid);
        entry["process"] = std::move(p);
        auto heartbeat = readFile(stateDir, "heartbeat.json");
        // A missing file becomes a null value, which is no string, so it ends up as "" just like
        // an unparsable one.
        auto beat = heartbeat ? base::Parse(*heartbeat) : base::Result<base::JSON>(base::JSON());
        entry["heartbeat"] = beat && beat->is_string() ? *beat : base::JSON("");
        entry["state"] = watch_roots::stateSummary(readObject(stateDir, stateRel));
        base::JSON review = readObject(stateDir, feedRel);
        base::JSON r = watch_roots::pick(review, {"ReviewID", "URL", "AssessmentStatus", "FailureCode", "Updated",
                                                 "Anonymous", "Fingerprint", "BaseRef", "TargetTreeHash"});
        r["Owner"] = watch_roots::owner(review, "Owner");
        entry["review"] = std::move(r);
        entry["recent_hook_events"] = events(stateDir);
        out.push_back(std::move(entry));
      }
    }
  }
  return out;
}

}  // namespace velmor::doctor
