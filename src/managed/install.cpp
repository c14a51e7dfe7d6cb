#include "managed/install.h"

namespace velmor::managed {

base::Result<ManagedFileSet> managedBootstrapFiles(const base::Environment&, const std::string&, const Policy&,
                                                   std::string_view) {
  return base::Fail("managed bootstrap files: not yet available");
}

base::Status writeManagedFiles(const base::Environment&, const std::string&, const ManagedFileSet&,
                               const ManagedWriteHooks&) {
  return base::Fail("write managed files: not yet available");
}

base::Result<std::string> Install(const base::Context&, const base::Environment&, const InstallRequest&,
                                  const ManagedWriteHooks&) {
  return base::Fail("install: not yet available");
}

}  // namespace velmor::managed
