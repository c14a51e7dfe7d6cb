// What keeps the program's other commands away from a managed store while
// an onboarding reset changes things: the reset's own try-lock, the
// in-progress marker, every task's lock, and the reset time that voids
// consents and approvals granted before it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "publock/publock.h"

namespace velmor::onboardreset {

// Why a store could not be prepared: the kind and path of the problem
// entry the run reports, and the reason.
struct storeRefusal {
  std::string kind;
  std::string path;
  base::Error err;
};

// Everything the run holds until it ends. Release (also run by the
// destructor) deletes the markers written, ignoring errors, and then lets
// every lock go: a marker must never outlive the lock that made it
// meaningful, or the store opener would treat a live reset as a dead one.
class resetHold {
 public:
  resetHold() = default;
  resetHold(const resetHold&) = delete;
  resetHold& operator=(const resetHold&) = delete;
  ~resetHold() { Release(); }

  // Takes the store's "onboarding-reset" lock (creating the store when
  // needed), writes the marker, takes every task's lock in sorted order
  // and writes the reset time. On a refusal what was taken so far stays
  // held until Release.
  std::optional<storeRefusal> Prepare(const std::string& store, base::Time now);

  void Release();

  const std::vector<std::string>& markers() const { return markers_; }

 private:
  std::vector<std::string> markers_;
  std::vector<publock::Lock> locks_;
};

}  // namespace velmor::onboardreset
