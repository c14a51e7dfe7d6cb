// A release fetched from the downloads endpoint: its manifest checked
// against the digest of the signed catalog, its archive against the
// manifest, and the executable taken out of the archive within bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "archiveutil/tar.h"
#include "base/crypto.h"
#include "base/json.h"
#include "selfupdate/installation.h"
#include "selfupdate/internal.h"

namespace velmor::selfupdate {
namespace download {
namespace {

constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::uint64_t kMaxArchive = std::uint64_t{32} << 20;
constexpr std::int64_t kMaxDecompressed = std::int64_t{128} << 20;
constexpr std::int64_t kMaxEntry = std::int64_t{64} << 20;

const base::Error& errTooLarge() {
  static const base::Error e = base::Error::Sentinel("release download exceeds size limit");
  return e;
}

// The archive streamed into anonymous memory and hashed on the way, so
// that it is never held as one string next to the executable it holds.
class ArchiveSink : public http::FileSink {
 public:
  using FileSink::FileSink;
  base::Status Write(std::string_view chunk) override {
    if (Size() + chunk.size() > kMaxArchive) return base::Fail(errTooLarge());
    return FileSink::Write(chunk);
  }
};

// What the tar reader reads: the decompressed stream, cut off with an
// error once it passes its bound.
class BoundedStream : public archiveutil::tarinternal::ByteStream {
 public:
  explicit BoundedStream(archiveutil::tarinternal::ByteStream& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t len) override {
    VELMOR_ASSIGN(std::size_t n, in_.Read(buf, len));
    total_ += static_cast<std::int64_t>(n);
    if (total_ > kMaxDecompressed) return base::Fail("release archive exceeds size limit");
    return n;
  }

