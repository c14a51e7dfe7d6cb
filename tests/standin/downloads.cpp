#include "standin/downloads.h"

namespace velmor::standin {

PublishedRelease PublishRelease(StandIn&, std::string version, std::string_view, const ReleaseFaults&, std::string,
                                std::string) {
  return {.version = version};
}
PublishedRelease PublishReleaseArchive(StandIn&, std::string version, std::string, const ReleaseFaults&, std::string,
                                       std::string) {
  return {.version = version};
}
void SetCatalogFault(StandIn&, CatalogFault) {}
std::string CatalogDocument(StandIn&) { return {}; }
std::string CatalogKey(StandIn&) { return {}; }
std::string CatalogPrivateKeyPEM(StandIn&) { return {}; }
std::string DownloadsURL(const StandIn& s) { return s.Origin() + "/cli"; }
std::string ReleaseArchive(std::string_view, const ReleaseFaults&) { return {}; }
void RegisterDownloadRoutes(StandIn&) {}

}  // namespace velmor::standin
