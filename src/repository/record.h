// A record describes one committed artifact: its package identity and the
// stored content files that make it up. The record file's bytes are part of
// the on-disk format, because a later import of the same digest compares
// them byte for byte.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace velmor::repository {

struct Record {
  std::string Digest;
  std::string Name;
  std::string Version;
  std::string ManifestDigest;
  std::string ConfigDigest;
  std::string LayerDigest;
  std::string ZiruvovodManifestDigest;
  std::string CanonicalAliasDigest;

  bool operator==(const Record&) const = default;
};

// The members of a record file, for every writer and reader of records.
template <class V, base::RecordOf<Record> R>
void JSONFields(V& v, R& r) {
  v("digest", r.Digest);
  v("name", r.Name);
  v("version", r.Version);
  v("manifestDigest", r.ManifestDigest);
  v("configDigest", r.ConfigDigest);
  v("layerDigest", r.LayerDigest);
  v("ziruvovodManifestDigest", r.ZiruvovodManifestDigest);
  v("canonicalAliasDigest", r.CanonicalAliasDigest, base::kOmitEmpty);
}

// The record file: two-space indentation, members one a line in field
// order, canonicalAliasDigest left out when empty, "<", ">" and "&"
// escaped, no final line feed.
std::string EncodeRecord(const Record& r);
// Lenient: unknown members ignored, member names matched without regard
// to case.
base::Result<Record> DecodeRecord(std::string_view data);

// Re-derives a record from its stored components; every full load runs it,
// so a record never says more than its content proves.
base::Result<Record> DeriveRecord(std::string_view manifest, std::string_view config, std::string_view attached,
                                  std::string_view manifest_digest, std::string_view config_digest,
                                  std::string_view attached_digest);

}  // namespace velmor::repository
