/*
 * Runs the diagnostics log over three records in a temporary state directory, then again with the
 * returned cursor, to pin down which are printed, which are removed and how far the cursor moves.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "reviewloop/loop.h"
#include "reviewloop/runner.h"
#include "support/tempdir.h"
#include "watch/hook_diagnostics.h"

namespace velmor::reviewloop {
namespace {

TEST(LogHookDiagnostics, NewRecordsOfTheCheckoutOnce) {
  testing::TempDir dir;
  const base::Time now = base::Time::Unix(1'800'000'000);
  std::ostringstream out;
  Runner r;
  r.Root = dir.path();
  r.Debug = true;
  r.Output = &out;
  r.Now = [&] { return now.ToSys(); };
  auto record = [&](std::string session, std::string repo, base::Time at, std::string tool) {
    watch::hookDiagnostic d;
    d.At = at;
    d.Event = "PreToolUse";
    d.Tool = std::move(tool);
    d.Repository = std::move(repo);
    d.HasToolID = true;
    d.Status = "processed";
    watch::recordHookDiagnostic(dir.path(), session, d);
    return watch::hookDiagnosticPath(dir.path(), session, "PreToolUse");
  };
  // Two hours old, so past the shown age, with an escape byte and a line break that could
  // otherwise forge a log line.
  const std::string old = record("a", "/repo", now.Add(-std::chrono::hours(2)), "Edit\x1b[31m\nforged");
  const std::string fresh = record("b", "", now.Add(-std::chrono::seconds(1)), "Bash");
  const std::string elsewhere = record("c", "/other", now, "Bash");

  base::Time cursor = logHookDiagnostics(r, "/repo", base::Time());
  // The /other record is stamped later, at now, but a skipped record must not move the cursor.
  EXPECT_EQ(cursor, now.Add(-std::chrono::seconds(1)));
  const std::string log = out.str();
  // The escape byte and the line break are gone; the printable rest, [31m, stays.
  EXPECT_NE(log.find("hook event=PreToolUse tool=Edit[31mforged tool_id=true repository=/repo status=processed"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tool=Bash tool_id=true repository= status"), std::string::npos) << log;
  EXPECT_EQ(log.find("/other"), std::string::npos);
  // Shown and over an hour old: removed; the others stay.
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_TRUE(std::filesystem::exists(elsewhere));

  // Already shown: neither printed nor removed.
  out.str("");
  // With nothing newer than the cursor, the cursor itself comes back.
  EXPECT_EQ(logHookDiagnostics(r, "/repo", cursor), cursor);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

}  // namespace
}  // namespace velmor::reviewloop
