// The children of the installation's crash suites (crash_test.cpp): an
// Apply or an InstallLauncher stopped at a durable step.
#include <string>
#include <vector>

#include "base/context.h"
#include "selfupdate/installation.h"
#include "support/failpoint_child.h"

namespace velmor::selfupdate {
namespace crash_test_child {

// args: home, downloads URL, manifest digest, version, "sbs" or "global",
// "adopt" or "".
base::Status ApplyBody(const std::vector<std::string>& args) {
  Updater u{.side_by_side = args.at(4) == "sbs", .manifest_sha256 = args.at(2), .home = args.at(0)};
  u.base_url = args.at(1);
  u.os = "linux";
  u.arch = "amd64";
  Status st;
  return u.Apply(base::Context::Background(), args.at(3), args.at(5) == "adopt", st);
}
const bool kApplyBody = velmor::testing::RegisterStepBody("selfupdate-apply", &ApplyBody);

// args: home, version. The probe answers yes: what is tested here is the
// publication.
base::Status InstallLauncherBody(const std::vector<std::string>& args) {
  Updater u{.home = args.at(0)};
  u.supports = [](const base::Context&, const Verified&) { return base::Ok(); };
  Status st;
  return u.InstallLauncher(base::Context::Background(), args.at(1), false, st);
}
const bool kInstallLauncherBody = velmor::testing::RegisterStepBody("selfupdate-launcher", &InstallLauncherBody);

}  // namespace crash_test_child
}  // namespace velmor::selfupdate
