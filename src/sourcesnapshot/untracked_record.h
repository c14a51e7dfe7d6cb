// What Git last listed as the worktree's untracked files, kept between
// captures with what proves the listing still holds, on Git's principle of
// its untracked cache: a file comes into or leaves a directory only by
// changing the directory's modification time. The proof is the stat
// information of every directory Git walks for the listing (every one not
// excluded by its ignore rules), of the ignore files it reads, and the
// settings and tracked paths the listing depends on. A capture whose proof
// holds takes the recorded listing instead of starting Git, once before
// it reads the files and once after. The record is made only on a local
// file system that keeps directory times, and only when every time in it
// is older than the listing by a margin: a change in the tick the
// listing was taken could leave a time unchanged. The file is replaced
// whole and read as outside input.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace velmor::sourcesnapshot {

// What the listing depends on besides the directories: the settings that
// choose the ignore rules, read from the repository's configuration files
// (nullopt when only Git could read them), and where they lead.
struct untrackedSettings {
  std::string key;                        // the settings as read
  std::vector<std::string> excludeFiles;  // info/exclude and the user's excludes file
};
std::optional<untrackedSettings> readUntrackedSettings(const base::Environment& env, const std::string& commonDir,
                                                       const std::string& root);

// Which of the given worktree directories (relative to the root) Git's
// ignore rules exclude.
using excludedDirectories = std::function<base::Result<std::vector<std::string>>(const std::vector<std::string>&)>;

struct untrackedStat;

class untrackedRecord {
 public:
  untrackedRecord();
  ~untrackedRecord();
  untrackedRecord(untrackedRecord&&) noexcept;
  untrackedRecord& operator=(untrackedRecord&&) noexcept;

  // The record at path; a missing, damaged or foreign file gives an empty
  // one, which proves nothing.
  static untrackedRecord Load(const std::string& path);
  // The record of a listing Git gave (untracked, as `ls-files --others
  // --exclude-standard -z` printed it) that started at listedAt, for the
  // tracked paths of indexListing and the settings, kept in memory; an
  // empty one when the proof cannot be made sure (a directory changed too
  // recently, a file system that may not keep directory times, a directory
  // that cannot be read, too many of them).
  static untrackedRecord Make(const std::string& root, std::string_view untracked, std::string_view indexListing,
                              const untrackedSettings& settings, const struct timespec& listedAt,
                              const excludedDirectories& excluded);
  bool empty() const { return !loaded_; }

  // Whether every directory and ignore file is as recorded.
  bool unchanged() const;
  // The listing recorded, when it was made for the same tracked paths
  // (indexListing: what `ls-files --stage -z` prints) and settings; only
  // Git's listing while unchanged holds.
  std::optional<std::string> listingFor(std::string_view indexListing, const untrackedSettings& settings) const;

 private:
  friend base::Status saveUntrackedRecord(const std::string& path, const std::string& root,
                                          std::string_view untracked, std::string_view indexListing,
                                          const untrackedSettings& settings, const struct timespec& listedAt,
                                          const excludedDirectories& excluded);
  // The record as its file holds it.
  std::string sealed() const;

  bool loaded_ = false;
  std::string tracked_, settings_, listing_;
  std::vector<untrackedStat> files_;
};

// untrackedRecord::Make written to path; nothing is written when it makes
// none.
base::Status saveUntrackedRecord(const std::string& path, const std::string& root, std::string_view untracked,
                                 std::string_view indexListing, const untrackedSettings& settings,
                                 const struct timespec& listedAt, const excludedDirectories& excluded);

}  // namespace velmor::sourcesnapshot
