/*
 * Holds a setup function in an atomic pointer; the release store pairs with the acquire load, and
 * the once flag makes concurrent callers wait for it.
 */
#include "base/crypto_setup.h"

#include <atomic>
#include <mutex>

namespace velmor::base {

namespace crypto_setup {

std::atomic<void (*)()> deferred{nullptr};
std::once_flag once;

}  // namespace crypto_setup

void DeferCryptoSetup(void (*setup)()) { crypto_setup::deferred.store(setup, std::memory_order_release); }

void CryptoReady() {
  void (*setup)() = crypto_setup::deferred.load(std::memory_order_acquire);
  if (setup != nullptr) std::call_once(crypto_setup::once, setup);
}

}  // namespace velmor::base
