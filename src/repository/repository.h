// The local artifact repository: one directory tree holding imported
// packages content-addressed with their records, references, aliases and
// journals. Processes meet only through its files and its named locks; the
// value itself holds nothing but three texts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "blobsource/blobsource.h"
#include "oci/blob_source.h"
#include "pack/config.h"
#include "publock/publock.h"
#include "repository/record.h"
#include "repository/verify.h"
#include "repository/gc.h"
#include "namespacesig/namespacesig.h"
#include "officialsig/officialsig.h"

namespace velmor::pack {
struct Artifact;
}

namespace velmor::repository {

// Read bounds.
inline constexpr std::size_t kMetadataReadLimit = 4194304;
inline constexpr std::size_t kConfigReadLimit = 1048576;
inline constexpr int64_t kLayerLimit = 268435456;
inline constexpr std::size_t kDirectoryListingLimit = 100000;

// "v1-" and the lower-case hex SHA-256 of the bytes of x.
std::string Key(std::string_view x);
// 32 lower-case hex digits of 16 random bytes.
base::Result<std::string> Nonce();
// Without empty texts and repeats, sorted by bytes.
std::vector<std::string> Unique(std::vector<std::string> list);
bool IsAtomicWriteTemp(std::string_view name);
// The alias texts of a record named name at version under reference.
std::vector<std::string> Aliases(std::string_view reference, std::string_view name, std::string_view version);

// The repository's lock kinds, in their nesting order.
enum class LockKind { kLifecycle, kDigest, kMaterialize, kContent, kRef, kCheckpoint };

// The lock name: a fixed word, for all but the lifecycle lock one NUL byte
// and the variable part. The bytes are an on-disk format shared with every
// runtime on the machine.
std::string LockName(LockKind kind, std::string_view part = {});

// One held repository lock. Closing (or destroying) releases it and forgets
// it in the order check.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&&) noexcept;
  HeldLock& operator=(HeldLock&&) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock();
  base::Status Close();
  bool held() const { return lock_.held(); }
  // Makes the order check apply this lock to every thread of the process,
  // not just the one that took it: a lease outlives its call, and any
  // thread of its holder that took "repo-lifecycle" meanwhile could
  // deadlock against a collector waiting for the leased record.
  void ShareWithProcess();

 private:
  friend class Repository;
  publock::Lock lock_;
  uint64_t serial_ = 0;
};


// "legacy alias index requires repair": an alias index in the old bare
// array form, which is never read as an index.
const base::Error& ErrLegacyAliasIndex();
// Alias to the sorted, repeat-free digests of the records it may mean.
using AliasMap = std::map<std::string, std::vector<std::string>>;

// ---- commit path: imports, references, journals, recovery ----

// "reference changed": a reference is not at the digest the caller
// expected. Compared by identity, also through joins and wrappings.
const base::Error& ErrReferenceChanged();

// The input of the import commit.
struct ImportRequest {
  std::string Reference;
  std::string Name;
  std::string Version;
  std::string Manifest;
  std::string Config;
  std::string ZiruvovodManifest;
  std::string ManifestDigest;
  std::string ConfigDigest;
  std::string LayerDigest;
  std::string ZiruvovodManifestDigest;
  std::string CanonicalAliasDigest;
};

// What a pull or a pack hands to ImportSources.
struct SourceImport {
  std::string Reference;
  std::string Name;
  std::string Version;
  blobsource::SourcePtr Manifest;           // required
  blobsource::SourcePtr ZiruvovodManifest;  // may be absent
  std::vector<oci::SourceBlob> Blobs;       // one config and one layer
};

// An unfinished reference change: "transactions/ref-<key>.json".
struct RefMutationJournal {
  int Version = 1;
  std::string Reference;
  std::string Previous;
  std::string Next;
  bool Delete = false;
  bool operator==(const RefMutationJournal&) const = default;
};

