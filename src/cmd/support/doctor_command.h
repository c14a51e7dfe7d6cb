// doctor and support bundle: collect the diagnostic report of a checkout,
// save a private copy and upload it to support (doctor by default,
// support bundle only with --upload).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newDoctorCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newSupportCommand(const base::Environment& env);

// The saved and uploaded form of a report: indented, keys sorted at every
// level, "<", ">" and "&" escaped, one line end; more than 4 MiB fails.
base::Result<std::string> encodeDoctorReport(const base::JSON& report);

// Writes data to a new file at path (never an existing one), mode 0600; a
// file that could not be written whole is removed.
base::Status saveDoctorReport(const std::string& path, std::string_view data);

}  // namespace velmor::cmd
