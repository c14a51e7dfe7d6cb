/*
 * Runs the hidden command on string streams and checks its exact output, then its refusal of an
 * extra argument.
 */
#include "cmd/runtime_info.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/crypto.h"
#include "base/environment.h"
#include "managed/instructions.h"

namespace velmor::cmd {
namespace {

TEST(RuntimeInfoCommandTest, PrintsTheDocumentAndTakesNoArguments) {
  auto cmd = newRuntimeInfoCommand(base::Environment());
  std::ostringstream out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  ASSERT_TRUE(cmd->Execute({}));
  EXPECT_EQ(out.str(),
            R"({"capabilities":{"cliUpgrade":true,"hookNotices":true,"watchAdd":true,"watchAgentHook":true},)"
            R"("instruction_sha256":")" + base::Sha256Hex(managed::ManagedReviewInstructions()) + R"(",)"
            R"("managed_protocol":2,"managed_upgrade":1,"protocol":1,"watch_supervisor":1})"
            "\n");

  // An empty text has a digest too, so the comparison above would pass even without instructions.
  EXPECT_NE(managed::ManagedReviewInstructions(), "");

  auto again = newRuntimeInfoCommand(base::Environment());
  std::ostringstream none;
  again->SetOut(&none);
  again->SetErr(&err);
  // The refusal comes before the run function, so nothing may have reached the output stream.
  EXPECT_FALSE(again->Execute({"extra"}));
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace velmor::cmd