// An unfinished import: "transactions/import-<key>.json".
struct ImportJournal {
  int Version = 1;
  std::string Digest;
  std::string Reference;
  bool CreatedRecord = false;
  bool CreatedCommit = false;
  bool CreatedReference = false;
  bool operator==(const ImportJournal&) const = default;
};

std::string ImportJournalPath(std::string_view digest, std::string_view reference);
std::string RefMutationJournalPath(std::string_view reference);
std::string EncodeImportJournal(const ImportJournal& j);
std::string EncodeRefMutationJournal(const RefMutationJournal& j);
// Removes rel; a missing file is success.
base::Status RemoveWithRoot(const base::ConfinedRoot& root, std::string_view rel);

// Where recovery moves entries of transactions/ that no writer of ours
// can have made, so that one stray file cannot block every change.
inline constexpr std::string_view kQuarantineDirectory = "quarantine";

// The layer check of a package: the canonical ziruvovod.yaml bytes.
base::Result<std::string> ValidateArtifactLayer(const base::Context& ctx, std::string_view config,
                                                std::string_view attached,
                                                const std::map<std::string, std::string>& annotations,
                                                const blobsource::SourcePtr& layer);
// The same, extracting the layer below dest (a directory descriptor)
// rather than a scratch directory, which then holds the layer's tree
// when the check passes.
base::Result<std::string> ValidateArtifactLayer(const base::Context& ctx, std::string_view config,
                                                std::string_view attached,
                                                const std::map<std::string, std::string>& annotations,
                                                const blobsource::SourcePtr& layer, int dest);
struct LayerInventory {
  std::vector<pack::File> Files;
  std::string ZiruvovodYAML;
  bool Found = false;
};
base::Result<LayerInventory> ExtractLayerInventory(const base::Context& ctx, const blobsource::SourcePtr& layer);
base::Result<LayerInventory> ExtractLayerInventory(const base::Context& ctx, const blobsource::SourcePtr& layer,
                                                   int dest);
base::Error InventoryMismatch(const std::vector<pack::File>& config, const std::vector<pack::File>& layer);

// Copies exactly n bytes from reader to write and probes for one more.
struct CopyExactResult {
  int64_t written = 0;
  bool overrun = false;
  base::Error err;
};
CopyExactResult CopyExact(const blobsource::WriteFunc& write, blobsource::Reader& reader, int64_t n);
// Copies source into write while checking its size and digest.
base::Status CopyVerifiedSource(const blobsource::WriteFunc& write, const blobsource::Source& source);
base::Status VerifyReader(blobsource::Reader& reader, const blobsource::Source& source);
bool DescriptorMatches(const oci::Descriptor& a, const oci::Descriptor& b);

// A listing row: the record, a stored reference that points at it, and
// the record digest.
struct Entry {
  Record record;
  std::string canonicalReference;
  std::string digest;
  bool operator==(const Entry&) const = default;
};

// How far a named pass over the committed records in digest order has
// come; "checkpoints/<key(name)>.json".
struct Checkpoint {
  std::string LastDigest;
  int64_t Imported = 0;
  bool operator==(const Checkpoint&) const = default;
};

struct MigrationStatus {
  std::string Name;
  repository::Checkpoint Checkpoint;
  bool Complete = false;
  int64_t Remaining = 0;
};

// The parts of a stored package as lazy sources, for a push.
struct ContentSources {
  blobsource::SourcePtr Manifest;
  std::vector<oci::SourceBlob> Blobs;  // the config, then the layer
  blobsource::SourcePtr ZiruvovodManifest;
};

// A stored package lent out: its sources read the stored files while the
// record's digest lock is held, so that no import, collection or
// materialization of the record can run meanwhile in any process. The
// holder closes it before any other repository operation.
class PayloadLease : public ContentSources {
 public:
  struct State;
  PayloadLease() = default;
  explicit PayloadLease(std::shared_ptr<State> st) : state_(std::move(st)) {}
  // Releases the digest lock once. With readers still open it fails with
  // "blob source has active readers" and refuses new ones; a later Close
  // after they are closed goes on. A closed lease returns its first
  // result again.
  base::Status Close();

