// The notice that offers the user an update when a checkout's installed
// review skill asks for a newer release than the global command is: given
// once per session and pin, and cheap to decide on every tool call (the
// installation is checked again only when it changed or every 5 minutes).
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/text.h"
#include "selfupdate/installation.h"

namespace velmor::hooks {

// How long an unchanged installation's check stands.
inline constexpr std::chrono::minutes kUpgradeCheckInterval{5};

// The notice for a tool call of session in checkout, or "" when none is
// due: against the global installation under the home directory of env.
// Every failure (no home, unreadable skill, a busy lock, a failed check or
// write) gives no notice; the hook goes on.
std::string hookUpgradeNotice(const std::string& state_dir, const std::string& checkout, std::string_view session,
                              const base::Environment& env, const base::Time& now);

// The same against the installation updater names.
std::string localUpgradeNotice(const std::string& state_dir, const std::string& checkout, std::string_view session,
                               const selfupdate::Updater& updater, const base::Time& now);

// The notice's words.
std::string upgradeNoticeText(std::string_view installed, std::string_view pin, std::string_view pin_file);

}  // namespace velmor::hooks
