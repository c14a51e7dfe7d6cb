// The publishing dependencies of the ziruvovod commands: the project pack
// and pre-flight, the reference parser with the service's defaults, and
// the local artifact repository seen twice, once as the resolver that
// imports and finds packages and once as the store the upkeep commands
// list, check and prune. The wiring of the command layer fills them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "namespacesig/namespacesig.h"
#include "oci/reference.h"
#include "pack/artifact.h"
#include "pack/check.h"
#include "pack/create.h"
#include "repository/gc.h"
#include "repository/record.h"
#include "repository/repository.h"
#include "repository/verify.h"

namespace velmor::application {

class Projects {
 public:
  virtual ~Projects() = default;
  // A close failure after a good check comes back beside the pre-flight.
  virtual pack::CheckResult Check(const base::Context& ctx, pack::Options options) = 0;
  virtual base::Result<pack::Artifact> Pack(const base::Context& ctx, pack::Options options) = 0;
};

class References {
 public:
  virtual ~References() = default;
  virtual base::Result<oci::Reference> Parse(std::string_view text) const = 0;
};

// What a local lookup found.
struct Resolution {
  std::string CanonicalReference;
  std::string Digest;
  std::string Path;
  bool Local = false;
  repository::Record Record;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Which repository this is, so that two dependencies can be told to
  // share one.
  virtual std::string BindingIdentity() const = 0;
  virtual base::Result<std::string> CanonicalReferenceFor(std::string_view digest,
                                                          std::string_view reference) const = 0;
  virtual base::Result<repository::Record> CommitEquivalentManifest(const base::Context& ctx, std::string_view source,
                                                                    std::string_view target,
                                                                    std::string_view manifest) const = 0;
  virtual base::Result<std::vector<repository::Entry>> Entries(int limit) const = 0;
  virtual base::Result<bool> HasExact(std::string_view text) const = 0;
  virtual base::Result<repository::Record> ImportPacked(const base::Context& ctx, const pack::Artifact& artifact,
                                                        std::string_view reference) const = 0;
  virtual base::Result<repository::Record> ImportSources(const base::Context& ctx,
                                                         const repository::SourceImport& in) const = 0;
  virtual base::Result<std::vector<pack::File>> Inventory(const base::Context& ctx,
                                                          const repository::Record& rec) const = 0;
  virtual base::Result<Resolution> Lookup(const base::Context& ctx, std::string_view reference) const = 0;
  virtual base::Result<Resolution> Resolve(const base::Context& ctx, std::string_view reference) const = 0;
  virtual base::Result<repository::PayloadLease> PayloadSources(const base::Context& ctx,
                                                                const repository::Record& rec) const = 0;
  virtual base::Result<repository::Record> ResolveRecord(std::string_view reference) const = 0;
  virtual base::Status UpdateRef(const base::Context& ctx, std::string_view reference, std::string_view previous,
                                 std::string_view next) const = 0;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual std::pair<repository::GCReport, base::Status> ApplyGC(const base::Context& ctx,
                                                                const repository::GCPlan& plan,
                                                                bool dryRun) const = 0;
  virtual std::string BindingIdentity() const = 0;
  virtual base::Result<repository::CheckReport> CheckAll(const base::Context& ctx) const = 0;
  virtual base::Status DeleteRef(const base::Context& ctx, std::string_view reference,
                                 std::string_view expected) const = 0;
  virtual bool HasVerifiedNamespaceSignature(std::string_view digest, std::string_view registry,
                                             std::string_view repo, const namespacesig::Root& trusted) const = 0;
  virtual bool HasVerifiedOfficialSignature(std::string_view digest) const = 0;
  virtual base::Result<repository::MaterializationLease> LeaseMaterialized(const base::Context& ctx,
                                                                           const repository::Record& rec) const = 0;
  virtual base::Result<repository::MigrationStatus> MigrationStatus(std::string_view name) const = 0;
  virtual base::Result<repository::GCPlan> PlanGC() const = 0;
  // Every local reference with its record, sorted by canonical reference;
  // nullopt while the repository has no reference store at all.
  virtual base::Result<std::optional<std::vector<repository::Entry>>> ReferenceEntries() const = 0;
  virtual std::pair<repository::RepairReport, base::Status> RepairAll(
      const base::Context& ctx, const repository::RepairSources& sources) const = 0;
  virtual base::Result<repository::Record> Resolve(std::string_view value) const = 0;
  virtual base::Status SaveNamespaceSignature(std::string_view digest, std::string_view envelope,
                                              std::string_view bundle, const namespacesig::Root& root) const = 0;
  virtual base::Status SaveOfficialSignature(std::string_view digest, std::string_view envelope) const = 0;
};

}  // namespace velmor::application
