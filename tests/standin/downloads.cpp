#include "standin/downloads.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "standin/families.h"

namespace velmor::standin {
namespace downloads {
namespace {

// One deleter serves three OpenSSL types: the pointer type held by the unique_ptr picks the
// overload.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// The faults stay beside the release because some act only when an answer is made (redirect,
// withdrawn, absent, wrong catalog digest); the others are already part of the stored bytes.
struct Published {
  PublishedRelease release;
  ReleaseFaults faults;
};

struct downloadsState {
  // Not recursive. sign, adopt, catalogPayload and catalogDocument do not lock it, so the public
  // functions that call them take it first.
  std::mutex mu;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string public_key;  // 32 raw bytes
  std::string private_pem;
  CatalogFault fault = CatalogFault::kNone;
  std::map<std::string, Published> releases;
  std::map<std::string, PublishedMDMPackage> mdm_packages;
  std::map<std::string, std::string> mdm_signatures;  // version to base64, absent when missing
  std::map<std::string, std::string> mdm_feeds;       // channel to document

  downloadsState() { adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

  // Takes ownership of k and frees the key held before. private_pem is cleared first and filled
  // only when the export succeeds, so an empty private_pem tells UseCatalogKey that the key could
  // not be written out.
  void adopt(EVP_PKEY* k) {
    key.reset(k);
    private_pem.clear();
    std::size_t len = 32;
    public_key.resize(32);
    if (key) EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key.data()), &len);
    std::unique_ptr<BIO, KeyFree> bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the PEM unencrypted.
    if (key && bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      char* data = nullptr;
      // data points into memory that the BIO owns, so it is copied before bio goes out of scope.
      long n = BIO_get_mem_data(bio.get(), &data);
      private_pem.assign(data, static_cast<std::size_t>(n));
    }
  }

