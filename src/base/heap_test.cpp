#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "support/child_body.h"

namespace velmor::base {
namespace {

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string flagsOfMappingAt(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = lo <= addr && addr < hi;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line;
  }
  return "";
}

// In a fresh process, as a command's first capture finds its heap (the
// test executable's heap holds what earlier tests freed, from which the
// library may cut blocks first): the heap is advised once, from the main
// thread only, and the blocks that follow come from advised memory, up to
// those a capture of a large worktree builds. Prints the flags of each
// probe that is not advised; 0 when all are.
int AdvisedHeapBody(const std::vector<std::string>&) {
  // Asked from another thread first, it leaves the main heap alone.
  std::thread([] { PreferHugePagesOnMainHeap(); }).join();
  PreferHugePagesOnMainHeap();
  PreferHugePagesOnMainHeap();  // once is enough
  int faults = 0;
  auto expectAdvised = [&](const char* what, const char* at) {
    const std::string flags = flagsOfMappingAt(at);
    if (flags.find(" hg") != std::string::npos) return;
    std::printf("%s: %s\n", what, flags.c_str());
    faults++;
  };
  // The first blocks come from below the first 2 MiB boundary of the
  // stretch; one large enough reaches past it. Left untouched, a block
  // costs nothing.
  std::unique_ptr<char[]> block(new char[3 * 1024 * 1024]);
  expectAdvised("past the first 2 MiB", block.get() + 2 * 1024 * 1024);
  constexpr std::size_t kLarge = 96 * 1024 * 1024;
  std::unique_ptr<char[]> large(new char[kLarge]);
  expectAdvised("96 MiB on", large.get() + kLarge - 1);
  std::fflush(stdout);
  return faults == 0 ? 0 : 1;
}
const bool kAdvisedHeapBody = testing::RegisterChildBody("advised-heap", &AdvisedHeapBody);

TEST(HugePageHeap, LaterBlocksOfTheMainThreadComeFromAdvisedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no main heap";
#endif
  const Context ctx = Context::Background();
  auto child = Child::Start(ctx, testing::ChildBodyOptions("advised-heap", {}));
  ASSERT_TRUE(child) << child.error().message();
  auto out = child->ReadAll(ctx, Stream::kStdout, 64 * 1024);
  ASSERT_TRUE(out) << out.error().message();
  auto exit = child->Wait(ctx);
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(exit->exit_code, 0) << *out;
}

}  // namespace
}  // namespace velmor::base