 private:
  archiveutil::tarinternal::ByteStream& in_;
  std::int64_t total_ = 0;
};

http::Client noRedirectClient(const Updater& u) {
  if (u.client) return http::Client(u.client->transport(), {.Timeout = u.client->timeout(), .Redirect = {}});
  // The digests are of the bytes as published: no content encoding is
  // asked for, and none is undone.
  return http::Client(http::NewNetworkTransport({.DecodeContent = false}),
                      {.Timeout = std::chrono::seconds(120), .Redirect = {}});
}

base::Result<http::Response> send(const base::Context& ctx, const http::Client& client, std::string url,
                                  std::size_t limit, std::shared_ptr<http::BodySink> sink) {
  http::Request req{.Method = "GET", .URL = std::move(url)};
  req.Headers.Set("User-Agent", "Velmor-CLI-Updater");
  req.MaxBodyBytes = limit + 1;
  req.Sink = std::move(sink);
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    if (resp.error().Is(errTooLarge())) return base::Fail(errTooLarge());
    return base::Fail(resp.error());
  }
  if (resp->StatusCode != 200) return base::Failf("release download returned HTTP {}", resp->StatusCode);
  if (resp->BodyTruncated || (!resp->BodyInSink && resp->Body.size() > limit)) return base::Fail(errTooLarge());
  return resp;
}

struct Manifest {
  std::int64_t schema_version = 0;
  std::string version;
  std::map<std::string, std::string> artifacts;
};

base::Result<std::string> archiveChecksum(std::string_view data, std::string_view version, const std::string& name) {
  auto doc = base::Parse(data);
  if (!doc || !doc->is_object()) return base::Fail("invalid release manifest");
  Manifest m;
  base::ObjectReader r(*doc);
  r.Field("schemaVersion", m.schema_version);
  r.Field("version", m.version);
  r.Field("artifacts", m.artifacts);
  if (!r.Finish() || m.schema_version != 1 || m.version != version) return base::Fail("invalid release manifest");
  auto it = m.artifacts.find(name);
  constexpr std::string_view kPrefix = "sha256:";
  if (it == m.artifacts.end() || !it->second.starts_with(kPrefix) ||
      !internal::lowerHex64(std::string_view(it->second).substr(kPrefix.size())))
    return base::Fail("release manifest has no valid archive checksum");
  return it->second.substr(kPrefix.size());
}

// The one regular, executable entry named velmor or ./velmor.
base::Result<std::string> executableFromArchive(const base::Context& ctx, int fd) {
  archiveutil::tarinternal::GzipStream gz(fd);
  BoundedStream bounded(gz);
  // The bounded stream, not the reader's own allowance, decides what is too much.
  archiveutil::tarinternal::TarReader tar(ctx, bounded, 2 * kMaxDecompressed);
  std::optional<std::string> exe;
  archiveutil::tarinternal::Entry e;
  while (true) {
    VELMOR_ASSIGN(bool more, tar.Next(e));
    if (!more) break;
    if (e.name != "velmor" && e.name != "./velmor") continue;
    bool regular = e.type == '0' || e.type == '\0';
    if (exe || !regular || e.size < 1 || e.size > kMaxEntry || (e.mode & 0111) == 0)
      return base::Fail("invalid release executable");
    std::string data(static_cast<std::size_t>(e.size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      VELMOR_ASSIGN(std::size_t n, tar.ReadData(data.data() + got, data.size() - got));
      if (n == 0) return base::Fail("archive is truncated");
      got += n;
    }
    exe = std::move(data);
  }
  if (!exe) return base::Fail("release archive has no executable");
  return std::move(*exe);
}

std::string_view buildOS() { return "linux"; }

std::string_view buildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace

// Unchecked against the catalog when manifest_sha256 is empty: only
// DownloadVerified, which refuses that, is reachable from outside.
base::Result<std::string> fetch(const Updater& u, const base::Context& parent, std::string_view version) {
  VELMOR_TRY(compareVersions(version, version));
  std::string os = u.os.empty() ? std::string(buildOS()) : u.os;
  std::string arch = u.arch.empty() ? std::string(buildArch()) : u.arch;
  if ((os != "darwin" && os != "linux") || (arch != "amd64" && arch != "arm64"))
    return base::Fail("managed updates support macOS and Linux on amd64 and arm64");
  std::string base = u.base_url.empty() ? std::string(DefaultDownloadsURL()) : u.base_url;
  if (base.ends_with('/')) base.pop_back();
  const base::Context& ctx = parent;
  http::Client client = noRedirectClient(u);

  std::string dir = fmt::format("{}/releases/{}/", base, version);
  VELMOR_ASSIGN(http::Response manifest, send(ctx, client, dir + "release-manifest.json", kMaxManifest, nullptr));
  if (!u.manifest_sha256.empty() && base::Sha256Hex(manifest.Body) != u.manifest_sha256)
    return base::Fail("release manifest does not match signed catalog");
  std::string name = fmt::format("velmor_{}_{}_{}.tar.gz", version, os, arch);
  VELMOR_ASSIGN(std::string checksum, archiveChecksum(manifest.Body, version, name));

  int raw = ::memfd_create("velmor-release", MFD_CLOEXEC);
  if (raw < 0) return base::Fail(base::Error::Errno("memfd_create", errno));
  base::UniqueFd archive(raw);
  auto sink = std::make_shared<ArchiveSink>(archive.get(), kMaxArchive + 1);
  VELMOR_ASSIGN(http::Response got, send(ctx, client, dir + name + "?download=1", kMaxArchive, sink));
  if (!got.BodyInSink || base::HexEncode(sink->Digest()) != checksum)
    return base::Fail("release archive checksum mismatch");
  return executableFromArchive(ctx, archive.get());
}

}  // namespace download

base::Result<std::string> Updater::DownloadVerified(const base::Context& ctx, std::string_view version) const {
  if (!internal::lowerHex64(manifest_sha256)) return base::Fail("signed manifest digest is required");
  return download::fetch(*this, ctx, version);
}

}  // namespace velmor::selfupdate
