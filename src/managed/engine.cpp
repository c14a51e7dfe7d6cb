#include "managed/engine.h"

namespace velmor::managed {

const base::Error& ErrCheckoutChangedAfterReview() {
  static const base::Error e = base::Error::Sentinel("checkout changed after review; submit this task again");
  return e;
}

const base::Error& ErrReviewNotReady() {
  static const base::Error e = base::Error::Sentinel("review results are not ready");
  return e;
}

base::Error NetworkError(std::string_view operation, const base::Error&) {
  return base::Error::New(std::string(operation) + " failed; check service connectivity and retry the same task");
}

base::Status ValidateResponse(const Response&) { return base::Fail("not built yet"); }

base::Status Engine::Submit(const base::Context&, std::string_view, Task&) const { return base::Fail("not built yet"); }
base::Status Engine::Status(const base::Context&, std::string_view, Task&) const { return base::Fail("not built yet"); }
base::Status Engine::Respond(const base::Context&, std::string_view, Task&, const std::vector<Response>&) const {
  return base::Fail("not built yet");
}
base::Status Engine::Finish(const base::Context&, std::string_view, Task&) const { return base::Fail("not built yet"); }
base::Status Engine::Retry(const base::Context&, std::string_view, Task&) const { return base::Fail("not built yet"); }

CaptureFunc WorkspaceCapture(base::Environment) { return {}; }
UploadFunc SnapshotUpload(std::shared_ptr<ferrowick::Service>, base::Environment) { return {}; }

Engine NewEngine(Store store, std::shared_ptr<ferrowick::Service> service, base::Environment env) {
  return Engine{.store = std::move(store),
                .service = service,
                .capture = WorkspaceCapture(env),
                .upload = SnapshotUpload(service, env),
                .env = env};
}

}  // namespace velmor::managed
