/*
 * Pins down the two halves of a doctor report's way to disk: the exact bytes the encoder yields,
 * with its size limit, and the conditions under which a save may create a file. The save tests
 * work in a temporary directory and look at the file system afterwards, not just at the returned
 * status.
 */
#include "cmd/support/doctor_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace velmor::cmd {
namespace doctor_command_test {

TEST(DoctorReportEncodingTest, IndentedSortedHtmlSafeWithALineEndAndAtMostFourMiB) {
  base::JSON report = base::JSON::object();
  report["b"] = base::JSON::object({{"z", 1}, {"a", "<x>&"}});
  report["a"] = base::JSON::array();
  auto body = encodeDoctorReport(report);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\n  \"a\": [],\n  \"b\": {\n    \"a\": \"\\u003cx\\u003e\\u0026\",\n    \"z\": 1\n  }\n}\n");

  // The document with its line end may take exactly 4 MiB.
  const std::size_t overhead = encodeDoctorReport(base::JSON::object({{"t", ""}}))->size();
  // Each x adds one byte, so the overhead of the empty document (14 bytes in the indented form)
  // leaves room for 4194290 of them; one more must fail.
  base::JSON fits = base::JSON::object({{"t", std::string(4194304 - overhead, 'x')}});
  EXPECT_EQ(encodeDoctorReport(fits)->size(), 4194304u);
  base::JSON over = base::JSON::object({{"t", std::string(4194304 - overhead + 1, 'x')}});
  ASSERT_FALSE(encodeDoctorReport(over));
  EXPECT_EQ(encodeDoctorReport(over).error().message(), "diagnostic report exceeds 4 MiB");
}

TEST(DoctorReportEncodingTest, SavedOnlyAsANewOwnerOnlyFile) {
  testing::TempDir dir;
  ASSERT_TRUE(saveDoctorReport(dir / "r.json", "{}\n"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(saveDoctorReport(dir / "r.json", "other"));
  EXPECT_EQ(testing::ReadFile(dir / "r.json"), "{}\n");
  // The link dangles, so a save that followed it would create the target; both the refusal and the
  // target's absence are checked.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(saveDoctorReport(dir / "link", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace doctor_command_test
}  // namespace velmor::cmd
