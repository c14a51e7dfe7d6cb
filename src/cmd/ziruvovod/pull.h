// ziruvovod pull: a package fetched from a registry into the local
// repository, named there by the reference it was pulled by and by its
// version, with its trust signature stored when the registry offers one
// that verifies.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "oci/reference.h"
#include "officialsig/officialsig.h"
#include "repository/record.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodPullCommand();

// The reference to parse: a catalog short reference gets "library/" in
// front unless its first segment is also a namespace of the user's.
base::Result<std::string> resolvePullReference(const base::Context& ctx, std::string_view text,
                                               const std::string& apiURL, const std::string& profile,
                                               const application::Dependencies& deps);

struct PullRequest {
  std::string reference;
  std::string apiURL;
  std::string profile;
  // Where progress and warnings go; null discards them.
  std::ostream* progress = nullptr;
  // The keyring of official signatures; null for the built-in one.
  const officialsig::Keyring* keyring = nullptr;
};

// Pulls and registers the package; the record and the parsed reference.
base::Result<std::pair<repository::Record, oci::Reference>> pullZiruvovod(const base::Context& ctx,
                                                                          const application::Dependencies& deps,
                                                                          const PullRequest& req);

// The --format value after the deprecated --json, whose use is warned
// about on the command's standard error.
base::Result<std::string> transferFormat(cli::Command& cmd);

}  // namespace velmor::cmd
