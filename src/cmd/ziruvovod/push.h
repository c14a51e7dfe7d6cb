// ziruvovod push: a stored package published to a registry, by default
// under the account's namespace on the service's registry, and the remote
// reference recorded locally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/context.h"
#include "base/error.h"
#include "blobsource/blobsource.h"
#include "cli/command.h"
#include "repository/record.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodPushCommand();

// The bytes of a small source, at most limit of them ("metadata exceeds
// %d byte limit"); nothing for a missing source.
base::Result<std::string> readSmallSource(const blobsource::SourcePtr& source, int64_t limit);

// Where a package is pushed when only its local name is given: the
// configured registry host, a namespace from the configuration, the login
// or the account, and the package's name and version.
base::Result<std::string> defaultFerrowickPushRef(const base::Context& ctx, std::string_view local,
                                                  const std::string& apiURL, const std::string& profile,
                                                  const application::Dependencies& deps,
                                                  const repository::Record& rec);

}  // namespace velmor::cmd
