/*
 * Pins down the exact bytes of the JSON envelope, the combinations of --json and --format, and the
 * rounding and limits of size text. The format rules are tested twice: as a plain function on
 * values, and through a parsed command, where it matters whether a flag was typed.
 */
#include "cmd/publishing_output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.h"

namespace velmor::cmd {
namespace {

TEST(OutputEnvelope, IsOneCompactLineWithoutHTMLEscaping) {
  base::JSON data = base::JSON::object();
  data["profile"] = "a<b>&c";
  data["list"] = base::JSON::array();
  data["none"] = nullptr;
  // The keys are given as z, a and expected as a, z, while the members of data keep the order in
  // which they were added.
  data["map"] = base::SortedObject(std::map<std::string, int>{{"z", 1}, {"a", 2}});
  std::ostringstream out;
  ASSERT_TRUE(writeJSONVersion(out, 2, "pack", data));
  EXPECT_EQ(out.str(),
            "{\"schemaVersion\":2,\"command\":\"pack\",\"data\":{\"profile\":\"a<b>&c\",\"list\":[],\"none\":null,"
            "\"map\":{\"a\":2,\"z\":1}}}\n");
}

TEST(OutputEnvelope, ReportsAFailedWrite) {
  std::ostringstream out;
  // The stream is already broken before the call, so the write cannot succeed and the error must
  // come back.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(writeJSONVersion(out, 1, "whoami", base::JSON::object()));
}

TEST(OutputFormat, ValidateFormat) {
  struct Case {
    const char* format;
    bool json;
    const char* want;  // result or error text
    bool ok;
  };
  // The unknown-format check comes first: "yaml" gives the same message with or without --json.
  const Case cases[] = {
      {"text", false, "text", true},
      {"json", false, "json", true},
      {"text", true, "json", true},
      {"json", true, "--json and --format cannot be combined", false},
      {"yaml", false, "--format must be text or json", false},
      {"yaml", true, "--format must be text or json", false},
      {"", false, "--format must be text or json", false},
  };
  for (const auto& c : cases) {
    auto r = validateFormat(c.format, c.json);
    // Stops on a mismatch, because the next line reads either the value or the error depending on
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.format << " " << c.json;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.format << " " << c.json;
  }
}

TEST(OutputFormat, CommandFormatRefusesJsonWithAGivenFormat) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"--json"}, "json"},
      {{"--json", "--format", "text"}, "--json and --format cannot be combined"},
      {{"--format", "json"}, "json"},
      {{}, "text"},
  };
  for (const auto& c : cases) {
    // A new command for each case keeps a flag marked as given in one case from counting in the
    // next.
    cli::Command cmd("pack");
    std::string format;
    bool json = false;
    cmd.Flags().StringVar(&format, "format", "", "text", "output format: text or json");
    cmd.Flags().BoolVar(&json, "json", "", false, "deprecated alias for --format json");
    ASSERT_TRUE(cmd.ParseFlags(c.args));
    auto r = commandFormat(cmd, format, json);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

TEST(OutputFormat, HumanSize) {
  // 5 << 40 bytes is 5 * 1024 GB, which shows the cap at the last unit; 1023 and 1024 sit on
  // either side of the first step.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 40, "5120.0 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanSize(n), want) << n;
}

}  // namespace
}  // namespace velmor::cmd