  // Returns the raw 64-byte signature, or an empty string when OpenSSL fails. Ed25519 hashes
  // internally, hence the null digest and the one-shot EVP_DigestSign in place of update and final
  // calls.
  std::string sign(std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, KeyFree> md(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      return {};
    return sig;
  }
};

// ---- archives: ustar headers written here, so that the faults can make
// entries no well-behaved writer would ----

void octal(char* field, std::size_t width, uint64_t value) {
  // Zero-padded octal with a closing NUL: width 8 and value 0644 give "0000644". The value must
  // fit in width - 1 digits, as only that many are copied.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Appends one header block and its content. A nonzero zeros replaces data with that many NUL
// bytes, so a huge entry needs no buffer from the caller. name and link are cut at 100 bytes, the
// size of their header fields; there is no prefix or long-name record.
void appendEntry(std::string& tar, std::string_view name, char type, uint32_t mode, std::string_view data,
                 std::string_view link = {}, uint64_t zeros = 0) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  octal(h + 100, 8, mode);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  uint64_t size = zeros > 0 ? zeros : data.size();
  octal(h + 124, 12, size);
  octal(h + 136, 12, 1700000000);
  h[156] = type;
  if (!link.empty()) std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  // The literal is split because "\000" would be read as a single octal escape; the field needs
  // one NUL and then the two characters 00.
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // The header checksum is defined with its own field counted as eight spaces, so this must come
  // after every other field is set and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits, a NUL and a space fill the field. Six are enough, since 512 bytes of 255 add up to
  // only 0377000.
  octal(h + 148, 7, sum);
  h[155] = ' ';
  tar.append(h, sizeof h);
  if (zeros > 0) {
    tar.append(zeros + (512 - zeros % 512) % 512, '\0');
    return;
  }
  tar.append(data);
  // Pads to a full 512-byte block: 27 bytes of data get 485 NULs. The outer remainder makes it 0,
  // not 512, when data already ends on a block boundary.
  tar.append((512 - data.size() % 512) % 512, '\0');
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  // All input is given at once, so each round only drains another 64 KiB of output until deflate
  // reports Z_STREAM_END.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  return out;
}

// archive must be the bytes that will be served, after any truncation. version and artifact go
// into the JSON unescaped. The second artifact, with an all-zero digest, gives readers an entry
// they have to pass over.
std::string manifestFor(const std::string& version, const std::string& artifact, std::string_view archive,
                        const ReleaseFaults& f) {
  std::string checksum = base::Sha256Hex(archive);
  if (!f.bare_hex_checksum) checksum = "sha256:" + checksum;
  std::string doc = fmt::format(R"({{"schemaVersion":1,"version":"{}","artifacts":{{"{}":"{}","velmor_{}_other_os.tar.gz":"sha256:{}"}}}})",
                                version, artifact, checksum, version, std::string(64, '0'));
  // The spaces go before the closing brace, so the document still parses. A 300-byte manifest gets
  // 1048277 of them and ends at 1048577 bytes.
  if (f.manifest_oversized) doc.insert(doc.size() - 1, std::string((1 << 20) + 1 - doc.size(), ' '));
  return doc;
}

// Times are taken relative to now on each call, so the catalog does not go stale during a long
// run. Releases come out in the string order of their versions, as the map keeps them.
std::string catalogPayload(downloadsState& st) {
  base::Time now = base::Time::FromSys(std::chrono::system_clock::now());
  base::JSON releases = base::JSON::array();
  for (const auto& [version, p] : st.releases) {
    if (p.faults.absent_from_catalog) continue;
    base::JSON r = base::JSON::object();
    r["version"] = version;
    r["published"] = base::FormatRFC3339(now.Add(-std::chrono::hours(1)));
    // Hashing altered text gives a well-formed digest that fails only when compared with the
    // manifest.
    r["manifest_sha256"] = p.faults.catalog_digest_wrong ? base::Sha256Hex("not " + p.release.manifest)
                                                         : p.release.manifest_sha256;
    r["protocol"] = 2;
    if (p.faults.withdrawn) r["withdrawn"] = true;
    releases.push_back(std::move(r));
  }
  base::JSON doc = base::JSON::object();
  doc["schema"] = 2;
  doc["generated"] = base::FormatRFC3339(now.Add(st.fault == CatalogFault::kGeneratedInFuture
                                                     ? std::chrono::minutes(6)
                                                     : -std::chrono::minutes(1)));
  // kExpired puts expires one minute in the past, the same instant as generated.
  doc["expires"] = base::FormatRFC3339(now.Add(st.fault == CatalogFault::kExpired ? -std::chrono::minutes(1)
                                                                                  : std::chrono::hours(24)));
  doc["releases"] = std::move(releases);
  return base::Write(doc);
}

// The signature covers the exact payload bytes that are then base64-encoded, so a reader must
// verify the decoded bytes and not JSON it has written again.
std::string catalogDocument(downloadsState& st) {
  std::string payload = catalogPayload(st);
  std::string sig = st.sign(payload);
  // Flipping one bit after signing keeps the length and the base64 valid, so only verification can
  // fail.
  if (st.fault == CatalogFault::kBadSignature && !sig.empty()) sig[0] = static_cast<char>(sig[0] ^ 1);
  base::JSON env = base::JSON::object();
  env["payload"] = base::Base64Encode(payload, base::Base64Variant::kStd);
  env["signature"] = base::Base64Encode(sig, base::Base64Variant::kStd);
  return base::Write(env);
}

}  // namespace
}  // namespace downloads

// The layout faults have a precedence: executable_symlink wins over executable_only_in_bin, and
// the 0644 mode and the second name count only when neither is set.
std::string ReleaseArchive(std::string_view executable, const ReleaseFaults& f) {
  std::string tar;
  downloads::appendEntry(tar, "LICENSE", '0', 0644, "Licensed for testing only.\n");
  // Placed ahead of the executable, so a reader has to get through 135266304 bytes before it finds
  // velmor.
  if (f.archive_129mib) downloads::appendEntry(tar, "padding", '0', 0644, {}, {}, uint64_t{129} << 20);
  if (f.executable_symlink) {
    downloads::appendEntry(tar, "bin/real", '0', 0755, executable);
    downloads::appendEntry(tar, "velmor", '2', 0777, {}, "bin/real");
  } else if (f.executable_only_in_bin) {
    downloads::appendEntry(tar, "bin/velmor", '0', 0755, executable);
  } else {
    downloads::appendEntry(tar, "velmor", '0', f.executable_mode_0644 ? 0644 : 0755, executable);
    if (f.executable_both_names) downloads::appendEntry(tar, "./velmor", '0', 0755, executable);
  }
  // Two zero blocks mark the end of a tar.
  tar.append(1024, '\0');
  return downloads::gzip(tar);
}

// Only the faults outside the archive's layout work here; those that shape the tar entries take
// effect in ReleaseArchive.
PublishedRelease PublishReleaseArchive(StandIn& s, std::string version, std::string archive,
                                       const ReleaseFaults& faults, std::string os, std::string arch) {
  PublishedRelease rel;
  rel.version = version;
  rel.artifact = fmt::format("velmor_{}_{}_{}.tar.gz", version, os, arch);
  // Must come before manifestFor, so that the checksum matches the shortened bytes.
  if (faults.archive_truncated) archive.resize(archive.size() / 2);
  rel.archive = std::move(archive);
  rel.manifest = downloads::manifestFor(version, rel.artifact, rel.archive, faults);
  rel.manifest_sha256 = base::Sha256Hex(rel.manifest);
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  // The key is the version alone: publishing the same version for another os or arch replaces the
  // earlier one.
  st->releases[version] = {rel, faults};
  return rel;
}

PublishedRelease PublishRelease(StandIn& s, std::string version, std::string_view executable,
                                const ReleaseFaults& faults, std::string os, std::string arch) {
  return PublishReleaseArchive(s, std::move(version), ReleaseArchive(executable, faults), faults, std::move(os),
                               std::move(arch));
}

void SetCatalogFault(StandIn& s, CatalogFault fault) {
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  st->fault = fault;
}

std::string CatalogDocument(StandIn& s) {
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  return downloads::catalogDocument(*st);
}

std::string CatalogKey(StandIn& s) {
  auto st = s.State<downloads::downloadsState>();
  return base::Base64Encode(st->public_key, base::Base64Variant::kStd);
}

std::string CatalogPrivateKeyPEM(StandIn& s) { return s.State<downloads::downloadsState>()->private_pem; }

// On success the old key is gone and later catalogs carry the new signature, so a CatalogKey value
// read earlier no longer verifies them. A rejected pem leaves the current key in place.
bool UseCatalogKey(StandIn& s, std::string_view pem) {
  std::unique_ptr<BIO, downloads::KeyFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    // EVP_PKEY_free accepts null, so one branch covers both unreadable input and a key of another
    // type.
    EVP_PKEY_free(key);
    return false;
  }
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  st->adopt(key);
  return !st->private_pem.empty();
}

