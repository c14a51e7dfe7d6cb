/*
 * Executes the version command on its own, without a root command, and compares what it prints, or
 * its error, with text built from the same build constants. The expected strings therefore fit
 * whatever version, commit and build time are compiled in.
 */
#include "cmd/version.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_config.h"
#include "support/command_env.h"

namespace velmor::cmd {
namespace {

struct Outcome {
  bool ok;
  std::string text;  // output, or the error
};

// A null pin leaves VELMOR_SELECTED_PIN unset, while "" sets it to an empty value. The cases
// expect the plain line for both.
Outcome RunVersion(const cli::Args& args, const char* pin) {
  testing::CommandEnv env;
  if (pin != nullptr) env.Set("VELMOR_SELECTED_PIN", pin);
  auto cmd = newVersionCommand(env.Env());
  std::ostringstream out;
  cmd->SetOut(&out);
  auto st = cmd->Execute(args);
  return st ? Outcome{true, out.str()} : Outcome{false, st.error().message()};
}

TEST(VersionCommandTest, TextAndJSON) {
  const std::string line = fmt::format("velmor {} (commit {}, built {}, {})\n", build::kVersion, build::kCommit,
                                       build::kBuildTime, compilerVersion());
  // The pin is pasted in as it stands, so a caller passes it already escaped, as the "/a<b>&c"
  // case does.
  auto json = [](std::string_view pin) {
    return fmt::format(R"({{"buildDate":"{}","commit":"{}","compiler":"{}","pinSource":"{}","version":"{}"}})"
                       "\n",
                       build::kBuildTime, build::kCommit, compilerVersion(), pin, build::kVersion);
  };
  struct Case {
    cli::Args args;
    const char* pin;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, {true, line}},
      {{}, "", {true, line}},
      {{"--format", "text"}, "/r/.velmor/pin.json", {true, "Selected by /r/.velmor/pin.json\n" + line}},
      {{"--format=json"}, nullptr, {true, json("")}},
      // HTML-sensitive characters are escaped in the JSON form.
      {{"--format=json"}, "/a<b>&c", {true, json("/a\\u003cb\\u003e\\u0026c")}},
      {{"--format", "yaml"}, nullptr, {false, "unsupported format \"yaml\"; use text or json"}},
      {{"extra"}, nullptr, {false, "unknown command \"extra\" for \"version\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = RunVersion(c.args, c.pin);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.text, c.want.text);
  }
  // The expected strings above call compilerVersion() themselves and would agree with a wrong
  // value; this prefix is checked independently.
  EXPECT_TRUE(compilerVersion().starts_with("g++ ")) << compilerVersion();
}

}  // namespace
}  // namespace velmor::cmd
