// The floating-point rounding mode, read and set for the C++ runtime linked
// into the program: its number parsing saves, sets and restores the mode,
// and these two functions were all the program took from the maths
// library, which cost every start a library load (about a millisecond on
// a hook that runs per tool call). On x86-64 the mode lives in two
// places, the x87 control word (bits 10-11, the values of the FE_*
// constants) and the SSE control register MXCSR (bits 13-14): set in both,
// read from the first, as the C library's own functions do.

namespace {

constexpr unsigned kRoundingBits = 0xc00;

unsigned short x87ControlWord() {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

}  // namespace

extern "C" int fegetround() { return x87ControlWord() & kRoundingBits; }

extern "C" int fesetround(int mode) {
  const unsigned bits = static_cast<unsigned>(mode);
  if ((bits & ~kRoundingBits) != 0) return 1;
  unsigned short cw = static_cast<unsigned short>((x87ControlWord() & ~kRoundingBits) | bits);
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~(kRoundingBits << 3)) | (bits << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}
