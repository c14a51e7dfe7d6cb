// The signed release catalog: the list of releases a managed task may run,
// published on the downloads endpoint as an Ed25519-signed envelope, and
// the numeric order of release versions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/text.h"
#include "http/http.h"
#include "managed/task.h"

namespace velmor::managed {

struct Release {
  std::string version;
  base::Time published;
  // Lower-case hex SHA-256 (64 digits) of the release manifest, whatever
  // case the catalog spelt it in: the form Updater::manifest_sha256 takes.
  std::string manifest_sha256;
  int64_t protocol = 0;
  bool withdrawn = false;
};

// The stored form of a selected release (the catalog's own entries are
// read by the catalog reader, which checks more).
template <class V, base::RecordOf<Release> R>
void JSONFields(V& v, R& r) {
  v("version", r.version);
  v("published", r.published);
  v("manifest_sha256", r.manifest_sha256);
  v("protocol", r.protocol);
  v("withdrawn", r.withdrawn);
}

struct Catalog {
  int64_t schema = 0;
  base::Time generated;
  base::Time expires;
  std::vector<Release> releases;

  // The entry of version, nullptr when the catalog lacks it.
  const Release* Find(std::string_view version) const;
};

// Where the catalog comes from and who must have signed it.
struct CatalogSource {
  // The downloads endpoint ("…/cli"); the catalog is its "/managed.json".
  std::string downloads_url;
  // Standard base64 of the 32-byte Ed25519 public key.
  std::string public_key;
};

// The build's endpoint and release key. Nothing else replaces them in the
// program; tests pass a source of their own.
CatalogSource DefaultCatalogSource();

// The envelope checked against public_key and now: signature over the
// payload bytes, schema 2, generated at most 5 minutes ahead, not
// expired, every entry valid and its version unique.
base::Result<Catalog> VerifyCatalog(std::string_view document, std::string_view public_key, const base::Time& now);

// GET <downloads_url>/managed.json with the client (callers give it a 15 s
// limit), at most 1 MiB, verified at the current time.
base::Result<Catalog> FetchCatalog(const base::Context& ctx, const http::Client& client,
                                   const CatalogSource& source = DefaultCatalogSource());

// Whether the policy lets a task run release at now: "pinned" exactly its
// version (withdrawn or not, published whenever); every other policy a
// release not withdrawn and published at least delay_hours before now.
bool Eligible(const Policy& policy, const Release& release, const base::Time& now);

// The newest release of protocol 2, not withdrawn, that the policy finds
// eligible; "no compatible release satisfies the upgrade policy" when
// there is none.
base::Result<Release> SelectRelease(const Policy& policy, const base::Time& now, const Catalog& catalog);

// Whether v has the stable version form with no number of more than nine
// digits: the versions a catalog may list and a range may name.
bool CatalogVersion(std::string_view v);

// Whether version a orders before b, reading up to four numbers of each
// (a suffix after them is ignored, numbers missing count as 0; a version
// with a number of more than nine digits reads as all 0).
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace velmor::managed
