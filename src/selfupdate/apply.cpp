#include "selfupdate/installation.h"

namespace velmor::selfupdate {

base::Status Updater::Apply(const base::Context&, std::string_view, bool, Status&) const { return base::Fail("not yet"); }
base::Status Updater::InstallLauncher(const base::Context&, std::string_view, bool, Status&) const {
  return base::Fail("not yet");
}
base::Result<std::string> Updater::NewestInstalled(std::string_view v) const { return std::string(v); }

}  // namespace velmor::selfupdate
