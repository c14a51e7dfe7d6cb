/*
 * Fetches the release catalog with a fresh network client for each call, limited to 15 seconds.
 */
#include "cmd/update/release_catalog.h"

#include <chrono>

#include "http/http.h"

namespace velmor::cmd {

base::Result<managed::Catalog> fetchReleaseCatalog(const base::Context& ctx) {
  http::Client client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)});
  return managed::FetchCatalog(ctx, client);
}

}  // namespace velmor::cmd
