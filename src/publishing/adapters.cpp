/*
 * Connects the publishing interfaces to the reference parser, the local repository and the pack
 * code. Most Repository and Resolver methods pass their arguments straight to the wrapped
 * repository, so its rules and errors apply unchanged; the exceptions look for the stores on disk
 * first or build a resolution from a record. Projects works the other way round: it puts callbacks
 * into the pack options, through which pack code reaches the reference parser and the project
 * builder.
 */
#include "publishing/adapters.h"

#include <sys/stat.h>

#include <cerrno>

#include "oci/reference.h"
#include "pack/check.h"
#include "paths/paths.h"

namespace velmor::publishing {

namespace adapters {

// Whether path names anything, a link included; only absence is false.
base::Result<bool> Exists(const std::string& path) {
  // lstat does not follow links, so a dangling link still counts as existing. Anything but ENOENT,
  // such as a denied search permission, is returned as an error and not taken for absence.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Error::Errno("lstat", path, errno));
}

}  // namespace adapters

base::Result<oci::Reference> References::Parse(std::string_view text) const {
  // The stored registry and namespace are passed as the defaults for the parse, so the same text
  // can give different references under differently configured parsers.
  return oci::ParseReferenceWithDefaults(text, registry_, ns_);
}

// ---- Repository ----

std::pair<repository::GCReport, base::Status> Repository::ApplyGC(const base::Context& ctx,
                                                                  const repository::GCPlan& plan,
                                                                  bool dryRun) const {
  // The report comes in a pair with the status instead of a Result, so a caller receives it on
  // failure as well.
  return repo_.ApplyGC(ctx, plan, dryRun);
}

// The identity is the cleaned root path and nothing else. Resolver computes its own in the same
// way, so two adapters over the same root agree; a change here has to be made there too.
std::string Repository::BindingIdentity() const { return paths::Clean(repo_.Root); }

base::Result<repository::CheckReport> Repository::CheckAll(const base::Context& ctx) const {
  // The wiring creates the root alone; a repository that never stored
  // anything holds nothing to be unhealthy about. Once either store
  // exists the full check runs, so a lost one is still found.
  VELMOR_ASSIGN(bool records, adapters::Exists(paths::Join({repo_.Root, "records"})));
  // Both lookups happen before the decision, so an error on either one fails the check instead of
  // passing for an empty repository.
  VELMOR_ASSIGN(bool refs, adapters::Exists(paths::Join({repo_.Root, "refs"})));
  // Only when both stores are absent is the default report returned. With records present and refs
  // missing, for example, the full check runs.
  if (!records && !refs) return repository::CheckReport{};
  return repo_.CheckAll(ctx);
}

base::Status Repository::DeleteRef(const base::Context& ctx, std::string_view reference,
                                   std::string_view expected) const {
  return repo_.DeleteRef(ctx, reference, expected);
}

bool Repository::HasVerifiedNamespaceSignature(std::string_view digest, std::string_view registry,
                                               std::string_view repo, const namespacesig::Root& trusted) const {
  return repo_.HasVerifiedNamespaceSignature(digest, registry, repo, trusted);
}

bool Repository::HasVerifiedOfficialSignature(std::string_view digest) const {
  return repo_.HasVerifiedOfficialSignature(digest);
}

base::Result<repository::MaterializationLease> Repository::LeaseMaterialized(const base::Context& ctx,
                                                                             const repository::Record& rec) const {
  return repo_.LeaseMaterialized(ctx, rec);
}

base::Result<repository::MigrationStatus> Repository::MigrationStatus(std::string_view name) const {
  return repo_.MigrationStatus(name);
}

base::Result<repository::GCPlan> Repository::PlanGC() const { return repo_.PlanGC(); }

base::Result<std::optional<std::vector<repository::Entry>>> Repository::ReferenceEntries() const {
  // The listing reads a missing reference store as no references; the
  // machine-readable listing tells that apart from an emptied one.
  VELMOR_ASSIGN(bool refs, adapters::Exists(paths::Join({repo_.Root, "refs"})));
  // An empty optional means that there is no refs store, while an optional holding an empty vector
  // means that the store exists without entries. Callers have to keep the two apart.
  if (!refs) return std::optional<std::vector<repository::Entry>>();
  VELMOR_ASSIGN(std::vector<repository::Entry> entries, repo_.ReferenceEntries());
  return std::optional<std::vector<repository::Entry>>(std::move(entries));
}

// Like ApplyGC, this hands back the report beside the status, so a failed repair can still be
// reported on.
std::pair<repository::RepairReport, base::Status> Repository::RepairAll(
    const base::Context& ctx, const repository::RepairSources& sources) const {
  return repo_.RepairAll(ctx, sources);
}

// Takes no context, so this lookup cannot be cancelled through one. Resolver offers the same
// lookup as ResolveRecord, and with a context check as Lookup.
base::Result<repository::Record> Repository::Resolve(std::string_view value) const { return repo_.Resolve(value); }

base::Status Repository::SaveNamespaceSignature(std::string_view digest, std::string_view envelope,
                                                std::string_view bundle, const namespacesig::Root& root) const {
  return repo_.SaveNamespaceSignature(digest, envelope, bundle, root);
}

base::Status Repository::SaveOfficialSignature(std::string_view digest, std::string_view envelope) const {
  return repo_.SaveOfficialSignature(digest, envelope);
}

// ---- Resolver ----

std::string Resolver::BindingIdentity() const { return paths::Clean(repo_.Root); }

// Forwards without touching disk itself, and needs both the digest and the reference the caller
// started from.
base::Result<std::string> Resolver::CanonicalReferenceFor(std::string_view digest, std::string_view reference) const {
  return repo_.CanonicalReferenceFor(digest, reference);
}

base::Result<repository::Record> Resolver::CommitEquivalentManifest(const base::Context& ctx, std::string_view source,
                                                                    std::string_view target,
                                                                    std::string_view manifest) const {
  return repo_.CommitEquivalentManifest(ctx, source, target, manifest);
}

// The limit is passed on unchecked, so the wrapped repository decides what zero or a negative
// number means.
base::Result<std::vector<repository::Entry>> Resolver::Entries(int limit) const { return repo_.Entries(limit); }

base::Result<bool> Resolver::HasExact(std::string_view text) const { return repo_.HasExact(text); }

base::Result<repository::Record> Resolver::ImportPacked(const base::Context& ctx, const pack::Artifact& artifact,
                                                        std::string_view reference) const {
  return repo_.ImportPacked(ctx, artifact, reference);
}

base::Result<repository::Record> Resolver::ImportSources(const base::Context& ctx,
                                                         const repository::SourceImport& in) const {
  return repo_.ImportSources(ctx, in);
}

base::Result<std::vector<pack::File>> Resolver::Inventory(const base::Context& ctx,
                                                          const repository::Record& rec) const {
  return repo_.Inventory(ctx, rec);
}

base::Result<application::Resolution> Resolver::Lookup(const base::Context& ctx, std::string_view reference) const {
  // The context is looked at once, before the lookup, because the repository's Resolve takes none.
  // A cancellation that arrives during the lookup goes unnoticed here.
  if (base::Error err = ctx.Err(); !err.empty()) return base::Fail(err);
  VELMOR_ASSIGN(repository::Record rec, repo_.Resolve(reference));
  application::Resolution out;
  // The digest has to be copied out before the record is moved on the next line, which may leave
  // rec.Digest empty.
  out.Digest = rec.Digest;
  out.Record = std::move(rec);
  return out;
}

base::Result<application::Resolution> Resolver::Resolve(const base::Context& ctx, std::string_view reference) const {
  // Resolving is the same as looking up here: only the local repository is asked, and a reference
  // it cannot resolve is an error.
  return Lookup(ctx, reference);
}

base::Result<repository::PayloadLease> Resolver::PayloadSources(const base::Context& ctx,
                                                                const repository::Record& rec) const {
  return repo_.PayloadSources(ctx, rec);
}

// Returns the bare record without a context check, for callers that do not need the Resolution
// wrapper.
base::Result<repository::Record> Resolver::ResolveRecord(std::string_view reference) const {
  return repo_.Resolve(reference);
}

base::Status Resolver::UpdateRef(const base::Context& ctx, std::string_view reference, std::string_view previous,
                                 std::string_view next) const {
  return repo_.UpdateRef(ctx, reference, previous, next);
}

// ---- Projects ----

pack::ReferenceParser Projects::parser() const {
  // The lambda holds its own shared pointer to the parser, so it stays usable even if it outlives
  // this object. The pointer must not be null, as it is dereferenced on each call.
  return [refs = references_](std::string_view text) { return refs->Parse(text); };
}

pack::CheckResult Projects::Check(const base::Context& ctx, pack::Options options) {
  // Replaces whatever parser the caller had set. options is a copy, so the caller's own options
  // are not changed.
  options.ParseReference = parser();
  return pack::Check(ctx, options);
}

base::Result<pack::Artifact> Projects::Pack(const base::Context& ctx, pack::Options options) {
  options.ParseReference = parser();
  // Runs only if pack code decides to build. It captures this and not copies of the fields, so the
  // callback must not be called after the Projects object is gone.
  options.BuildProject = [this](const base::Context& c, const pack::BuildOptions& given) -> base::Status {
    // A missing builder is reported here and not at the start of Pack, so packs that never ask for
    // a build still work without one.
    if (!builder_) return base::Fail("project build is not available");
    // The options arrive const, so a copy takes the state directory. This overwrites any
    // BuildStateDir that was given, and each build from this object uses the configured one.
    pack::BuildOptions build = given;
    build.BuildStateDir = stateDir_;
    return builder_(c, build, build_);
  };
  return pack::Create(ctx, options);
}

}  // namespace velmor::publishing
