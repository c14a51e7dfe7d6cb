/*
 * Builds the `version` command, which prints the build's version, commit, build time and compiler
 * as text or JSON. The text is put together completely before anything is written, so an
 * unsupported format fails without partial output.
 */
#include "cmd/version.h"

#include <ostream>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/text.h"

namespace velmor::cmd {

std::string compilerVersion() {
#if defined(__clang__)
  // Clang is tested first because it defines `__GNUC__` as well and would otherwise be reported as
  // g++.
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::unique_ptr<cli::Command> newVersionCommand(const base::Environment& env) {
  auto cmd = std::make_unique<cli::Command>("version", "Print the velmor version");
  cmd->args = cli::NoArgs;
  std::string* format = cmd->Flags().String("format", "", "text", "output format: text or json");
  // The launcher names the pin that chose this release; version has no
  // pre-run, so it reads the variable from the environment it was built
  // with.
  cmd->run = [format, pin = env.Get("VELMOR_SELECTED_PIN")](cli::Command& c, const cli::Args&) -> base::Status {
    std::string text;
    if (*format == "json") {
      base::JSON doc = base::JSON::object();
      doc["buildDate"] = std::string(build::kBuildTime);
      doc["commit"] = std::string(build::kCommit);
      doc["compiler"] = compilerVersion();
      // Present even when no pin was set, as an empty string; the text form leaves its line out
      // instead.
      doc["pinSource"] = pin;
      doc["version"] = std::string(build::kVersion);
      text = base::Write(doc, {.escape_html = true, .sort_keys = true, .newline = true});
    } else if (*format == "text") {
      if (!pin.empty()) text = fmt::format("Selected by {}\n", pin);
      text += fmt::format("velmor {} (commit {}, built {}, {})\n", build::kVersion, build::kCommit, build::kBuildTime,
                          compilerVersion());
    } else {
      return base::Failf("unsupported format {}; use text or json", base::Quote(*format));
    }
    std::ostream& out = c.OutOrStdout();
    out << text;
    // Flushing before the stream is tested brings out write errors that buffering would hide, so a
    // full disk fails the command instead of passing unnoticed.
    out.flush();
    if (!out) return base::Fail("write version: output failed");
    return {};
  };
  return cmd;
}

}  // namespace velmor::cmd
