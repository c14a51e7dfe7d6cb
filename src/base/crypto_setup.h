// When libcrypto probes the processor. It reads the processor's features
// (CPUID) to choose its fastest code, and linked statically the probe runs
// from the executable's start-up code in every process. Under
// virtualisation each CPUID traps to the hypervisor, which makes the probe
// a visible share of a command like `version` that never hashes. The
// program's entry defers it to here (src/main.cpp); it then runs once,
// before the first digest or signature: in the kit's crypto functions and
// in the root command's pre-run, after which any command may call
// libcrypto directly. An executable that does not defer it keeps the probe
// at start, where libcrypto puts it.
#pragma once

namespace velmor::base {

// Holds setup back until CryptoReady; called once, before any thread.
void DeferCryptoSetup(void (*setup)());

// Runs the deferred setup once; does nothing when none was deferred.
void CryptoReady();

}  // namespace velmor::base
