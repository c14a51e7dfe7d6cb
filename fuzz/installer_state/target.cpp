// The installer's state.json and its lock directories' holder records.
// The input is the state file, then after a NUL the record found in a
// lock directory. A state read must write back and read again as the same
// raw values; a lock whose record is not three fields (pid, start, boot)
// is someone else's and must never be taken.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "common/scratch.h"
#include "installer/npm_lock.h"
#include "installer/npm_state.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [state, record] = fuzz::splitNUL(in);
  const std::string home = fuzz::freshDir();

  fuzz::writeFile(home + "/state.json", state);
  if (auto read = installer::readNPMSetupState(home)) {
    (void)read->consent();
    if (!installer::writeNPMSetupState(home, *read)) std::abort();
    auto again = installer::readNPMSetupState(home);
    if (!again || !(*again == *read)) std::abort();
  }

  const std::string path = home + "/settings.json";
  fuzz::writeFile(path + ".lock/holder", record);
  auto lock = installer::npmSetupLock(path);
  if (lock && base::Fields(record).size() != 3) std::abort();
  return 0;
}
