#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace velmor::base {

namespace {

// Keeps an allocation from the compiler, which drops one never used.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
constexpr std::uintptr_t kPage = 4096;
// Virtual space only: a huge page of it costs memory once it is touched.
// A capture of 20,000 files builds some 40 MiB there, and past the stretch
// every 4 KiB is a fault again: room for a few times that.
constexpr std::size_t kStretch = 128 * 1024 * 1024;
// The C library's own first threshold past which a block gets a mapping
// of its own.
constexpr int kDefaultMmapThreshold = 128 * 1024;

void growAdvised() {
  // The stretch must come from the main heap, not from a mapping of its
  // own: for these two blocks the threshold is raised.
  if (::mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * kStretch)) != 1) return;
  void* stretch = std::malloc(kStretch);
  keep(stretch);
  // A block above it keeps the stretch, freed, from joining the free top,
  // which the library would hand back to the system: it stays one free
  // block that later blocks are cut from, front to back. That block is
  // larger than all the free memory the heap has, so it comes from the
  // top; only its first page and the stretch's are ever touched.
  void* above = std::malloc(::mallinfo2().fordblks + 64);
  keep(above);
  const auto at = reinterpret_cast<std::uintptr_t>(stretch);
  const bool held = above != nullptr && reinterpret_cast<std::uintptr_t>(above) > at;
  std::free(stretch);
  (void)::mallopt(M_MMAP_THRESHOLD, kDefaultMmapThreshold);
  if (at == 0 || !held) return;
  const std::uintptr_t from = (at + kPage + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (at + kStretch) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void PreferHugePagesOnMainHeap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator has no main heap to advise.
  return;
#endif
  // Another thread allocates from a heap of its own, not from this one.
  if (::gettid() != ::getpid()) return;
  static std::once_flag once;
  std::call_once(once, growAdvised);
}

}  // namespace velmor::base
