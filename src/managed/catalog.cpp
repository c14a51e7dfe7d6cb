/*
 * Turns a signed JSON document into a list of releases and picks from it the one a policy allows.
 * FetchCatalog downloads the document and hands the body to VerifyCatalog, which checks key,
 * envelope, signature, dates and entries in that order and fails as a whole on the first fault.
 * SelectRelease then filters the verified list through Eligible and orders what is left with
 * VersionLess. The same digit reader serves both the check on listed versions and the ordering, so
 * a version too long to compare never enters a verified catalog.
 */
#include "managed/catalog.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "managed/engine.h"
#include "runtimeversion/runtimeversion.h"
#include "selfupdate/installation.h"

namespace velmor::managed {
namespace catalog {
namespace {

constexpr std::size_t kMaxCatalog = 1 << 20;

// Both members are base64 text. The signature covers the decoded payload bytes, not their base64
// spelling.
struct Envelope {
  std::string payload;
  std::string signature;
};

base::Status DecodeJSON(base::ObjectReader& r, Envelope& e) {
  r.Field("payload", e.payload);
  r.Field("signature", e.signature);
  return r.Finish();
}

// An entry as the JSON gives it, still unchecked. A missing "published" stays zero and is refused
// later by VerifyCatalog, while a missing "withdrawn" means false.
struct Entry {
  std::string version;
  base::Time published;
  std::string manifest_sha256;
  int64_t protocol = 0;
  bool withdrawn = false;
};

base::Status DecodeJSON(base::ObjectReader& r, Entry& e) {
  r.Field("version", e.version);
  r.Field("published", e.published);
  r.Field("manifest_sha256", e.manifest_sha256);
  r.Field("protocol", e.protocol);
  r.Field("withdrawn", e.withdrawn);
  return r.Finish();
}

struct Document {
  int64_t schema = 0;
  base::Time generated;
  base::Time expires;
  std::vector<Entry> releases;
};

base::Status DecodeJSON(base::ObjectReader& r, Document& d) {
  r.Field("schema", d.schema);
  r.Field("generated", d.generated);
  r.Field("expires", d.expires);
  r.Field("releases", d.releases);
  return r.Finish();
}

// The type of out picks the DecodeJSON overload. Text that is not JSON, or whose top level is not
// an object, gives false before any field is read.
template <class T>
bool decode(std::string_view text, T& out) {
  auto doc = base::Parse(text);
  if (!doc || !doc->is_object()) return false;
  base::ObjectReader r(*doc);
  return static_cast<bool>(DecodeJSON(r, out));
}

// Nine digits keep every field far from the 64-bit limit; a longer one
// would wrap and compare equal to a small number.
constexpr std::size_t kMaxFieldDigits = 9;

// Up to four numbers joined by dots, reading stopping at the first
// character that does not fit. A number of more than kMaxFieldDigits
// digits makes the whole version unreadable: every field reads 0 and the
// answer is false.
bool versionFields(std::string_view v, uint64_t (&out)[4]) {
  std::size_t i = 0;
  for (uint64_t& n : out) n = 0;
  for (int f = 0; f < 4; ++f) {
    if (f > 0) {
      // A version that ends early keeps zeros in the remaining fields: "2026.11" reads as 2026,
      // 11, 0, 0.
      if (i >= v.size() || v[i] != '.') return true;
      ++i;
    }
    std::size_t start = i;
    uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // Reached only when a tenth digit follows, so 999999999 is read and 1000000000 clears the
      // fields already filled.
      if (i - start == kMaxFieldDigits) {
        for (uint64_t& m : out) m = 0;
        return false;
      }
      n = n * 10 + static_cast<uint64_t>(v[i] - '0');
      ++i;
    }
    if (i == start) return true;
    out[f] = n;
  }
  return true;
}

}  // namespace
}  // namespace catalog

const Release* Catalog::Find(std::string_view version) const {
  // VerifyCatalog admits each version once, so the first match is the only one in a verified
  // catalog. The pointer goes into releases and lasts only while that vector is unchanged.
  for (const Release& r : releases)
    if (r.version == version) return &r;
  return nullptr;
}

CatalogSource DefaultCatalogSource() {
  return {std::string(selfupdate::DefaultDownloadsURL()), std::string(selfupdate::ReleaseCatalogKey())};
}

