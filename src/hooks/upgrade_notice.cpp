/*
 * Decides whether a session is to be offered an update because the checkout's skill pins a newer
 * release than the one installed. The pin is read first; then, under a lock for that session and
 * pin, two small records can end the work early: notice already given, or installation checked
 * recently. Only after both does the updater run its check, whose result becomes either the notice
 * or a new check record.
 */
#include "hooks/upgrade_notice.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "hooks/skill_pin.h"
#include "paths/paths.h"
#include "watch/store.h"
#include "watch/store_json.h"

namespace velmor::hooks {

namespace upgrade_notice {

// The installation stamp at the last check of a session's pin, and when.
struct UpgradeCheck {
  std::string Stamp;
  base::Time At;
};

template <class V, base::RecordOf<UpgradeCheck> R>
void JSONFields(V& v, R& c) {
  v("Stamp", c.Stamp);
  v("At", c.At);
}

bool alreadyGiven(const std::string& path) {
  base::JSON given;
  return watch::Read(path, given) && given.is_boolean() && given.get<bool>();
}

// A record counts only for the same stamp and an age from 0 up to, but not including, 5 minutes.
// One dated in the future, as after a clock change, has a negative age and is ignored.
bool checkedRecently(const std::string& path, const std::string& stamp, const base::Time& now) {
  UpgradeCheck last;
  if (!watch::Read(path, last) || last.Stamp != stamp) return false;
  auto age = now.Sub(last.At);
  return age >= std::chrono::nanoseconds::zero() && age < kUpgradeCheckInterval;
}

}  // namespace upgrade_notice

std::string upgradeNoticeText(std::string_view installed, std::string_view pin, std::string_view pin_file) {
  return fmt::format(
      "Velmor's managed CLI is {}, but this repository's installed velmor-review skill requires {}. Reread the local "
      "velmor-review skill and its install reference at {}. Briefly offer the user the update with a backup, unless "
      "the user already declined this version or skipped Velmor for this chat. Require the user's approval before "
      "running the verified self-update workflow; existing setup and upload consent do not authorise an upgrade. Do "
      "not repeat this notice or reinstall hooks merely because an update is available.",
      installed, pin, base::Quote(pin_file));
}

std::string hookUpgradeNotice(const std::string& state_dir, const std::string& checkout, std::string_view session,
                              const base::Environment& env, const base::Time& now) {
  auto home = paths::HomeDir(env);
  if (!home) return {};
  return localUpgradeNotice(state_dir, checkout, session, selfupdate::Updater{.home = *home}, now);
}

std::string localUpgradeNotice(const std::string& state_dir, const std::string& checkout, std::string_view session,
                               const selfupdate::Updater& updater, const base::Time& now) {
  std::optional<SkillPin> pin = repositorySkillPin(checkout);
  if (!pin) return {};
  // The version is part of the key, so a skill that later pins another release gets its own notice
  // in the same session.
  std::string key = watch::Key({session, pin->path, pin->version});
  std::string notice_path = watch::RecordPath(state_dir, "upgrade-notices", key);
  std::string check_path = watch::RecordPath(state_dir, "upgrade-checks", key);
  std::string notice;
  // A busy lock means another hook of this session is deciding right now:
  // it gives the notice if one is due.
  (void)watch::Locked(state_dir, "upgrade-" + base::Sha256Hex(key), [&]() -> base::Status {
    if (upgrade_notice::alreadyGiven(notice_path)) return base::Ok();
    auto stamp = updater.InstallationStamp();
    // Without a stamp an earlier check cannot be matched to this installation, so the check runs
    // each time.
    if (stamp && upgrade_notice::checkedRecently(check_path, *stamp, now)) return base::Ok();
    auto status = updater.Check(pin->version);
    // A failed check leaves no record, so the next tool call tries again.
    if (!status) return base::Ok();
    if (status->state == selfupdate::kUpdateAvailable && status->managed) {
      // Recorded before it is given: if the write fails the notice is withheld, as it would
      // otherwise come back on every call.
      if (watch::Write(notice_path, base::JSON(true)))
        notice = upgradeNoticeText(status->version, pin->version, pin->path);
      return base::Ok();
    }
    // Reached only when there is nothing to offer, so an update that is due is not hidden by a
    // check record.
    if (stamp) (void)watch::Write(check_path, upgrade_notice::UpgradeCheck{.Stamp = *stamp, .At = now});
    return base::Ok();
  });
  return notice;
}

}  // namespace velmor::hooks
