#include "cmd/runtime_info.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/environment.h"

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
            R"("instruction_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("managed_protocol":2,"managed_upgrade":1,"protocol":1,"watch_supervisor":1})"
            "\n");

  auto again = newRuntimeInfoCommand(base::Environment());
  std::ostringstream none;
  again->SetOut(&none);
  again->SetErr(&err);
  EXPECT_FALSE(again->Execute({"extra"}));
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace velmor::cmd
