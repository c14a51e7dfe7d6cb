#include "managed/wrapper.h"

namespace velmor::managed {

base::Status ValidatePolicy(const Policy&) { return base::Ok(); }
base::Status ReadBootstrap(const std::string& path, std::string_view scope, Bootstrap& out) {
  out.path = path;
  out.scope = std::string(scope);
  return base::Fail("not yet");
}
base::Status ResolveBootstrap(const std::string&, const std::string&, std::string_view, Bootstrap&) {
  return base::Fail("not yet");
}
base::Result<bool> BootstrapSupports(std::string_view, std::string_view) { return false; }
base::Result<std::string> BootstrapTextForScope(const Policy&, std::string_view) { return std::string(); }
base::Result<std::string> bootstrapText(const Policy&, std::string_view, std::string_view, std::string_view) {
  return std::string();
}
std::string_view CurrentBootstrapTemplate() { return ""; }

}  // namespace velmor::managed
