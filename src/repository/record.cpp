/*
 * Turns stored artifact bytes into records and reads records and references back from the
 * repository. DeriveRecord computes a record purely from manifest, config and attached YAML.
 * loadRecordMode reads the stored record, derives it again from the stored content and accepts it
 * only if both agree. References resolve through their index file, unless a mutation journal
 * exists, in which case the previous value counts.
 */
#include "repository/record.h"

#include <sys/stat.h>

#include "base/json.h"
#include "base/text.h"
#include "manifest/manifest.h"
#include "oci/digest.h"
#include "oci/manifest.h"
#include "oci/reference.h"
#include "pack/config.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace record_cpp {

// The reference is stored beside the digest because the file is named by a key, so a reader can
// check that the entry belongs to the reference it asked for.
struct RefFile {
  std::string Reference;
  std::string Digest;
};

base::Status DecodeJSON(base::ObjectReader& r, RefFile& f) {
  r.Field("Reference", f.Reference);
  r.Field("Digest", f.Digest);
  return r.Finish();
}

// Carries ENOENT, so a record or reference that is hidden on purpose looks to callers like one
// whose file is absent.
base::Error NotExist(std::string_view what) { return base::Error::Errno("open", what, ENOENT); }

}  // namespace record_cpp

std::string EncodeRecord(const Record& r) { return base::WriteIndented(base::EncodeValue(r)); }

// Checks only the JSON shape. Whether the digests fit the content is left to loadRecordMode.
base::Result<Record> DecodeRecord(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data));
  if (!v.is_object()) return base::Fail("record is not a JSON object");
  Record rec;
  VELMOR_TRY(base::Decode(v, rec));
  return rec;
}

// Works on the given bytes alone and reads nothing from disk. Digests are verified before the
// bytes are parsed, and the layer itself is not needed: only its descriptor is checked.
base::Result<Record> DeriveRecord(std::string_view manifest_bytes, std::string_view config, std::string_view attached,
                                  std::string_view manifest_digest, std::string_view config_digest,
                                  std::string_view attached_digest) {
  if (manifest_bytes.empty() || manifest_bytes.size() > kMetadataReadLimit || config.empty() ||
      config.size() > kConfigReadLimit) {
    return base::Fail("artifact component size invalid");
  }
  if (auto st = oci::VerifyDigest(manifest_bytes, manifest_digest); !st) {
    return base::Wrapped(st.error(), "manifest digest mismatch");
  }
  if (auto st = oci::VerifyDigest(config, config_digest); !st) return base::Wrapped(st.error(), "config digest mismatch");
  VELMOR_ASSIGN(oci::Manifest m, oci::DecodeManifest(manifest_bytes));
  // The config named by the manifest must be the very one passed in, by digest and by size, and
  // there must be exactly one layer, since the record has room for one layer digest.
  if (m.SchemaVersion != 2 || m.MediaType != oci::kImageManifestMediaType || m.ArtifactType != oci::kZiruvovodArtifactType ||
      m.Config.MediaType != oci::kZiruvovodConfigMediaType || m.Config.Digest != config_digest ||
      m.Config.Size != static_cast<int64_t>(config.size()) || m.Layers.size() != 1 ||
      m.Layers[0].MediaType != oci::kZiruvovodLayerMediaType) {
    return base::Fail("unsupported or conflicting OCI manifest");
  }
  if (auto d = oci::ParseDigest(m.Layers[0].Digest); !d) return base::Wrapped(d.error(), "invalid layer digest");
  VELMOR_ASSIGN(pack::ArtifactConfig cfg, pack::DecodeArtifactConfig(config));
  // Attached bytes and digest must go together: both empty is accepted, a digest without bytes is
  // refused, and bytes must match their digest. Only when they are present are annotations, config
  // and YAML checked against each other.
  if (!attached.empty()) {
    if (attached.size() > kConfigReadLimit || !oci::VerifyDigest(attached, attached_digest)) {
      return base::Fail("ziruvovod manifest linkage mismatch");
    }
    auto parsed = manifest::Parse(attached);
    if (!parsed) return base::Wrapped(parsed.error(), "parse attached ziruvovod manifest");
    VELMOR_TRY(pack::ValidateArtifactMetadata(m.Annotations, cfg.Files, cfg, *parsed));
  } else if (!attached_digest.empty()) {
    return base::Fail("missing ziruvovod manifest");
  }
  Record rec;
  // Digest and ManifestDigest both start as the manifest's digest. CanonicalAliasDigest stays
  // empty here because these inputs do not reveal it.
  rec.Digest = std::string(manifest_digest);
  rec.ManifestDigest = std::string(manifest_digest);
  rec.Name = cfg.FullName;
  rec.Version = cfg.Version;
  rec.ConfigDigest = std::string(config_digest);
  rec.LayerDigest = m.Layers[0].Digest;
  rec.ZiruvovodManifestDigest = std::string(attached_digest);
  return rec;
}

