#include "installer/prompt.h"

namespace velmor::installer {

const base::Error& ErrSetupCanceled() {
  static const base::Error err = base::Error::Sentinel("setup canceled");
  return err;
}

base::Result<std::optional<uint8_t>> promptReader::readByte(const base::Context&) { return base::Fail("not yet"); }

bool promptReader::waitBuffered(const base::Context&, int) { return false; }

base::Status promptReader::fill(const base::Context&) { return base::Fail("not yet"); }

base::Result<std::string> choose(const base::Context&, promptReader&, int, std::string_view,
                                 std::vector<promptOption>, std::size_t, const promptActivate&) {
  return base::Fail("not yet");
}

base::Result<std::vector<std::string>> pickNPMSetupAgents(const base::Context&, const std::vector<std::string>&,
                                                          promptReader&, int) {
  return base::Fail("not yet");
}

base::Result<std::string> npmAskPermission(const base::Context&, promptReader&, int, std::string_view,
                                           std::string_view, std::string_view) {
  return base::Fail("not yet");
}

}  // namespace velmor::installer