 private:
  std::shared_ptr<State> state_;
};

// A sealed materialized tree lent out under the record's shared
// materialize lock.
struct MaterializationLease {
  std::string Path;
  HeldLock lock;
  // Releases the lock once; later calls succeed and do nothing.
  base::Status Close();
};

// The JSON forms of the listing row and the checkpoint.
std::string EncodeCheckpoint(const Checkpoint& cp);
base::Result<Checkpoint> DecodeCheckpoint(std::string_view data);

struct Repository {
  std::string Root;
  std::string DefaultRegistry;
  std::string DefaultNamespace;

  // Checks the root (it must exist and not be a symbolic link) and makes
  // the fixed directories, then flushes the root.
  base::Status init() const;
  // Writes bytes whole to path below the root: replacing, or create-once
  // (an existing path is an error and stays untouched).
  base::Status writeAtomic(std::string_view path, bool create_once, std::string_view bytes) const;
  base::Status atomic(std::string_view path, std::string_view bytes) const { return writeAtomic(path, false, bytes); }
  base::Status atomicImmutable(std::string_view path, std::string_view bytes) const { return writeAtomic(path, true, bytes); }
  // At most limit bytes of a regular file below the root. Opened without
  // blocking and refused unless regular, so a planted pipe cannot hang a
  // reader.
  base::Result<std::string> readLimit(std::string_view path, std::size_t limit) const;
  base::Result<std::string> read(std::string_view path) const { return readLimit(path, kMetadataReadLimit); }
  std::pair<std::string, std::string> registryDefaults() const;

  // Takes a named lock on the root, waiting. Refused with an error, before
  // any wait, when this thread already holds the same lock or the nesting
  // order forbids it: the locks are not re-entrant, and a wrong order can
  // deadlock against another process.
  base::Result<HeldLock> lock(const base::Context& ctx, LockKind kind, std::string_view part = {}, bool shared = false) const;

  // ---- commit path: records (record.cpp) ----
  base::Result<std::string> canonicalRef(std::string_view reference) const;
  // The reference as the committed view sees it: while a journal is open,
  // its previous state.
  base::Result<std::string> referenceDigest(std::string_view canonical) const;
  // The reference file's present content, journals not consulted.
  base::Result<std::string> referenceDigestRaw(std::string_view canonical) const;
  base::Result<Record> record(std::string_view digest) const { return loadRecordMode(digest, true, false); }
  base::Result<Record> loadRecord(std::string_view digest) const { return record(digest); }
  base::Result<Record> loadRecordMode(std::string_view digest, bool require_commit, bool raw) const;
  base::Result<Record> loadRecordMetadataMode(std::string_view digest, bool require_commit, bool raw) const;
  base::Result<Record> loadRecordMetadata(std::string_view digest) const {
    return loadRecordMetadataMode(digest, true, false);
  }

  // ---- commit path: imports (import.cpp, import_sources.cpp) ----
  base::Result<Record> ImportPacked(const base::Context& ctx, const pack::Artifact& artifact,
                                    std::string_view reference) const;
  base::Result<Record> ImportSources(const base::Context& ctx, const SourceImport& in) const;
  base::Result<Record> importData(const base::Context& ctx, bool lifecycle_held, const ImportRequest& req) const;
  // Create-once placement of one content file; kind is "manifests",
  // "blobs" or "ziruvovod-manifests".
  base::Status putSource(const base::Context& ctx, std::string_view kind, const blobsource::Source& source) const;

  // ---- commit path: inventory (inventory.cpp) ----
  // dest < 0: a scratch directory; else the layer's tree is left there.
  base::Result<std::string> validateStoredArtifactLayer(const base::Context& ctx, const Record& rec,
                                                        int dest = -1) const;
  base::Result<std::vector<pack::File>> Inventory(const base::Context& ctx, const Record& rec) const;
  base::Result<blobsource::SourcePtr> contentSource(std::string_view kind, std::string_view digest) const;