// A blank reference gives an empty string, not an error, so callers must treat empty as no
// reference. Others are completed with the registry defaults before the locator is formed.
base::Result<std::string> Repository::canonicalRef(std::string_view reference) const {
  if (base::TrimSpace(reference).empty()) return std::string();
  auto [reg, ns] = registryDefaults();
  VELMOR_ASSIGN(oci::Reference ref, oci::ParseReferenceWithDefaults(reference, reg, ns));
  return ref.Locator();
}

// Reads the index file alone and ignores a pending mutation; referenceDigest takes that into
// account.
base::Result<std::string> Repository::referenceDigestRaw(std::string_view canonical) const {
  const std::string path = "refs/" + Key(canonical) + ".json";
  {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    VELMOR_ASSIGN(struct stat st, root.Stat(path));
    if (!S_ISREG(st.st_mode)) return base::Fail("reference index is not a regular file");
  }
  VELMOR_ASSIGN(std::string data, read(path));
  auto v = base::Parse(data);
  record_cpp::RefFile f;
  // Comparing the stored reference with the requested one catches an entry lying under the wrong
  // key. An empty digest counts as corrupt too.
  if (!v || !v->is_object() || !base::Decode(*v, f) || f.Reference != canonical || f.Digest.empty()) {
    return base::Fail("corrupt reference index");
  }
  return f.Digest;
}

// While a journal exists, readers get the value from before the change. An empty Previous means
// the reference did not exist then, so it is reported as absent. Only a missing journal leads to
// the index file; other journal errors are returned.
base::Result<std::string> Repository::referenceDigest(std::string_view canonical) const {
  auto j = readRefMutationJournal(canonical);
  if (!j) {
    if (base::IsNotExist(j.error())) return referenceDigestRaw(canonical);
    return base::Fail(j.error());
  }
  VELMOR_TRY(validateRefMutationCurrent(*j));
  if (j->Previous.empty()) return base::Fail(record_cpp::NotExist("refs/" + Key(canonical) + ".json"));
  return j->Previous;
}

// raw skips the check for a pending import, and require_commit demands a commit marker. Either
// check reports a not-exist error when it hides the record, before the record file is read.
base::Result<Record> Repository::loadRecordMetadataMode(std::string_view digest, bool require_commit, bool raw) const {
  const std::string k = Key(digest);
  if (!raw) {
    VELMOR_ASSIGN(bool pending, pendingImport(digest));
    if (pending) return base::Fail(base::Error::Wrap(record_cpp::NotExist("records/" + k + ".json"), "import pending"));
  }
  if (require_commit) {
    auto marker = read("commits/" + k + ".json");
    // The marker must hold exactly the digest, so a file that merely exists under the key does not
    // count as a commit.
    if (!marker || *marker != digest) {
      return base::Fail(base::Error::Wrap(record_cpp::NotExist("commits/" + k + ".json"), "record not committed"));
    }
  }
  VELMOR_ASSIGN(std::string data, read("records/" + k + ".json"));
  VELMOR_ASSIGN(Record rec, DecodeRecord(data));
  if (rec.Digest != digest) return base::Fail("record digest conflict");
  return rec;
}

// The metadata checks run first, then the limited reads of manifest and config supply the input
// for deriving the record again. The layer's bytes are not read here.
base::Result<Record> Repository::loadRecordMode(std::string_view digest, bool require_commit, bool raw) const {
  VELMOR_ASSIGN(Record stored, loadRecordMetadataMode(digest, require_commit, raw));
  VELMOR_ASSIGN(std::string manifest_bytes, readLimit("manifests/" + Key(stored.ManifestDigest), kMetadataReadLimit));
  VELMOR_ASSIGN(std::string config, readLimit("blobs/" + Key(stored.ConfigDigest), kConfigReadLimit));
  std::string attached;
  if (!stored.ZiruvovodManifestDigest.empty()) {
    VELMOR_ASSIGN(attached, readLimit("ziruvovod-manifests/" + Key(stored.ZiruvovodManifestDigest), kConfigReadLimit));
  }
  VELMOR_ASSIGN(Record derived, DeriveRecord(manifest_bytes, config, attached, stored.ManifestDigest,
                                             stored.ConfigDigest, stored.ZiruvovodManifestDigest));
  // The derived record cannot know the alias, so it is checked on its own: it must differ from the
  // record's digest and still verify against the same manifest bytes. It is then copied over,
  // since the comparison below would otherwise fail on this field.
  if (!stored.CanonicalAliasDigest.empty()) {
    if (stored.CanonicalAliasDigest == stored.Digest) return base::Fail("canonical alias digest is self-referential");
    if (auto st = oci::VerifyDigest(manifest_bytes, stored.CanonicalAliasDigest); !st) {
      return base::Wrapped(st.error(), "canonical alias digest mismatch");
    }
    derived.CanonicalAliasDigest = stored.CanonicalAliasDigest;
  }
  // Compares whole records, so an edited name, version or layer digest in the stored file is
  // refused even when the file parses.
  if (derived != stored) return base::Fail("persisted record conflicts with artifact content");
  return stored;
}

}  // namespace velmor::repository
