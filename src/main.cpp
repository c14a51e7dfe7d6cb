#include "base/crypto_setup.h"
#include "cmd/entry.h"

// libcrypto's processor probe, which its start-up code calls: the link
// renames that call to the empty function below (-Wl,--wrap, see
// src/CMakeLists.txt), and the real probe runs when the first command
// that hashes or signs needs it (base/crypto_setup.h).
extern "C" void __real_OPENSSL_cpuid_setup();
extern "C" void __wrap_OPENSSL_cpuid_setup() {}

int main(int argc, char** argv) {
  velmor::base::DeferCryptoSetup(__real_OPENSSL_cpuid_setup);
  return velmor::cmd::Main(argc, argv);
}
