// A side-by-side release as the launcher and the hook fan-out start it:
// opened once, that descriptor verified, and that descriptor run, so that
// what runs is what was checked whatever the path names meanwhile.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/files.h"

namespace velmor::cmd {

// "side-by-side release is not ready": the release is missing, edited,
// unrecorded or otherwise not what its record describes.
const base::Error& ErrReleaseNotReady();

struct OpenedRelease {
  std::string version;
  // <home>/.local/share/velmor/versions/<version>/velmor: the name it runs
  // under, by which Current knows it.
  std::string path;
  // The executable, opened without following a final link.
  base::UniqueFd fd;
};

// Opens the side-by-side release of version under home and verifies the
// opened file: it must be ready (its record describes these bytes and
// this version) and, with probe, answer runtime-info with protocol 1 (the
// message of Supports otherwise). A release not ready is ErrReleaseNotReady
// with the reason as cause. Each outcome that passed is kept in the cache
// directory under a stamp of the opened executable and of its record
// (device, inode, size, modification and change time): an unchanged
// release is neither hashed nor probed again, and any change to either
// file, by any means, changes its change time.
base::Result<OpenedRelease> openRelease(const base::Context& ctx, const base::Environment& env, const std::string& home,
                                        const std::string& version, bool probe);

// The arguments a release is started with: its path, then args.
std::vector<std::string> releaseArgv(const OpenedRelease& release, const std::vector<std::string>& args);

}  // namespace velmor::cmd