std::string DownloadsURL(const StandIn& s) { return s.Origin() + "/cli"; }

std::string MDMChannelFeed(std::string_view version, std::string_view manifest_sha256) {
  return fmt::format(R"({{"schema_version":1,"managed_package":{{"version":"{}","manifest_sha256":"{}"}}}})", version,
                     manifest_sha256);
}

PublishedMDMPackage PublishMDMPackage(StandIn& s, std::string version, std::string package, std::string signature_b64,
                                      const MDMPackageFaults& faults) {
  PublishedMDMPackage p;
  p.version = std::move(version);
  // Sets the size to 67108865 bytes, padding with NULs or cutting, before the digest is taken.
  if (faults.package_oversized) package.resize((std::size_t{64} << 20) + 1, '\0');
  p.package = std::move(package);
  p.package_sha256 = base::Sha256Hex(p.package);
  p.manifest = fmt::format(R"({{"schemaVersion":2,"packageSHA256":"{}"}})", p.package_sha256);
  // The manifest is 102 bytes long, so 3995 spaces are added inside the closing brace.
  if (faults.manifest_oversized) p.manifest.insert(p.manifest.size() - 1, std::string(4097 - p.manifest.size(), ' '));
  p.manifest_sha256 = base::Sha256Hex(p.manifest);
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  st->mdm_packages[p.version] = p;
  // Erasing matters when a version is published again: the earlier signature would otherwise be
  // served with the new package.
  if (faults.signature_missing || signature_b64.empty()) st->mdm_signatures.erase(p.version);
  else st->mdm_signatures[p.version] = std::move(signature_b64);
  return p;
}

