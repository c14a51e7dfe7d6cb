// Package layers travel between files and sockets without ever being held
// in memory: a child process pushes and pulls a layer far larger than the
// memory it is allowed, against the registry stand-in in this process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "base/crypto.h"
#include "base/files.h"
#include "oci/digest.h"
#include "oci/registry.h"
#include "standin/registry.h"
#include "support/child_body.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::oci {
namespace registry_stream_test {

constexpr size_t kLayerBytes = size_t{48} << 20;
// Peak resident memory of the child, in KiB, well below the layer's size
// (it runs at about 17 MiB).
constexpr long kPeakLimitKiB = 32 << 10;

int streamBody(const std::vector<std::string>& args) {
  const std::string& host = args.at(0);
  const std::string& path = args.at(1);
  const std::string& layerDigest = args.at(2);
  const base::Context ctx = base::Context::Background();
  auto fail = [](const base::Error& e) {
    std::cerr << e.message() << "\n";
    return 1;
  };
  auto layerSource = blobsource::File(path, layerDigest);
  if (!layerSource) return fail(layerSource.error());
  Descriptor layer{.MediaType = std::string(kZiruvovodLayerMediaType), .Digest = layerDigest,
                   .Size = (*layerSource)->Size()};
  const std::string config = R"({"name":"big"})";
  auto manifest = NewManifest(config, {}, layer);
  if (!manifest) return fail(manifest.error());

  auto client = NewHTTPRegistry();
  client->SetPlainHTTP(true);
  Reference ref{host, "team/big", "v1", ""};
  auto pushed = client->PushSources(ctx, ref, manifest->Bytes,
                                    {SourceBlob{manifest->Manifest.Config, blobsource::Bytes(config)},
                                     SourceBlob{layer, *layerSource}});
  if (!pushed) return fail(pushed.error());
  auto pulled = client->PullSources(ctx, Reference{host, "team/big", "", *pushed});
  if (!pulled) return fail(pulled.error());
  if (auto st = blobsource::Verify(pulled->Blobs[1].Source); !st) return fail(st.error());
  if (auto st = pulled->Close(); !st) return fail(st.error());
  // The peak of this process's own memory (getrusage would report the
  // peak of the parent it was spawned from, which exec keeps).
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return fail(status.error());
  size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return fail(base::Error::New("no VmHWM"));
  std::cout << std::stol(status->substr(at + 6)) << std::flush;
  return 0;
}

const bool kStreamBody = testing::RegisterChildBody("registry-stream", &streamBody);

TEST(Streaming, ALayerLargerThanTheMemoryAllowedGoesUpAndComesBack) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path().c_str());
  const std::string path = tmp / "layer";
  base::Sha256Hasher hasher;
  {
    auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(fd.has_value());
    std::string chunk = base::RandomBytes(1 << 20).value();
    for (size_t done = 0; done < kLayerBytes; done += chunk.size()) {
      chunk[0] = static_cast<char>(done >> 20);
      hasher.Update(chunk);
      ASSERT_TRUE(base::WriteAll(fd->get(), chunk).has_value());
    }
  }
  const std::string digest = "sha256:" + base::HexEncode(hasher.Final());
  auto reg = standin::RegistryStandIn::Start({});
  ASSERT_TRUE(reg.has_value());

  auto child = base::Child::Start(base::Context::Background(),
                                  testing::ChildBodyOptions("registry-stream", {(*reg)->Host(), path, digest}));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto out = child->ReadAll(base::Context::Background(), base::Stream::kStdout, 64);
  auto exit = child->Wait(base::Context::Background());
  ASSERT_TRUE(exit.has_value());
  ASSERT_EQ(exit->exit_code, 0);
  EXPECT_TRUE((*reg)->HasBlob("team/big", digest));
  ASSERT_TRUE(out.has_value());
  const long peakKiB = std::stol(*out);
#if defined(__SANITIZE_ADDRESS__)
  (void)peakKiB;  // the sanitizer's own bookkeeping makes the figure meaningless
#else
  EXPECT_LT(peakKiB, kPeakLimitKiB) << "peak resident memory " << peakKiB << " KiB";
#endif
  // The pull's temporary files went with Close.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    left += e.path().filename().string().starts_with("ziruvovod-blob-");
  }
  EXPECT_EQ(left, 0u);
}

}  // namespace registry_stream_test
}  // namespace velmor::oci
