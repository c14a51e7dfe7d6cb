#include "managed/adoption.h"

namespace velmor::managed {

std::string AdoptionAttemptID(const ConsentEvidence&) { return {}; }

std::string InstallationIdentityDir(std::string_view, std::string_view, std::string_view) { return {}; }

base::Status BindAdoption(const Store&, Task&, const ConsentEvidence&) { return base::Ok(); }

base::Status QueueAdoption(const Store&, const base::Environment&, const ConsentEvidence&, const Task&) {
  return base::Ok();
}

std::vector<std::string> PendingAdoption(const Store&, const ConsentEvidence&, const Task&) { return {}; }

void FlushAdoption(const base::Context&, const Store&, const std::vector<std::string>&, std::string_view,
                   ferrowick::ActivationReporter&) {}

void ReportAdoption(const base::Context&, const base::Environment&, const Store&, const ConsentEvidence&,
                    const Task&) {}

}  // namespace velmor::managed
