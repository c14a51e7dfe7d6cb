// The service as the session watcher reaches it: the workspace review
// operations every service offers (ferrowick::Service), and the optional
// abilities a watcher is handed beside them: the repository preparation,
// lifecycle reports and Quick-review triage.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/service.h"
#include "ferrowick/triage.h"

namespace velmor::sessionwatch {

class PreparationClient {
 public:
  virtual ~PreparationClient() = default;
  virtual base::Status PrepareWorkspace(const base::Context& ctx, std::string_view token,
                                        std::string_view repositoryID, std::string_view snapshotID,
                                        std::string_view baseSnapshotID, std::string_view reviewID) = 0;
};

class LifecycleClient {
 public:
  virtual ~LifecycleClient() = default;
  virtual base::Status ReportWorkspaceLifecycle(const base::Context& ctx, std::string_view token,
                                                const base::JSON& event) = 0;
};

class TriageClient {
 public:
  virtual ~TriageClient() = default;
  virtual base::Result<std::vector<ferrowick::WorkspaceReviewArea>> TriageWorkspace(const base::Context& ctx,
                                                                                    std::string_view token,
                                                                                    std::string_view reviewID,
                                                                                    std::string_view diff) = 0;
};

// What a watcher is handed of its service: the operations every service
// offers, and each optional ability, null where the service lacks it.
struct WatcherClients {
  std::shared_ptr<ferrowick::Service> service;
  std::shared_ptr<PreparationClient> preparation;
  std::shared_ptr<LifecycleClient> lifecycle;
  std::shared_ptr<TriageClient> triage;
};

// The clients of one service object: every ability its type has.
template <class S>
WatcherClients ClientsOf(std::shared_ptr<S> s) {
  WatcherClients c;
  if constexpr (std::is_base_of_v<PreparationClient, S>) c.preparation = s;
  if constexpr (std::is_base_of_v<LifecycleClient, S>) c.lifecycle = s;
  if constexpr (std::is_base_of_v<TriageClient, S>) c.triage = s;
  c.service = std::move(s);
  return c;
}

// The hosted service's client with every capability.
class WatcherService : public ferrowick::ClientService,
                             public PreparationClient,
                             public LifecycleClient,
                             public TriageClient {
 public:
  explicit WatcherService(ferrowick::Client c) : ferrowick::ClientService(c), client_(std::move(c)) {}

  base::Status PrepareWorkspace(const base::Context& ctx, std::string_view token, std::string_view repositoryID,
                                std::string_view snapshotID, std::string_view baseSnapshotID,
                                std::string_view reviewID) override;
  base::Status ReportWorkspaceLifecycle(const base::Context& ctx, std::string_view token,
                                        const base::JSON& event) override;
  base::Result<std::vector<ferrowick::WorkspaceReviewArea>> TriageWorkspace(const base::Context& ctx,
                                                                            std::string_view token,
                                                                            std::string_view reviewID,
                                                                            std::string_view diff) override;

 private:
  ferrowick::Client client_;
};

// One whole tree: the repository id and snapshot id the service answers.
base::Result<std::pair<std::string, std::string>> uploadTree(ferrowick::Service& svc, const base::Context& ctx,
                                                             std::string_view token, std::string_view repository,
                                                             const std::vector<sourcesnapshot::Entry>& entries,
                                                             const sourcesnapshot::Manifest& contents);

}  // namespace velmor::sessionwatch
