// The publishing dependencies over the real things: the reference parser
// with the service's registry and namespace, the local artifact repository
// as resolver and as store, and the projects with their build.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "application/publishing.h"
#include "base/context.h"
#include "pack/create.h"
#include "publishing/child_run.h"
#include "repository/repository.h"

namespace velmor::publishing {

using projectbuild::BuildEnvironment;

// Builds a project with the options and the environment.
using ProjectBuilder =
    std::function<base::Status(const base::Context&, const pack::BuildOptions&, const BuildEnvironment&)>;

// Parses reference text with a fixed registry and namespace as defaults. The values are set at
// construction and parsing is const, so one instance can be shared, as Projects does through its
// pointer.
class References final : public application::References {
 public:
  References(std::string registry, std::string ns) : registry_(std::move(registry)), ns_(std::move(ns)) {}
  base::Result<oci::Reference> Parse(std::string_view text) const override;

 private:
  // Used as defaults on every parse, together with the namespace below.
  std::string registry_;
  std::string ns_;
};

// The store side of the local repository: checks, repair, garbage collection, references and
// signatures. All methods are const and the class adds no state or locking of its own, so whatever
// changes is behind the wrapped repository.
class Repository final : public application::Repository {
 public:
  // Takes the repository by value and moves it in, so this adapter and a Resolver each hold their
  // own object even when both point at the same root.
  explicit Repository(repository::Repository repo) : repo_(std::move(repo)) {}

  // Applies a plan that the caller obtained beforehand, normally from PlanGC; dryRun is handed on
  // with it.
  std::pair<repository::GCReport, base::Status> ApplyGC(const base::Context& ctx, const repository::GCPlan& plan,
                                                        bool dryRun) const override;
  std::string BindingIdentity() const override;
  // Gives an empty report without a full check while neither store exists yet.
  base::Result<repository::CheckReport> CheckAll(const base::Context& ctx) const override;
  base::Status DeleteRef(const base::Context& ctx, std::string_view reference,
                         std::string_view expected) const override;
  // Answers with a plain bool, so a caller cannot tell a missing signature from one that failed to
  // verify or to load.
  bool HasVerifiedNamespaceSignature(std::string_view digest, std::string_view registry, std::string_view repo,
                                     const namespacesig::Root& trusted) const override;
  bool HasVerifiedOfficialSignature(std::string_view digest) const override;
  base::Result<repository::MaterializationLease> LeaseMaterialized(const base::Context& ctx,
                                                                   const repository::Record& rec) const override;
  base::Result<repository::MigrationStatus> MigrationStatus(std::string_view name) const override;
  base::Result<repository::GCPlan> PlanGC() const override;
  // The outer Result carries failures, and the optional tells a missing reference store from an
  // empty one.
  base::Result<std::optional<std::vector<repository::Entry>>> ReferenceEntries() const override;
  std::pair<repository::RepairReport, base::Status> RepairAll(
      const base::Context& ctx, const repository::RepairSources& sources) const override;
  base::Result<repository::Record> Resolve(std::string_view value) const override;
  base::Status SaveNamespaceSignature(std::string_view digest, std::string_view envelope, std::string_view bundle,
                                      const namespacesig::Root& root) const override;
  base::Status SaveOfficialSignature(std::string_view digest, std::string_view envelope) const override;

 private:
  // Its Root is also read directly, to find the stores on disk and to form the binding identity.
  repository::Repository repo_;
};

// The lookup and import side of the local repository: it finds records by reference, brings in
// packed or source content and moves references. Like Repository, it adds no state beyond the
// wrapped object.
class Resolver final : public application::Resolver {
 public:
  explicit Resolver(repository::Repository repo) : repo_(std::move(repo)) {}

  // Matches Repository's identity when both wrap the same root, which lets a caller tell whether
  // the two belong together.
  std::string BindingIdentity() const override;
  base::Result<std::string> CanonicalReferenceFor(std::string_view digest,
                                                  std::string_view reference) const override;
  base::Result<repository::Record> CommitEquivalentManifest(const base::Context& ctx, std::string_view source,
                                                            std::string_view target,
                                                            std::string_view manifest) const override;
  base::Result<std::vector<repository::Entry>> Entries(int limit) const override;
  base::Result<bool> HasExact(std::string_view text) const override;
  base::Result<repository::Record> ImportPacked(const base::Context& ctx, const pack::Artifact& artifact,
                                                std::string_view reference) const override;
  base::Result<repository::Record> ImportSources(const base::Context& ctx,
                                                 const repository::SourceImport& in) const override;
  base::Result<std::vector<pack::File>> Inventory(const base::Context& ctx,
                                                  const repository::Record& rec) const override;
  // Fails at once if the context has already ended, and otherwise returns the record together with
  // its digest.
  base::Result<application::Resolution> Lookup(const base::Context& ctx, std::string_view reference) const override;
  // Same result as Lookup, to which it delegates.
  base::Result<application::Resolution> Resolve(const base::Context& ctx, std::string_view reference) const override;
  base::Result<repository::PayloadLease> PayloadSources(const base::Context& ctx,
                                                        const repository::Record& rec) const override;
  base::Result<repository::Record> ResolveRecord(std::string_view reference) const override;
  // Takes both the previous and the next value; the repository receives the two and settles how a
  // mismatch is handled.
  base::Status UpdateRef(const base::Context& ctx, std::string_view reference, std::string_view previous,
                         std::string_view next) const override;

 private:
  repository::Repository repo_;
};

// Checks and packs projects, supplying the reference parser to both and the build to packing
// alone. The environment, state directory and builder are fixed at construction and reused for
// each pack.
class Projects final : public application::Projects {
 public:
  // A null build refuses packs that ask for one.
  Projects(std::shared_ptr<const References> references, std::string stateDir, BuildEnvironment build,
           ProjectBuilder builder)
      : references_(std::move(references)),
        stateDir_(std::move(stateDir)),
        build_(std::move(build)),
        builder_(std::move(builder)) {}

  // Options are taken by value here and in Pack because the callbacks are written into them.
  pack::CheckResult Check(const base::Context& ctx, pack::Options options) override;
  // Not const, and the object must stay alive until packing returns, since the build callback
  // refers back to it.
  base::Result<pack::Artifact> Pack(const base::Context& ctx, pack::Options options) override;

 private:
  // Makes a callback that shares ownership of the parser, so it does not depend on the lifetime of
  // this object.
  pack::ReferenceParser parser() const;

  // Must not be null: the constructor does not check it, and each parse goes through it.
  std::shared_ptr<const References> references_;
  // Written into the options of every build, in place of the caller's value.
  std::string stateDir_;
  // Passed by reference to the builder on each build, so all builds see the same tools and
  // captured variables.
  BuildEnvironment build_;
  // May be empty; that only matters once a pack asks for a build, which then fails with an error.
  ProjectBuilder builder_;
};

}  // namespace velmor::publishing
