#include "managed/access.h"

namespace velmor::managed {

base::Error WrapTaskFailure(base::Error err, std::string handle, std::string base) {
  std::string text = err.message();
  return base::Error::WithPayload(std::move(text), TaskFailure{std::move(handle), std::move(base)}, std::move(err));
}

std::string RetryDisplay(const std::vector<std::string>&, const base::Environment&) { return ""; }

bool WriteStateAccess(std::ostream&, const base::Error&, const std::string&, const RetryCommand&, const std::string&,
                      const base::Environment&) {
  return false;
}

base::Error DispatchStateError(std::ostream&, base::Error err, const std::string&, const std::vector<std::string>&,
                               std::string_view, const base::Environment&) {
  return err;
}

bool AddNetworkHelp(TaskResult&, const base::Error&, const Task&, const NetworkCommand&) { return false; }

base::Status OutputNetworkError(const OutputCall&, const base::Error& err, const Task&, std::chrono::nanoseconds) {
  return base::Fail(err);
}

}  // namespace velmor::managed
