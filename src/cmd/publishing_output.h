// The versioned JSON output envelope and the output-format checks shared
// by the commands with a machine-readable form.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace velmor::cli {
class Command;
}

namespace velmor::cmd {

// Writes {"schemaVersion":…,"command":…,"data":…} compactly, without HTML
// escaping, followed by one newline, in one write. data is written as
// built: records keep their member order, maps should come sorted
// (base::SortedObject).
base::Status writeJSONVersion(std::ostream& w, int schemaVersion, std::string_view command, const base::JSON& data);

// Checks a --format value; with the deprecated --json flag set the format
// becomes "json" unless another format was asked for.
base::Result<std::string> validateFormat(std::string_view format, bool jsonFlag);

// As validateFormat, refusing --json together with any --format given on
// the command line.
base::Result<std::string> commandFormat(cli::Command& cmd, std::string_view format, bool jsonFlag);

// "512 B", "1.5 KB", "2.0 MB", "5120.0 GB".
std::string humanSize(int64_t n);

}  // namespace velmor::cmd
