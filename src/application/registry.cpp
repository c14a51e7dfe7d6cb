/*
 * Adapts a configured oci::HTTPRegistry to the OCIRegistry interface, so that callers depend on
 * the interface alone. Calls are passed on unchanged, and a result or error comes back just as the
 * client gave it, with no retry, check or cache added on the way. The adapter shares ownership of
 * the client, so settings made on that client through another pointer also apply to calls made
 * here.
 */
#include "application/registry.h"

namespace velmor::application {

namespace {

class httpOCIRegistry final : public OCIRegistry {
 public:
  explicit httpOCIRegistry(std::shared_ptr<oci::HTTPRegistry> c) : c_(std::move(c)) {}

  base::Result<std::string> GetNamespaceSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                          const std::string& digest) override {
    return c_->GetNamespaceSignatureReferrer(ctx, ref, digest);
  }
  base::Result<std::string> GetNamespaceTrustReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                      const std::string& digest) override {
    return c_->GetNamespaceTrustReferrer(ctx, ref, digest);
  }
  base::Result<std::string> GetOfficialSignatureReferrer(const base::Context& ctx, const oci::Reference& ref,
                                                         const std::string& digest) override {
    return c_->GetOfficialSignatureReferrer(ctx, ref, digest);
  }
  base::Result<oci::PulledSources> PullSources(const base::Context& ctx, const oci::Reference& ref) override {
    return c_->PullSources(ctx, ref);
  }
  base::Result<std::string> PushSources(const base::Context& ctx, const oci::Reference& ref,
                                        const std::string& manifest,
                                        const std::vector<oci::SourceBlob>& blobs) override {
    return c_->PushSources(ctx, ref, manifest, blobs);
  }
  base::Result<std::string> Resolve(const base::Context& ctx, const oci::Reference& ref) override {
    return c_->Resolve(ctx, ref);
  }
  // Changes the shared client itself, so the switch also reaches other holders of that client.
  void SetPlainHTTP(bool on) override { c_->SetPlainHTTP(on); }

 private:
  std::shared_ptr<oci::HTTPRegistry> c_;
};

}  // namespace

// The client must not be null, as the adapter dereferences it without a test.
std::shared_ptr<OCIRegistry> NewOCIRegistry(std::shared_ptr<oci::HTTPRegistry> client) {
  return std::make_shared<httpOCIRegistry>(std::move(client));
}

}  // namespace velmor::application
