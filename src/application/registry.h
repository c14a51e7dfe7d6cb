// The registry interfaces of the publishing commands: a client per (API
// URL, profile) made by the factory that the publishing wiring installs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "oci/registry.h"

namespace velmor::application {

class OCIRegistry {
 public:
  virtual ~OCIRegistry() = default;
  virtual base::Result<std::string> GetNamespaceSignatureReferrer(const base::Context& ctx,
                                                                  const oci::Reference& ref,
                                                                  const std::string& digest) = 0;
  virtual base::Result<std::string> GetNamespaceTrustReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                              const std::string& digest) = 0;
  virtual base::Result<std::string> GetOfficialSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                                 const std::string& digest) = 0;
  virtual base::Result<oci::PulledSources> PullSources(const base::Context& ctx, const oci::Reference& ref) = 0;
  virtual base::Result<std::string> PushSources(const base::Context& ctx, const oci::Reference& ref,
                                                const std::string& manifest,
                                                const std::vector<oci::SourceBlob>& blobs) = 0;
  virtual base::Result<std::string> Resolve(const base::Context& ctx, const oci::Reference& ref) = 0;
  virtual void SetPlainHTTP(bool on) = 0;
};

class RegistryFactory {
 public:
  virtual ~RegistryFactory() = default;
  // A client for the API URL and profile.
  virtual base::Result<std::shared_ptr<OCIRegistry>> New(const std::string& apiURL, const std::string& profile) = 0;
};

// The OCIRegistry of a configured registry client.
std::shared_ptr<OCIRegistry> NewOCIRegistry(std::shared_ptr<oci::HTTPRegistry> client);

}  // namespace velmor::application
