#include "selfupdate/installation.h"

namespace velmor::selfupdate {

base::Result<std::string> Updater::DownloadVerified(const base::Context&, std::string_view) const {
  return base::Fail("not yet");
}

}  // namespace velmor::selfupdate
