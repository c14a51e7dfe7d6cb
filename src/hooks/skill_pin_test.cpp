/*
 * Checks repositorySkillPin against real files in a temporary checkout: put() writes an agent's
 * install reference and pin() flattens the result into one string to compare. Files stay in place
 * from one step to the next within a test, so each expectation depends on the writes before it.
 */
#include "hooks/skill_pin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velmor::hooks {
namespace {

class SkillPinTest : public ::testing::Test {
 protected:
  std::string file(const std::string& agent) const {
    return dir_ / (agent + "/skills/velmor-review/references/install.md");
  }
  void put(const std::string& agent, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(file(agent)).parent_path());
    testing::WriteFile(file(agent), text, 0644);
  }
  // Includes the path, so a test also sees which of two agreeing files was reported.
  std::string pin() const {
    auto p = repositorySkillPin(dir_.path());
    return p ? p->version + " " + p->path : "none";
  }
  testing::TempDir dir_;
};

TEST_F(SkillPinTest, AgreementAndOrder) {
  EXPECT_EQ(pin(), "none");
  put(".claude", "intro\n## Select CLI release 2026.12.3.1\r\nmore\n");
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".claude"));
  put(".agents", "## Select CLI release 2026.12.3.1\n");
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".agents"));
  put(".agents", "## Select CLI release 2026.12.3.2\n");
  EXPECT_EQ(pin(), "none");
}

TEST_F(SkillPinTest, LinesThatDoNotPin) {
  put(".claude", "## Select CLI release 2026.12.3.1\n");
  // The valid .claude file stays in place, so "none" shows that a readable file without exactly
  // one release line voids the pin instead of being skipped.
  for (const char* text : {"## Select CLI release 2026.12.3.1\n## Select CLI release 2026.12.3.1\n",
                           "## Select CLI release 2026.02.3.1\n", "## Select CLI release 2026.12.3.1 \n",
                           " ## Select CLI release 2026.12.3.1\n", "nothing here\n"}) {
    put(".agents", text);
    EXPECT_EQ(pin(), "none") << text;
  }
}

TEST_F(SkillPinTest, SizeLinksAndOddFiles) {
  std::string line = "## Select CLI release 2026.12.3.1\n";
  // Exactly 64 KiB, 65536 bytes, is still read; one byte more is not.
  put(".agents", line + std::string((64 << 10) - line.size(), 'x'));
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".agents"));
  put(".agents", line + std::string((64 << 10) - line.size() + 1, 'x'));
  EXPECT_EQ(pin(), "none");
  put(".claude", line);
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".claude"));  // the oversized file is skipped

  std::filesystem::remove(file(".agents"));
  ASSERT_EQ(::symlink(file(".claude").c_str(), file(".agents").c_str()), 0);
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".claude"));
  std::filesystem::remove(file(".agents"));
  // Nothing writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(file(".agents").c_str(), 0644), 0);
  EXPECT_EQ(pin(), "2026.12.3.1 " + file(".claude"));
}

}  // namespace
}  // namespace velmor::hooks
