// The npm installer's hook handlers are not the reset's to remove: they
// belong to an installation with its own upload grant, which the
// installer's uninstall withdraws. Because they keep uploading after the
// reset, each one found is reported as a problem that names its owner
// marker and how to remove it, so the reset never claims to be complete
// while one is in place.
#pragma once

#include "onboardreset/plan.h"

namespace velmor::onboardreset {

// For every discovered Codex and Claude installation, the hook files the
// installer writes (Codex hooks.json; Claude settings.json and
// settings.local.json) are read link-safely; each handler whose command
// carries an installer ownership marker word becomes a problem entry
// of kind "installer hook". Unreadable files were already reported by
// discovery and are passed over here.
void AddKeptInstallerHooks(Plan& plan);

}  // namespace velmor::onboardreset