  // ---- commit path: references (refs.cpp) ----
  base::Status UpdateRef(const base::Context& ctx, std::string_view reference, std::string_view expected,
                         std::string_view next) const;
  base::Status DeleteRef(const base::Context& ctx, std::string_view reference, std::string_view expected) const;
  // The caller holds the lifecycle lock.
  base::Status updateRefWithHook(const base::Context& ctx, std::string_view canonical, std::string_view expected,
                                 std::string_view next) const;
  base::Status deleteRefLocked(const base::Context& ctx, std::string_view canonical, std::string_view expected) const;
  base::Status saveRefMutationJournal(const RefMutationJournal& j) const;
  base::Result<RefMutationJournal> readRefMutationJournal(std::string_view reference) const;
  base::Result<std::string> validateRefMutationCurrent(const RefMutationJournal& j) const;
  base::Result<std::map<std::string, RefMutationJournal>> refMutationJournals() const;
  base::Status rollbackRefMutation(const RefMutationJournal& j) const;
  base::Status commitRefMutation(const RefMutationJournal& j) const;

  // ---- commit path: import journals and recovery (journal.cpp, recovery.cpp) ----
  base::Status saveImportJournal(const ImportJournal& j) const;
  base::Status rollbackImportJournal(const ImportJournal& j) const;
  // The caller holds the lifecycle lock.
  base::Status recoverImportsLocked() const;
  base::Status Recover(const base::Context& ctx) const;
  // Whether a well-formed import journal of digest exists: readers in the
  // committed view then treat its record as absent.
  base::Result<bool> pendingImport(std::string_view digest) const;

  // ---- aliases (aliases.cpp) ----
  // Makes aliases/ equal to the authoritative map of the raw view.
  base::Status rebuildAliases() const;
  // The same end state when only the given alias texts can have changed
  // since aliases/ last equalled the authoritative map: only their indexes
  // are recomputed and rewritten, and only when their bytes change. digests
  // names every record whose membership in them can have changed (a new
  // record, the old and new targets of a moved reference), references the
  // references that changed; with them the work is bounded by the change
  // (every reference file is read only to prove that a record lost a
  // reference's alias), without digests every record file is read.
  base::Status updateAliasesFor(const std::vector<std::string>& aliases, const std::vector<std::string>& digests = {},
                                const std::vector<std::string>& references = {}) const;
  // The verified targets of one alias, in the order its index stores them.
  base::Result<std::vector<std::string>> readAlias(std::string_view alias) const;
  // The alias's list in the authoritative map of the committed view.
  base::Result<std::vector<std::string>> authoritativeAliasTargets(std::string_view alias) const;
  // Alias to sorted, repeat-free record digests, from the records and the
  // references of the committed or the raw view.
  base::Result<AliasMap> authoritativeAliasMap(bool raw) const;
  // Whether aliases/ equals the authoritative map of the committed view.
  base::Status checkAliases() const;
  // Removes one digest from every index that lists it.
  base::Status pruneAliasTarget(std::string_view digest) const;

  // ---- verification, check and repair (verify.cpp, repair.cpp) ----
  // Success when <kind>/<key(digest)> hashes to digest; an open error
  // comes back unchanged, so a missing file is told from a damaged one.
  base::Status verifyContent(std::string_view kind, std::string_view digest) const;
  VerifyResult Verify(const base::Context& ctx, const Record& rec) const;
  base::Result<CheckReport> CheckAll(const base::Context& ctx) const;
  base::Status Repair(const base::Context& ctx, const Record& rec, const RepairSources& sources) const;
  // The report also comes with an error of the final alias rebuild.
  std::pair<RepairReport, base::Status> RepairAll(const base::Context& ctx, const RepairSources& sources) const;
  // The caller holds the lifecycle lock.
  base::Result<bool> repairLocked(const base::Context& ctx, const RepairSources& sources, const Record& rec) const;
  base::Status repairComponent(const base::Context& ctx, std::string_view digest, const RepairSources& sources,
                               std::string_view kind, int64_t size, int64_t limit) const;
  base::Status replaceSource(std::string_view kind, const blobsource::Source& source) const;

