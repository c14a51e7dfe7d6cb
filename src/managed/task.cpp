/*
 * Creates and checks the handles that identify tasks, and builds the starting record for a new
 * one.
 */
#include "managed/task.h"

#include "base/crypto.h"

namespace velmor::managed {

const base::Error& ErrInvalidHandle() {
  // Built on the first call and kept until exit, so the returned reference stays valid for
  // callers.
  static const base::Error e = base::Error::Sentinel("invalid task handle");
  return e;
}

bool ValidHandle(std::string_view handle) {
  if (handle.size() != 48) return false;
  for (char c : handle) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> NewHandle() {
  VELMOR_ASSIGN(std::string bytes, base::RandomBytes(24));
  return base::HexEncode(bytes);
}

Task NewTask() {
  Task t;
  t.schema = kTaskSchema;
  t.capabilities.durable_storage = true;
  t.stage = "preparing";
  return t;
}

}  // namespace velmor::managed
