/*
 * Builds the JSON envelope, settles which output format applies and prints sizes for people.
 * commandFormat adds a check of the parsed flags and leaves the rest to validateFormat.
 */
#include "cmd/publishing_output.h"

#include <fmt/format.h>

#include "base/stream_write.h"
#include "cli/command.h"

namespace velmor::cmd {

base::Status writeJSONVersion(std::ostream& w, int schemaVersion, std::string_view command, const base::JSON& data) {
  base::JSON envelope = base::JSON::object();
  envelope["schemaVersion"] = schemaVersion;
  envelope["command"] = command;
  envelope["data"] = data;
  std::string text = base::Write(envelope, {.escape_html = false, .newline = true});
  return base::WriteAll(w, text);
}

base::Result<std::string> validateFormat(std::string_view format, bool jsonFlag) {
  if (format != "text" && format != "json") return base::Fail("--format must be text or json");
  if (jsonFlag) {
    if (format == "text") return std::string("json");
    return base::Fail("--json and --format cannot be combined");
  }
  return std::string(format);
}

base::Result<std::string> commandFormat(cli::Command& cmd, std::string_view format, bool jsonFlag) {
  if (jsonFlag) {
    // The value alone cannot show whether "text" was typed or is the default, so the flag state is
    // asked: --json --format text fails here, though validateFormat would accept it.
    if (cmd.ParsedFlags().Changed("format") || cmd.Flags().Changed("format")) {
      return base::Fail("--json and --format cannot be combined");
    }
  }
  return validateFormat(format, jsonFlag);
}

std::string humanSize(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(n);
  std::size_t unit = 0;
  // Stops at GB, the last unit, so larger values just grow.
  while (unit < 3 && value >= 1024) {
    value /= 1024;
    ++unit;
  }
  // Negative values never enter the loop and print as plain bytes.
  if (unit == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace velmor::cmd