  // ---- garbage collection (gc.cpp) ----
  base::Result<GCPlan> PlanGC() const;
  // On an identity failure the report is empty; on later errors it holds
  // what was done so far.
  std::pair<GCReport, base::Status> ApplyGC(const base::Context& ctx, const GCPlan& plan, bool dry_run) const;
  // Every committed record's content digests but those the plan deletes.
  base::Result<std::set<std::string>> currentGCProtected(const GCPlan& plan) const;
  base::Status validateGCJournalState(const GCJournal& journal, const std::set<std::string>& protected_now) const;

  // ---- equivalent manifests (equivalent.cpp) ----
  // Commits, for the committed record source, a record under target: the
  // same manifest bytes named by another digest, sharing every other
  // content file and linked to the source's canonical digest.
  base::Result<Record> CommitEquivalentManifest(const base::Context& ctx, std::string_view source,
                                                std::string_view target, std::string_view manifest) const;

  // ---- stored signatures (stored_signatures.cpp) ----
  // Stored only after the chain root -> bundle -> envelope verified for
  // the envelope's own registry and repository and this digest.
  base::Status SaveNamespaceSignature(std::string_view digest, std::string_view envelope, std::string_view bundle,
                                      const namespacesig::Root& root) const;
  // True when the stored chain holds for exactly this registry, repository
  // and digest, and the root it was saved with is the one trusted now: a
  // rotated or withdrawn root leaves old evidence unverified.
  bool HasVerifiedNamespaceSignature(std::string_view digest, std::string_view registry, std::string_view repository,
                                     const namespacesig::Root& trusted) const;
  base::Result<std::string> LoadNamespaceSignature(std::string_view digest, std::string_view registry,
                                                   std::string_view repository) const;
  std::string namespaceSignaturePath(std::string_view digest, std::string_view registry,
                                     std::string_view repository) const;
  base::Status SaveOfficialSignature(std::string_view digest, std::string_view envelope) const;
  base::Result<std::string> LoadOfficialSignature(std::string_view digest) const;
  bool HasVerifiedOfficialSignature(std::string_view digest) const;
  bool HasVerifiedOfficialSignatureWithKeyring(std::string_view digest, const officialsig::Keyring& keyring) const;

  // ---- record and reference scans (scans.cpp) ----
  // Every record of records/, sorted by digest; full re-derives each from
  // its content; raw ignores journals.
  base::Result<std::vector<Record>> scanRecordsMode(bool full, bool raw) const;
  base::Result<std::vector<Record>> scanAllRecords() const { return scanRecordsMode(true, false); }
  // Canonical reference to digest, in the committed or the raw view.
  base::Result<std::map<std::string, std::string>> referenceSnapshotMode(bool raw) const;

  // ---- resolution (resolve.cpp) ----
  // One committed record for a content digest, a fully qualified reference
  // or a short name; the not-exist error when none, the ambiguity sentinel
  // when several incompatible ones. No lock, nothing written.
  base::Result<Record> Resolve(std::string_view value) const;
  base::Result<Record> resolveStoredShorthand(std::string_view value) const;
  base::Result<std::vector<std::string>> storedShorthandDigests(std::string_view value) const;
  std::optional<Record> preferNewestCompatible(const std::vector<Record>& records) const;
  std::optional<Record> preferNewestSameRepository(const std::vector<Record>& records) const;
  base::Result<std::string> recordRepositoryIdentity(const Record& rec) const;
  base::Result<std::string> recordSemanticKey(const Record& rec) const;
  // The committed snapshot, empty when refs/ does not exist. Only that
  // absence reads as "no references": a reference whose record lost a
  // content file also fails with a not-exist error, and that stays one.
  base::Result<std::map<std::string, std::string>> committedReferences() const;

