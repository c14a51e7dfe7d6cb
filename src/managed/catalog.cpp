#include "managed/catalog.h"

#include "managed/managed_build_values.h"
#include "selfupdate/installation.h"

namespace velmor::managed {

const Release* Catalog::Find(std::string_view version) const {
  for (const Release& r : releases)
    if (r.version == version) return &r;
  return nullptr;
}

CatalogSource DefaultCatalogSource() {
  return {std::string(selfupdate::DefaultDownloadsURL()), build::kReleaseCatalogKey};
}

base::Result<Catalog> VerifyCatalog(std::string_view, std::string_view, const base::Time&) {
  return base::Fail("not yet");
}
base::Result<Catalog> FetchCatalog(const base::Context&, const http::Client&, const CatalogSource&) {
  return base::Fail("not yet");
}
bool VersionLess(std::string_view, std::string_view) { return false; }

}  // namespace velmor::managed
