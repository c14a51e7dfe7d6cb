// Where the calling thread's heap takes its memory from while a command
// builds many small structures at once. On the machines this program runs
// on a 4 KiB page fault is dear (10-20 us where the hypervisor keeps the
// page tables), and a capture of a few thousand files touches thousands of
// fresh pages for its listings and maps on the main thread alone. Advice
// only: where the kernel has no huge pages to give, the heap works as
// before.
#pragma once

namespace velmor::base {

// Grows the main heap by a stretch advised for transparent huge pages, so
// that one fault brings in 2 MiB, and keeps what is freed there for reuse.
// Only the main heap: the other threads' heaps hold file buffers whose
// pages a huge page would round up. The first call on the main thread
// does it; later calls, and calls on other threads, do nothing.
void PreferHugePagesOnMainHeap();

}  // namespace velmor::base
