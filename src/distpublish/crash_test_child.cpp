// The children of the publication's crash suites (crash_test.cpp): a
// publication or recovery stopped at a durable step, and a publication
// killed after a delay.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "distpublish/fixture_test.h"
#include "distpublish/publish.h"
#include "support/failpoint_child.h"

namespace velmor::distpublish {
namespace crash_test_child {

using fixture_test::Layout;

base::Status PublishBody(const std::vector<std::string>& args) {
  Layout l(args.at(0));
  return PublishDist(base::Context::Background(), l.State(), l.Project(), l.built);
}
const bool kPublishBody = velmor::testing::RegisterStepBody("dist-publish", &PublishBody);

base::Status RecoverBody(const std::vector<std::string>& args) {
  Layout l(args.at(0));
  return RecoverDistPublication(l.State(), l.Project());
}
const bool kRecoverBody = velmor::testing::RegisterStepBody("dist-recover", &RecoverBody);

// Publishes args[1] into the layout at args[0] and kills itself args[2]
// microseconds after the publication began, wherever it then is.
base::Status PublishKilledBody(const std::vector<std::string>& args) {
  Layout l(args.at(0));
  const auto delay = std::chrono::microseconds(std::stol(args.at(2)));
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    ::kill(::getpid(), SIGKILL);
  }).detach();
  return PublishDist(base::Context::Background(), l.State(), l.Project(), args.at(1));
}
const bool kPublishKilledBody = velmor::testing::RegisterStepBody("dist-publish-killed", &PublishKilledBody);

}  // namespace crash_test_child
}  // namespace velmor::distpublish
