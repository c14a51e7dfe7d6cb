// The build journal: which stage and backup directories a publication made
// inside the project and how far it got, kept as publication.json in the
// project's build-state directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json_record.h"

namespace velmor::distpublish {

inline constexpr std::string_view kJournalName = "publication.json";
inline constexpr std::string_view kStagePrefix = ".dist-ziruvovod-stage-";
inline constexpr std::string_view kBackupPrefix = ".dist-ziruvovod-backup-";
inline constexpr std::string_view kJournalTempPrefix = "journal-";
inline constexpr std::string_view kDist = "dist";

// Journal states in the order a publication writes them; "published" is
// the commit point.
inline constexpr std::string_view kStateStaging = "staging";
inline constexpr std::string_view kStatePrepared = "prepared";
inline constexpr std::string_view kStateBackupMoved = "backup-moved";
inline constexpr std::string_view kStatePublished = "published";

struct BuildJournal {
  std::string Project;  // the project key
  std::string State;
  std::string Stage;   // directory names inside the project
  std::string Backup;
  bool HadDist = false;  // the project had a dist entry when it began
};

template <class V, base::RecordOf<BuildJournal> R>
void JSONFields(V& v, R& j) {
  v("Project", j.Project);
  v("State", j.State);
  v("Stage", j.Stage);
  v("Backup", j.Backup);
  v("HadDist", j.HadDist);
}

// The journal's bytes: one compact object, keys in the order above, no
// line feed.
std::string encodeBuildJournal(const BuildJournal& journal);

// prefix followed by 32 lower-case hexadecimal digits of fresh random
// bytes.
base::Result<std::string> randomBuildName(std::string_view prefix);
// Whether name is a bare name made by randomBuildName with prefix.
bool validBuildTemp(std::string_view name, std::string_view prefix);

// Replaces the journal through a flushed temporary file and a rename, then
// flushes the state directory durably (phase "state-" plus the state).
base::Status writeBuildJournal(const base::ConfinedRoot& state, const BuildJournal& journal);
// Removes the journal (a missing one is success) and flushes the state
// directory once.
base::Status removeBuildJournal(const base::ConfinedRoot& state);
// The journal on disk, nullopt when there is none. A file that does not
// decode is "invalid build journal: <cause>".
base::Result<std::optional<BuildJournal>> readBuildJournal(const base::ConfinedRoot& state);

// The project key of the path project was opened with: the lower-case hex
// SHA-256 of that path with its links resolved, made absolute (where a step
// fails, the text before it).
std::string projectCorrelation(const base::ConfinedRoot& project);

}  // namespace velmor::distpublish
