// The downloads endpoint under the origin path /cli: the signed release
// catalog (/cli/managed.json), release manifests and platform archives
// (/cli/releases/<version>/...). A test publishes a release made from an
// executable it gives, and switches faults on it or on the catalog.
//
//   auto rel = standin::PublishRelease(*srv, "2026.11.20.2", exe_bytes);
//   updater.base_url = standin::DownloadsURL(*srv);
//   updater.manifest_sha256 = rel.manifest_sha256;
//   managed::CatalogSource src{standin::DownloadsURL(*srv), standin::CatalogKey(*srv)};
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "standin/server.h"

namespace velmor::standin {

// What is wrong with one published release.
struct ReleaseFaults {
  // The manifest answers 302 to another path of the endpoint.
  bool manifest_redirect = false;
  // The manifest is 1 MiB + 1 byte (valid JSON padded with spaces).
  bool manifest_oversized = false;
  // The archive's checksum as bare hex, without "sha256:".
  bool bare_hex_checksum = false;
  // The catalog names a digest that is not the manifest's.
  bool catalog_digest_wrong = false;
  // The catalog marks the release withdrawn, or leaves it out.
  bool withdrawn = false;
  bool absent_from_catalog = false;
  // The archive is cut in half; the manifest names the cut bytes, so the
  // archive reader is what finds it.
  bool archive_truncated = false;
  // A 129 MiB entry comes before the executable.
  bool archive_129mib = false;
  // The executable entry: mode 0644; a symbolic link named velmor instead;
  // both "velmor" and "./velmor"; only "bin/velmor".
  bool executable_mode_0644 = false;
  bool executable_symlink = false;
  bool executable_both_names = false;
  bool executable_only_in_bin = false;
};

struct PublishedRelease {
  std::string version;
  std::string artifact;         // "velmor_<version>_<os>_<arch>.tar.gz"
  std::string manifest;         // the manifest's bytes as served
  std::string manifest_sha256;  // lower-case hex of manifest
  std::string archive;          // the archive's bytes as served
};

// Publishes (or replaces) a release of version whose archive holds
// executable as "velmor" (mode 0755) beside a licence file, for os/arch,
// and lists it in the catalog (protocol 2, published an hour ago).
PublishedRelease PublishRelease(StandIn& s, std::string version, std::string_view executable,
                                const ReleaseFaults& faults = {}, std::string os = "linux",
                                std::string arch = "amd64");
// The same with an archive the test made itself (GNU tar, bsdtar, Python).
PublishedRelease PublishReleaseArchive(StandIn& s, std::string version, std::string archive,
                                       const ReleaseFaults& faults = {}, std::string os = "linux",
                                       std::string arch = "amd64");

// What is wrong with the catalog as a whole.
enum class CatalogFault { kNone, kExpired, kGeneratedInFuture, kBadSignature };
void SetCatalogFault(StandIn& s, CatalogFault fault);

// The catalog as served now (the signed envelope).
std::string CatalogDocument(StandIn& s);
// Standard base64 of the stand-in's catalog key (a fresh Ed25519 key per
// stand-in) and the PEM of its private half, for `openssl pkeyutl`.
std::string CatalogKey(StandIn& s);
std::string CatalogPrivateKeyPEM(StandIn& s);
// Signs the catalog from now on with the Ed25519 private key in pem (an
// executable built to trust that key installs what this stand-in serves);
// false when pem holds no such key.
bool UseCatalogKey(StandIn& s, std::string_view pem);

// Origin() + "/cli".
std::string DownloadsURL(const StandIn& s);

// The archive bytes the stand-in builds: a gzip tar holding executable
// under the layout that faults say, beside a licence file.
std::string ReleaseArchive(std::string_view executable, const ReleaseFaults& faults = {});

// ---- device-management releases: channel feeds /cli/<channel>.json,
// checksum manifests /cli/releases/<version>/mdm-release.json, packages
// Velmor-MDM-<version>.pkg and their signatures beside them (.sig). The
// stand-in serves what the test made (keys and signatures come from
// `openssl`); scripted answers (ScriptOrigin) give 404, 408, 429, 5xx.

struct MDMPackageFaults {
  // The manifest is 4097 bytes (valid JSON padded with spaces); the feed
  // names its digest.
  bool manifest_oversized = false;
  // The package served is 64 MiB plus one byte; the manifest names its
  // digest.
  bool package_oversized = false;
  // The signature answers 404.
  bool signature_missing = false;
};

struct PublishedMDMPackage {
  std::string version;
  std::string manifest;         // as served
  std::string manifest_sha256;  // lower-case hex of manifest
  std::string package;          // as served
  std::string package_sha256;
};

// Publishes package (a gzip tar) as the release version with the base64
// signature given ("" for none), and returns what is served.
PublishedMDMPackage PublishMDMPackage(StandIn& s, std::string version, std::string package, std::string signature_b64,
                                      const MDMPackageFaults& faults = {});
// Points the channel's feed at a published version, or (nullopt) serves a
// feed without a package; a channel never set answers 404.
void SetMDMChannel(StandIn& s, std::string channel, const std::optional<std::string>& version);
// Serves body as the channel's feed, as it is.
void SetMDMChannelDocument(StandIn& s, std::string channel, std::string body);
// The feed document that names version with manifest_sha256.
std::string MDMChannelFeed(std::string_view version, std::string_view manifest_sha256);

void RegisterDownloadRoutes(StandIn& s);

}  // namespace velmor::standin