  // Verify, leaving the layer's tree below dest (a directory descriptor)
  // when dest >= 0 and the content passes.
  VerifyResult verifyInto(const base::Context& ctx, const Record& rec, int dest) const;

  // ---- listings, enumeration, checkpoints (listing.cpp) ----
  base::Result<std::vector<Record>> List(int limit) const;
  base::Result<std::vector<Entry>> Entries(int limit) const;
  base::Result<std::vector<Entry>> ReferenceEntries() const;
  base::Result<std::string> CanonicalReference(std::string_view digest) const;
  base::Result<std::string> CanonicalReferenceFor(std::string_view digest, std::string_view reference) const;
  base::Result<bool> HasExact(std::string_view text) const;
  // Committed records with digests after cursor, in digest order, at most
  // limit of them.
  base::Result<std::vector<Record>> Enumerate(std::string_view cursor, int limit) const;
  // Every committed record in digest order, records/ read once; more than
  // the lifecycle bound is an error.
  base::Result<std::vector<Record>> enumerateAll() const;
  base::Result<std::map<std::string, VerifyResult>> Reconcile(const base::Context& ctx, std::string_view cursor,
                                                              int limit) const;
  base::Result<Checkpoint> LoadCheckpoint(std::string_view name) const;
  base::Status SaveCheckpoint(const base::Context& ctx, std::string_view name, const Checkpoint& cp) const;
  base::Status UpdateCheckpoint(const base::Context& ctx, std::string_view name, const Checkpoint& expected,
                                const Checkpoint& next) const;
  base::Result<repository::MigrationStatus> MigrationStatus(std::string_view name) const;
  // The root path lexically cleaned.
  std::string RootPath() const;

  // ---- payload leases (payload.cpp) ----
  base::Result<PayloadLease> PayloadSources(const base::Context& ctx, const Record& rec) const;

  // ---- materialization (materialize.cpp) ----
  base::Result<MaterializationLease> LeaseMaterialized(const base::Context& ctx, const Record& rec) const;
  // A lease closed at once: nothing protects the tree after the return.
  base::Result<std::string> Materialize(const base::Context& ctx, const Record& rec) const;
  base::Status WithMaterialized(const base::Context& ctx, const Record& rec,
                                const std::function<base::Status(const std::string& path)>& op) const;
  // The caller holds the exclusive materialize lock; verified says the
  // stored content was verified under the locks it still holds.
  base::Result<std::string> materializeLocked(const base::Context& ctx, const Record& rec, bool verified) const;
  // Under the lifecycle lock: stage directories of builds that died.
  void removeStaleStagesLocked() const;
};

// Copies the vendored SDK of a staged tree to where its imports resolve.
base::Status PrepareDerivedSDK(int stage);
// node_modules/@quillon/sdk or node_modules/@ferrowick/sdk by the SDK's
// package name; nullopt for any other name.
std::optional<std::string> DerivedSDKInstallPath(std::string_view package_name);


// "ambiguous artifact alias": a short name that means several packages
// which are not versions of one package.
const base::Error& ErrAmbiguousArtifactAlias();
// Whether value names its registry or a digest, and so is never read as
// a short name.
bool ExplicitReference(std::string_view value);
bool IsContentDigest(std::string_view value);
std::optional<Record> PreferNewestSamePackageName(const std::vector<Record>& records);
Record NewestRecord(const std::vector<Record>& records);
// Lenient semantic-version order: a leading "v" and missing minor or patch
// numbers accepted, a pre-release below its release, build metadata
// ignored; "latest" above everything; texts that do not parse compare by
// bytes.
bool VersionPreferred(std::string_view candidate, std::string_view current);

// The directories init makes, in order.
const std::vector<std::string>& FixedDirectories();

}  // namespace velmor::repository
