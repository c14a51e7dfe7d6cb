// Comparing an installed skill wrapper with the text this release would
// install, so that only untouched older wrappers are offered an upgrade
// and a user's own edits are never overwritten; the wording of the offer;
// the day-long deferral of a declined offer; and the recognition of a
// personal wrapper that the external skills installer owns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "managed/store.h"
#include "managed/task.h"

namespace velmor::managed {

// One inspected wrapper and what may be done about it. The command
// fields are filled by the callers that know which executable runs them.
struct BootstrapUpdate {
  std::string path;
  std::string scope;
  bool upgrade_available = false;
  // "current", "newer", "modified", "incompatible", "update_available";
  // empty when the inspection failed. Callers add "inspection_failed".
  std::string state;
  std::string installed;
  std::string available;
  std::string cli_range;
  std::vector<std::string> defer_command;
  std::vector<std::string> upgrade_command;
  std::string update_manager;
  std::vector<std::string> manual_update_command;
  std::string action;
  // Present only when a range was checked against a stable release.
  std::optional<bool> compatible;
};

template <class V, base::RecordOf<BootstrapUpdate> R>
void JSONFields(V& v, R& u) {
  v("path", u.path);
  v("scope", u.scope);
  v("upgrade_available", u.upgrade_available);
  v("state", u.state);
  v("installed", u.installed, base::kOmitEmpty);
  v("available", u.available);
  v("cli_range", u.cli_range);
  v("defer_command", u.defer_command, base::kOmitEmpty);
  v("upgrade_command", u.upgrade_command, base::kOmitEmpty);
  v("update_manager", u.update_manager, base::kOmitEmpty);
  v("manual_update_command", u.manual_update_command, base::kOmitEmpty);
  v("action", u.action, base::kOmitEmpty);
  v("compatible", u.compatible, base::kOmitEmpty);
}

// The update manager of a wrapper the external skills installer owns.
inline constexpr std::string_view kSkillsUpdateManager = "skills";

// Classifies the wrapper at path (scope "project" or "personal") for the
// running release version; a version that is not a stable release skips
// the compatibility checks. On a read, range or rendering error out holds
// the partial record (state empty) and the error is returned;
// base::IsNotExist tells a missing wrapper.
base::Status InspectBootstrap(const std::string& path, std::string_view scope, std::string_view running_version,
                              BootstrapUpdate& out);

// Whether bytes are the current project or personal rendering, or one of
// the published earlier renderings, for policy.
bool RecognizedBootstrap(std::string_view bytes, const Policy& policy);

// The agent's instructions for offering an upgrade in scope.
std::string BootstrapUpgradeOffer(std::string_view scope);

// How an accepted upgrade is applied in scope: locally for personal
// wrappers, through a skill-only pull request for committed project ones.
std::string_view BootstrapUpdateGuidance(std::string_view scope);

// Records that the offer of revision is declined for identity until 24
// hours after now.
base::Status DeferBootstrap(const Store& store, std::string_view identity, std::string_view revision, base::Time now);

// Whether a deferral of exactly revision holds for identity at now; a
// record that cannot be read counts as none.
bool BootstrapDeferred(const Store& store, std::string_view identity, std::string_view revision, base::Time now);

// Whether the skills installer's lock file at path names a valid
// "velmor-review" entry. A missing file is false; a bad one an error.
base::Result<bool> SkillsLockHasBootstrap(const std::string& path);

// InspectBootstrap, and in personal scope (target_root is then the home
// directory) the skills installer's lock files, searched under
// XDG_STATE_HOME of env before the home directory: a wrapper one of them
// names gets the "skills" update manager, its manual update command and
// the notice the agent passes on. An empty cli_version checks no range.
base::Status InspectManagedBootstrap(const std::string& path, std::string_view scope, std::string_view cli_version,
                                     const std::string& target_root, const base::Environment& env,
                                     BootstrapUpdate& out);

// One published earlier wrapper: its template as released, with the
// revision and range it was rendered with (both empty for the unversioned
// legacy wrapper). Rendered with an installed policy, it is a text that
// may be upgraded without losing anyone's edits.
struct EarlierBootstrap {
  std::string_view tmpl;
  std::string_view revision;
  std::string_view range;
};

// The earlier wrappers this program has published.
std::span<const EarlierBootstrap> PublishedEarlierBootstraps();

// The same operations against a given history of earlier wrappers.
base::Status inspectBootstrap(const std::string& path, std::string_view scope, std::string_view running_version,
                              std::span<const EarlierBootstrap> earlier, BootstrapUpdate& out);
bool recognizedBootstrap(std::string_view bytes, const Policy& policy, std::span<const EarlierBootstrap> earlier);
base::Status inspectManagedBootstrap(const std::string& path, std::string_view scope, std::string_view cli_version,
                                     const std::string& target_root, const base::Environment& env,
                                     std::span<const EarlierBootstrap> earlier, BootstrapUpdate& out);

}  // namespace velmor::managed