base::Result<Catalog> VerifyCatalog(std::string_view document, std::string_view public_key, const base::Time& now) {
  // Checked before the document, so an unusable key is reported as such and not as a signature
  // mismatch.
  auto key = base::Base64Decode(public_key, base::Base64Variant::kStd);
  if (!key || key->size() != 32) return base::Fail("release verification key is unavailable");
  catalog::Envelope env;
  if (!catalog::decode(document, env)) return base::Fail("invalid signed release catalog");
  auto payload = base::Base64Decode(env.payload, base::Base64Variant::kStd);
  if (!payload) return base::Fail("invalid catalog payload");
  auto signature = base::Base64Decode(env.signature, base::Base64Variant::kStd);
  if (!signature || !base::Ed25519Verify(*key, *payload, *signature))
    return base::Fail("release catalog signature mismatch");
  // The payload is parsed only after its signature has matched.
  catalog::Document doc;
  // The five minutes allow for clocks that disagree. Expiry has no such margin: a catalog whose
  // expires equals now is already refused.
  if (!catalog::decode(*payload, doc) || doc.schema != 2 || doc.generated > now.Add(std::chrono::minutes(5)) ||
      !(doc.expires > now))
    return base::Fail("release catalog is invalid or expired");
  Catalog out{.schema = doc.schema, .generated = doc.generated, .expires = doc.expires, .releases = {}};
  std::set<std::string, std::less<>> seen;
  for (catalog::Entry& e : doc.releases) {
    auto digest = base::HexDecode(e.manifest_sha256);
    // One bad entry refuses the whole catalog. The protocol is not checked here, because
    // SelectRelease skips the protocols it cannot use.
    if (!CatalogVersion(e.version) || !digest || digest->size() != 32 || seen.contains(e.version) ||
        e.published.IsZero())
      return base::Fail("invalid release catalog entry");
    // Must come before the push_back below, which moves the version out of e.
    seen.insert(e.version);
    out.releases.push_back({.version = std::move(e.version),
                            .published = e.published,
                            .manifest_sha256 = base::HexEncode(*digest),
                            .protocol = e.protocol,
                            .withdrawn = e.withdrawn});
  }
  return out;
}

base::Result<Catalog> FetchCatalog(const base::Context& ctx, const http::Client& client, const CatalogSource& source) {
  std::string url = source.downloads_url;
  if (url.ends_with('/')) url.pop_back();
  http::Request req{.Method = "GET", .URL = url + "/managed.json"};
  req.Headers.Set("Cache-Control", "no-cache");
  // One byte above the limit, so that a body of exactly kMaxCatalog bytes can be told from a
  // longer one.
  req.MaxBodyBytes = catalog::kMaxCatalog + 1;
  auto resp = client.Do(ctx, std::move(req));
  // Both failures name the downloads host, so that the agent learns which
  // host a network policy must let through.
  if (!resp) return base::Fail(NetworkError("release_check", resp.error()));
  if (resp->StatusCode != 200) {
    std::string text = fmt::format("release service returned HTTP {}", resp->StatusCode);
    auto endpoint = base::ParseURL(url);
    if (resp->StatusCode == 403 && endpoint && !endpoint->Hostname().empty()) {
      return base::Fail(base::Error::WithPayload(std::move(text), ConnectionError{.Host = endpoint->Hostname()}));
    }
    return base::Fail(std::move(text));
  }
  if (resp->BodyTruncated || resp->Body.size() > catalog::kMaxCatalog)
    return base::Fail("release catalog exceeds size limit");
  return VerifyCatalog(resp->Body, source.public_key, base::Time::FromSys(std::chrono::system_clock::now()));
}

bool Eligible(const Policy& policy, const Release& release, const base::Time& now) {
  if (policy.update_policy == "pinned") return release.version == policy.version;
  // Only "delayed" waits; a delay another channel carries (an unchecked
  // policy) must not hold a release back or let a future one through.
  const int64_t delay = policy.update_policy == "delayed" ? std::max<int64_t>(policy.delay_hours, 0) : 0;
  return !release.withdrawn && !(release.published > now.Add(-std::chrono::hours(delay)));
}

base::Result<Release> SelectRelease(const Policy& policy, const base::Time& now, const Catalog& catalog) {
  const Release* best = nullptr;
  for (const Release& r : catalog.releases) {
    // Eligible accepts a pinned release even when withdrawn, so the withdrawn test here is what
    // refuses it.
    if (r.protocol != 2 || r.withdrawn || !Eligible(policy, r, now)) continue;
    // The comparison is strict, so of versions that compare equal the first listed stays.
    if (best == nullptr || VersionLess(best->version, r.version)) best = &r;
  }
  if (best == nullptr) return base::Fail("no compatible release satisfies the upgrade policy");
  return *best;
}

bool CatalogVersion(std::string_view v) {
  // The numbers themselves are dropped; only the answer whether they could be read matters.
  uint64_t fields[4];
  return runtimeversion::IsStableVersion(v) && catalog::versionFields(v, fields);
}

bool VersionLess(std::string_view a, std::string_view b) {
  uint64_t x[4], y[4];
  // The results can be ignored because an unreadable version leaves all four fields 0.
  catalog::versionFields(a, x);
  catalog::versionFields(b, y);
  for (int i = 0; i < 4; ++i)
    if (x[i] != y[i]) return x[i] < y[i];
  return false;
}

}  // namespace velmor::managed
