// Finding and opening the managed store, the named try-locks of its
// records and the cutoff an onboarding reset leaves behind.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/text.h"
#include "publock/publock.h"

namespace velmor::managed {

// "onboarding reset is in progress; retry after it completes".
const base::Error& ErrResetInProgress();

// "managed" in VELMOR_CONFIG_DIR when set and not empty, else in the
// per-user configuration directory.
base::Result<std::string> StoreLocation(const base::Environment& env);

// The store's location, initialised (Store::Init). While an onboarding
// reset runs (its marker present and its lock held) the store is refused
// with ErrResetInProgress. A marker whose lock nobody holds was left by a
// reset that died: it is removed under that lock and the store opens.
base::Result<std::string> OpenStore(const base::Environment& env);
// The same for a known location.
base::Status OpenStoreAt(const std::string& root);

// The named lock of dir, exclusive and never waited for: a holder
// elsewhere fails it at once (publock::Busy). Close releases it.
base::Result<publock::Lock> TryLock(const std::string& dir, std::string_view name);

// The time of the last onboarding reset of the store at root: the zero
// time when there was none. Records made at or before it no longer count.
base::Result<base::Time> ResetCutoff(const std::string& root);

// The reset's files and lock in the store root.
inline constexpr std::string_view kResetMarker = "reset-in-progress";
inline constexpr std::string_view kResetRecord = "reset.json";
inline constexpr std::string_view kResetLock = "onboarding-reset";

}  // namespace velmor::managed
