// The watcher's scan of its directories: file-system watches over their
// trees, the repositories in them, a fingerprint per repository to notice
// its changes, the record (with its edit baseline) of a repository seen
// for the first time, and at a stop, finish or checkpoint the frozen last
// capture of every changed repository. Runs on the loop's thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sessionwatch/worker.h"

namespace velmor::sessionwatch {

enum class ScanKind {
  // A later scan: new and changed repositories become due.
  kRescan,
  // The first scan: repositories are recorded, none is due.
  kInitial,
  // The capture at a stop, finish or checkpoint: no watches are added, and
  // every due repository's capture is frozen (unless the agent assesses
  // first, when its job captures).
  kFinal,
};

// "upload approval was revoked or the installation was removed".
const base::Error& ErrApprovalWithdrawn();

// Scans every watched directory in order; the first error ends it.
base::Status scan(const base::Context& ctx, Worker& w, ScanKind kind);

// One directory of scan.
base::Status scanDirectory(const base::Context& ctx, Worker& w, const std::string& dir, ScanKind kind);

// Registers another directory with a running watcher (the loop gives it a
// limit). Already watched: nothing to do. A failure leaves the directory
// unwatched; watches and records made before it stay.
base::Status addDirectory(const base::Context& ctx, Worker& w, const std::string& dir);

}  // namespace velmor::sessionwatch
