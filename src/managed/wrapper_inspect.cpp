#include "managed/wrapper_inspect.h"

namespace velmor::managed {

base::Status InspectBootstrap(const std::string& path, std::string_view scope, std::string_view, BootstrapUpdate& out) {
  out.path = path;
  out.scope = std::string(scope);
  return base::Fail("not implemented");
}

bool RecognizedBootstrap(std::string_view, const Policy&) { return false; }

std::string BootstrapUpgradeOffer(std::string_view) { return {}; }

base::Status DeferBootstrap(const Store&, std::string_view, std::string_view, base::Time) {
  return base::Fail("not implemented");
}

bool BootstrapDeferred(const Store&, std::string_view, std::string_view, base::Time) { return false; }

base::Result<bool> SkillsLockHasBootstrap(const std::string&) { return false; }

base::Status InspectManagedBootstrap(const std::string& path, std::string_view scope, std::string_view cli_version,
                                     const std::string&, const base::Environment&, BootstrapUpdate& out) {
  return InspectBootstrap(path, scope, cli_version, out);
}

}  // namespace velmor::managed
