#include "installer/npm_state.h"

namespace velmor::installer {

const base::Error& ErrUnsupportedState() {
  static const base::Error err = base::Error::Sentinel("unsupported personal installer state");
  return err;
}

std::string npmSetupState::raw(std::string_view key) const {
  auto it = values_.find(std::string(key));
  return it == values_.end() ? std::string() : it->second;
}

base::Result<watch::agentHookState> npmSetupState::consent() const { return base::Fail("not yet"); }

std::string npmSetupState::text() const { return {}; }

base::Result<npmSetupState> readNPMSetupState(const std::string&) { return base::Fail("not yet"); }

base::Status writeNPMSetupState(const std::string&, const npmSetupState&) { return base::Fail("not yet"); }

}  // namespace velmor::installer
