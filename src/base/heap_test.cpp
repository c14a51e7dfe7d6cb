#include "base/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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

TEST(HugePageHeap, LaterBlocksOfTheMainThreadComeFromAdvisedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no main heap";
#endif
  // Asked from another thread first, it leaves the main heap alone.
  std::thread([] { PreferHugePagesOnMainHeap(); }).join();
  PreferHugePagesOnMainHeap();
  PreferHugePagesOnMainHeap();  // once is enough
  // The first blocks come from below the first 2 MiB boundary of the
  // stretch; one large enough reaches past it.
  auto block = std::make_unique<char[]>(3 * 1024 * 1024);
  EXPECT_NE(flagsOfMappingAt(block.get() + 2 * 1024 * 1024).find(" hg"), std::string::npos)
      << flagsOfMappingAt(block.get());
  // The stretch holds what a capture of a large worktree builds: a block
  // reaching far into it is still cut from advised memory (left untouched,
  // it costs nothing).
  constexpr std::size_t kLarge = 96 * 1024 * 1024;
  std::unique_ptr<char[]> large(new char[kLarge]);
  EXPECT_NE(flagsOfMappingAt(large.get() + kLarge - 1).find(" hg"), std::string::npos)
      << flagsOfMappingAt(large.get() + kLarge - 1);
}

}  // namespace
}  // namespace velmor::base