void SetMDMChannel(StandIn& s, std::string channel, const std::optional<std::string>& version) {
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  if (!version) {
    st->mdm_feeds[channel] = R"({"schema_version":1,"managed_package":null})";
    return;
  }
  auto it = st->mdm_packages.find(*version);
  // An unpublished version still gets a well-formed feed, with a digest of zeros. The digest is
  // fixed here, so publishing the version again calls for another SetMDMChannel.
  std::string digest = it == st->mdm_packages.end() ? std::string(64, '0') : it->second.manifest_sha256;
  st->mdm_feeds[channel] = MDMChannelFeed(*version, digest);
}

void SetMDMChannelDocument(StandIn& s, std::string channel, std::string body) {
  auto st = s.State<downloads::downloadsState>();
  std::lock_guard lk(st->mu);
  st->mdm_feeds[std::move(channel)] = std::move(body);
}

// The handlers keep a reference to s, so s must outlive them.
void RegisterDownloadRoutes(StandIn& s) {
  // No lock here: CatalogDocument takes mu itself, and locking it twice on one thread would
  // deadlock.
  s.HandleOrigin("GET", "/cli/managed.json", [&s](const RecordedRequest&) {
    return Reply::JSON(200, CatalogDocument(s));
  });
  s.HandleOrigin("GET", "/cli/releases/{version}/{file}", [&s](const RecordedRequest& req) {
    auto st = s.State<downloads::downloadsState>();
    std::lock_guard lk(st->mu);
    // Device-management packages are looked up first. A file name that matches none of theirs
    // falls through to the releases, so one version can exist in both maps.
    if (auto mdm = st->mdm_packages.find(req.Params.at("version")); mdm != st->mdm_packages.end()) {
      const PublishedMDMPackage& p = mdm->second;
      const std::string& file = req.Params.at("file");
      const std::string pkg = fmt::format("Velmor-MDM-{}.pkg", p.version);
      if (file == "mdm-release.json") return Reply::JSON(200, p.manifest);
      if (file == pkg) {
        Reply r = Reply::Status(200);
        r.Body = p.package;
        r.ContentType = "application/octet-stream";
        return r;
      }
      if (file == pkg + ".sig") {
        auto sig = st->mdm_signatures.find(p.version);
        if (sig == st->mdm_signatures.end()) return Reply::Status(404);
        Reply r = Reply::Status(200);
        r.Body = sig->second;
        r.ContentType = "text/plain";
        return r;
      }
    }
    auto it = st->releases.find(req.Params.at("version"));
    if (it == st->releases.end()) return Reply::Status(404);
    const downloads::Published& p = it->second;
    const std::string& file = req.Params.at("file");
    if (file == "release-manifest.json") {
      // The target answers 200 with an empty object, so a client that follows the redirect gets
      // valid JSON without any release data.
      if (p.faults.manifest_redirect) return Reply::Redirect("/cli/moved/release-manifest.json");
      return Reply::JSON(200, p.release.manifest);
    }
    if (file == p.release.artifact) {
      Reply r = Reply::Status(200);
      r.Body = p.release.archive;
      r.ContentType = "application/gzip";
      return r;
    }
    return Reply::Status(404);
  });
  s.HandleOrigin("GET", "/cli/{feed}", [&s](const RecordedRequest& req) {
    auto st = s.State<downloads::downloadsState>();
    std::lock_guard lk(st->mu);
    const std::string& feed = req.Params.at("feed");
    if (!feed.ends_with(".json")) return Reply::Status(404);
    // Drops ".json": "stable.json" looks up the channel "stable".
    auto it = st->mdm_feeds.find(feed.substr(0, feed.size() - 5));
    if (it == st->mdm_feeds.end()) return Reply::Status(404);
    return Reply::JSON(200, it->second);
  });
  s.HandleOrigin("GET", "/cli/moved/release-manifest.json", [](const RecordedRequest&) {
    return Reply::JSON(200, "{}");
  });
}

}  // namespace velmor::standin
