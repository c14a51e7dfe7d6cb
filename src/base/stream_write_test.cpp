#include "base/stream_write.h"

#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>

namespace velmor::base {
namespace {

// A target that refuses every byte, as a closed pipe does.
class RefusingBuf : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(StreamWrite, WritesAndReportsRefusedOutput) {
  std::ostringstream good;
  ASSERT_TRUE(WriteAll(good, "one\n"));
  ASSERT_TRUE(FlushOutput(good << "two\n"));
  EXPECT_EQ(good.str(), "one\ntwo\n");

  RefusingBuf buf;
  std::ostream bad(&buf);
  auto st = WriteAll(bad, "lost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write: input/output error");
  // Cleared, so that a later message is still tried.
  EXPECT_TRUE(bad.good());

  auto flushed = FlushOutput(bad << "lost");
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "write output: output failed");
}

}  // namespace
}  // namespace velmor::base
