/*
 * Tests packing end to end on real directories: the layer's contents and digests, repeatable
 * output, refusals, the build callback and its lock, and files changing during the copy. Most
 * tests fill a fixture project, call Create, and inspect the artifact together with the project's
 * scratch directory, where the temporary layer shows up. A successful artifact must be closed
 * after its layer has been read, since closing removes the file. The mid-copy test calls the layer
 * builder directly with its own sink, because it needs to act while bytes are flowing.
 */
#include "pack/create.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "manifest/manifest.h"
#include "pack/layer.h"
#include "pack/project_fixture.h"
#include "repository/repository.h"

namespace velmor::pack {
namespace create_test {

using fixture::InventoryOf;
using fixture::PathsOf;
using fixture::Project;
using fixture::Shell;
namespace fs = std::filesystem;

const base::Context& Ctx() {
  static base::Context ctx = base::Context::Background();
  return ctx;
}

std::string ReadLayer(const Artifact& a) {
  auto r = a.LayerSource->Open();
  EXPECT_TRUE(r);
  std::string out;
  char buf[65536];
  for (;;) {
    auto rr = (*r)->Read(buf, sizeof buf);
    // Bytes are appended before the end is tested, so data that arrives together with the
    // end-of-file flag is kept.
    out.append(buf, static_cast<std::size_t>(rr.n));
    if (rr.eof || rr.err) break;
  }
  EXPECT_TRUE((*r)->Close());
  return out;
}

// A project with everything the walk must decide about: ignored tool
// directories and secrets, the project's own rules, a nested manifest,
// execute bits, and paths only PAX can carry.
void RichProject(const Project& p) {
  p.NodePackage();
  // The last rule, trimmed of its spaces, names the manifest itself. The root manifest is still
  // expected in the package, while docs/sub/ziruvovod.yaml drops out because a rule is also
  // compared with a path's last component.
  p.Write(".ziruvovodignore", "# local\n\nsecret/\n*.log\n  ziruvovod.yaml  \n");
  // The last component is 101 + 3 = 104 bytes long, over the 100 bytes of a plain tar header's
  // name field.
  p.Write("dist/" + std::string(101, 'x') + ".js", "long\n");
  p.Write("dist/d\xc3\xa9j\xc3\xa0-vu.js", "accents\n");
  p.Write("docs/sub/ziruvovod.yaml", "not the manifest\n");
  p.Write("assets/tool.sh", "#!/bin/sh\n", 0744);
  p.Write(".git/HEAD", "ref: refs/heads/main\n");
  p.Write("node_modules/left-pad/index.js", "module.exports = 1\n");
  p.Write(".env", "TOKEN=1\n");
  // The built-in rule ".env" does not match this name; ".env.*" does.
  p.Write(".env.local", "TOKEN=2\n");
  p.Write("coverage/lcov.info", "x\n");
  p.Write("tmp/scratch", "x\n");
  p.Write("Dockerfile", "FROM scratch\n");
  p.Write("secret/key", "x\n");
  p.Write("build.log", "x\n");
  // In "*.log" the star cannot cross "/", so the rule fails on the whole path and matches through
  // the last component, "build.log".
  p.Write("lib/build.log", "x\n");
}

TEST(Create, LayerMatchesItsInventoryInEveryReaderAndImports) {
  Project p;
  RichProject(p);
  auto a = Create(Ctx(), Options{.Dir = p.dir});
  ASSERT_TRUE(a) << a.error().message();
  // The inventory is in byte order of the paths, with "." before letters and "ziruvovod.yaml"
  // last. That differs from the tar itself, where the manifest is the first entry.
  const std::vector<std::string> want = {".ziruvovodignore",
                                         "assets/tool.sh",
                                         "dist/d\xc3\xa9j\xc3\xa0-vu.js",
                                         "dist/index.js",
                                         "dist/" + std::string(101, 'x') + ".js",
                                         "package.json",
                                         "ziruvovod.yaml"};
  EXPECT_EQ(PathsOf(a->Files), want);
  EXPECT_EQ(a->Name, "team/reviewer");
  EXPECT_EQ(a->Version, "1.2.0");
  EXPECT_EQ(a->Runtime, "typescript");
  EXPECT_EQ(a->RuntimeName, "node");

  std::string layer = ReadLayer(*a);
  // The explicit length is needed because the literal contains zero bytes; without it the expected
  // string would end after three bytes.
  EXPECT_EQ(layer.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  EXPECT_EQ(a->LayerDigest, "sha256:" + base::Sha256Hex(layer));
  EXPECT_EQ(a->Size, static_cast<int64_t>(layer.size() + a->Config.size() + a->Manifest.size()));
  velmor::testing::WriteFile(p.tmp / "layer.tar.gz", layer);
  // The manifest leads the tar whatever the walk order.
  EXPECT_TRUE(Shell("tar -tzf '" + (p.tmp / "layer.tar.gz") + "'").starts_with("ziruvovod.yaml\n"));
  // Each reader unpacks into its own directory, and the inventory rebuilt from there must equal
  // the one recorded while packing. A header that just one of them misreads would show up here.
  for (const std::string tool : {"tar", "bsdtar", "python3"}) {
    SCOPED_TRACE(tool);
    std::string out = p.tmp / ("x-" + tool);
    fs::create_directories(out);
    std::string layer_path = p.tmp / "layer.tar.gz";
    if (tool == "python3") {
      Shell("python3 -c 'import sys,tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' '" + layer_path +
            "' '" + out + "'");
    } else {
      Shell(tool + " -xzf '" + layer_path + "' -C '" + out + "'");
    }
    EXPECT_EQ(InventoryOf(out), a->Files);
    EXPECT_EQ(velmor::testing::ReadFile(out + "/ziruvovod.yaml"), a->ZiruvovodManifest);
  }

  auto cfg = DecodeArtifactConfig(a->Config);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Files, a->Files);
  EXPECT_TRUE(ValidateFileInventory(cfg->Files));
  auto m = manifest::Parse(a->ZiruvovodManifest);
  ASSERT_TRUE(m);
  // The annotations, config, inventory and parsed manifest must agree with one another, not just
  // decode separately.
  auto meta = ValidateArtifactMetadata(a->OCIManifest.Annotations, cfg->Files, *cfg, *m);
  EXPECT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(a->ConfigDigest, a->OCIManifest.Config.Digest);
  EXPECT_EQ(a->ManifestDigest, "sha256:" + base::Sha256Hex(a->Manifest));

  repository::Repository repo{.Root = p.tmp / "repository-v1", .DefaultRegistry = "reg.example",
                              .DefaultNamespace = "acme"};
  fs::create_directories(repo.Root);
  ASSERT_TRUE(repo.init());
  // The import comes before Close, while the layer can still be read from its temporary file.
  auto rec = repo.ImportPacked(Ctx(), *a, "reviewer:1.2.0");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->ManifestDigest, a->ManifestDigest);

  // The one scratch file is the layer held by the open artifact. Close removes it, after which the
  // source can no longer be opened.
  EXPECT_EQ(p.ScratchFiles().size(), 1u);
  ASSERT_TRUE(a->Close());
  EXPECT_TRUE(p.ScratchFiles().empty());
  EXPECT_FALSE(a->LayerSource->Open());
}

TEST(Create, SameTreeGivesTheSameBytes) {
  Project p;
  RichProject(p);
  auto a = Create(Ctx(), Options{.Dir = p.dir});
  ASSERT_TRUE(a);
  // Times and owners of the files play no part.
  ASSERT_EQ(::utimes(p.Path("dist/index.js").c_str(), nullptr), 0);
  auto b = Create(Ctx(), Options{.Dir = p.dir});
  ASSERT_TRUE(b);
  // Both artifacts are still open here, each backed by its own temporary file.
  EXPECT_EQ(ReadLayer(*a), ReadLayer(*b));
  EXPECT_EQ(a->Config, b->Config);
  EXPECT_EQ(a->Manifest, b->Manifest);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(b->Close());
}

TEST(Create, ImageRuntimeWithOnlyTheManifest) {
  Project p;
  // The manifest gives no version, so "latest" must reach both the artifact and the annotations.
  // The short image name is expected back in its full form, with registry and "library/" added.
  p.Write("ziruvovod.yaml", "name: team/scan\nruntime:\n  image: alpine:3.20\n  command: [scan, --all]\n");
  auto a = Create(Ctx(), Options{.Dir = p.dir});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(PathsOf(a->Files), std::vector<std::string>{"ziruvovod.yaml"});
  EXPECT_EQ(a->Runtime, "custom");
  EXPECT_EQ(a->Version, "latest");
  EXPECT_EQ(a->OCIManifest.Annotations.at("org.opencontainers.image.version"), "latest");
  EXPECT_EQ(a->OCIManifest.Annotations.at("ai.quillon.version"), "latest");
  auto cfg = DecodeArtifactConfig(a->Config);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->RuntimeImage, "docker.io/library/alpine:3.20");
  EXPECT_EQ(cfg->RuntimeName, "");
  EXPECT_TRUE(a->Close());
}

TEST(Create, ConfigBytesAreExact) {
  ArtifactConfig c{.Created = "1970-01-01T00:00:00Z", .Name = "a<b>", .FullName = "team/a&b", .Version = "latest",
                   .Runtime = "custom", .Files = {File{"ziruvovod.yaml", 3, std::string(64, 'a'), 420}}};
  EXPECT_EQ(EncodeArtifactConfig(c),
            R"({"created":"1970-01-01T00:00:00Z","name":"a\u003cb\u003e","full_name":"team/a\u0026b",)"
            R"("version":"latest","runtime":"custom","files":[{"path":"ziruvovod.yaml","size":3,"sha256":")" +
                std::string(64, 'a') + R"(","mode":420}]})");
}

// Every failure leaves the temporary directory as it was.
TEST(Create, FailuresNameTheirCauseAndLeaveNoLayer) {
  // Each case gets a fresh project from setup. The loop fills in options.Dir, and want need only
  // be part of the error message.
  struct Case {
    std::string name;
    std::function<void(const Project&)> setup;
    Options options;
    std::string want;
  };
  auto base_project = [](const Project& p) { p.NodePackage(); };
  std::vector<Case> cases = {
      {"builder", base_project, {.Builder = "podman"}, R"(unsupported builder "podman"; supported builders: local, docker)"},
      {"link in tree",
       [](const Project& p) {
         p.NodePackage();
         // Even a link to a sibling file is refused in the walked tree, while the manifest may be
         // a link as long as it stays inside the project.
         p.Link("dist/alias.js", "index.js");
       },
       {},
       "unsupported package file type: dist/alias.js"},
      {"fifo",
       [](const Project& p) {
         p.NodePackage();
         ASSERT_EQ(::mkfifo(p.Path("dist/pipe").c_str(), 0644), 0);
       },
       {},
       "unsupported package file type: dist/pipe"},
      {"leftover publication",
       [](const Project& p) {
         p.NodePackage();
         p.Write(".dist-ziruvovod-stage-0123/index.js", "x");
       },
       {},
       "project holds .dist-ziruvovod-stage-0123, left by an interrupted dist publication; build the project again "
       "to recover it"},
      {"missing entry point",
       [](const Project& p) {
         p.NodePackage();
         fs::remove(p.Path("dist/index.js"));
       },
       {},
       R"(runtime entrypoint "dist/index.js" is missing from packed files; build output is not ready)"},
      {"ignored detection entry point",
       [](const Project& p) {
         p.NodePackage(std::string(fixture::kNodeYAML) + "detection:\n  entrypoint: dist/detect.js\n");
         p.Write("dist/detect.js", "x");
         // The detector exists on disk, so the check before packing passes. This rule then keeps
         // it out of the inventory, and the later check on the packed files has to catch it.
         p.Write(".ziruvovodignore", "detect.js\n");
       },
       {},
       R"(detection entrypoint "dist/detect.js" is missing from packed files; check build output and .ziruvovodignore)"},
      {"detection entry point not a file",
       [](const Project& p) {
         // A directory opens without error under O_PATH, so it is the regular-file test that
         // refuses it.
         p.NodePackage(std::string(fixture::kNodeYAML) + "detection:\n  entrypoint: dist\n");
       },
       {},
       R"(detection entrypoint "dist" must be a regular file)"},
      {"unreadable ignore file",
       [](const Project& p) {
         p.NodePackage();
         // A directory can be opened for reading, so LoadIgnore gets past the open and refuses it
         // by its type.
         fs::create_directories(p.Path(".ziruvovodignore"));
       },
       {},
       "read .ziruvovodignore: not a regular file"},
      {"manifest link leaving the project",
       [](const Project& p) {
         // The target is a valid manifest that exists, so the refusal can come only from the link
         // leading out of the project root.
         velmor::testing::WriteFile(p.tmp / "outside.yaml", fixture::kNodeYAML);
         p.Link("ziruvovod.yaml", "../outside.yaml");
       },
       {},
       "path escapes"},
      {"build without builder", base_project, {.Build = true}, "build dependency is required"},
      {"name with tag", base_project, {.NameOverride = " acme/tool:1.0 "}, "--name must not include a tag; version comes from ziruvovod.yaml"},
      {"name with digest", base_project, {.NameOverride = "acme/tool@sha256:00"}, "--name must not include a digest"},
      {"name without parser", base_project, {.NameOverride = "acme/tool"}, "reference parser dependency is required for --name"},
      {"name the parser refuses",
       base_project,
       {.NameOverride = "acme/tool", .ParseReference = [](std::string_view) -> base::Result<oci::Reference> {
          // This case and the other name cases fail after the layer has been handed to its source,
          // so they exercise removal by closing the source rather than by the scope guard.
          return base::Fail("bad reference");
        }},
       "invalid --name: bad reference"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    c.setup(p);
    c.options.Dir = p.dir;
    auto a = Create(Ctx(), c.options);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message().find(c.want), std::string::npos) << a.error().message();
    // The project is new for each case, so a file found here was left by this call.
    EXPECT_TRUE(p.ScratchFiles().empty());
  }
}

TEST(Create, NameOverrideIsKeptAsWrittenAfterTheBuild) {
  Project p;
  p.NodePackage();
  int builds = 0;
  std::string seen;
  Options o{.Dir = p.dir,
            .NameOverride = "  localhost:5000/tool ",
            .Build = true,
            .ParseReference = [&](std::string_view t) -> base::Result<oci::Reference> {
              seen = std::string(t);
              // The parser returns an empty reference, yet the name is expected unchanged: the
              // parser's answer decides whether the name is accepted, not how it is written. The
              // text reaches it already trimmed, and the colon before the slash is a port, not a
              // tag.
              return oci::Reference{};
            },
            .BuildProject = [&](const base::Context&, const BuildOptions& b) -> base::Status {
              builds++;
              EXPECT_EQ(b.Dir, p.dir);
              return base::Ok();
            }};
  auto a = Create(Ctx(), o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(seen, "localhost:5000/tool");
  EXPECT_EQ(a->Name, "localhost:5000/tool");
  // The manifest's own name survives the override in this annotation.
  EXPECT_EQ(a->OCIManifest.Annotations.at("ai.quillon.full_name"), "team/reviewer");
  EXPECT_TRUE(a->Close());
}

// The lock a build leaves in its slot is released only once the layer
// has been written from the output it published.
TEST(Create, KeepsTheBuildsLockUntilTheOutputIsPacked) {
  Project p;
  p.NodePackage();
  std::vector<std::string> layersAtRelease;
  bool released = false;
  Options o{.Dir = p.dir,
            .Build = true,
            .BuildProject = [&](const base::Context&, const BuildOptions& b) -> base::Status {
              EXPECT_NE(b.Lock, nullptr);
              if (b.Lock != nullptr) {
                // A shared_ptr built from a null pointer with a deleter still runs that deleter
                // when its last owner goes. This makes it a probe for the moment Create lets go of
                // the slot.
                b.Lock->lock = std::shared_ptr<void>(nullptr, [&](void*) {
                  released = true;
                  // The listing has to be taken inside the deleter, because after Create returns
                  // it would no longer show what existed at the release.
                  layersAtRelease = p.ScratchFiles();
                });
              }
              return base::Ok();
            }};
  auto a = Create(Ctx(), o);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(released);
  ASSERT_EQ(layersAtRelease.size(), 1u);
  // Taking config and manifest off the total leaves the layer's size, so the file must hold the
  // whole layer, not just exist.
  EXPECT_EQ(fs::file_size(p.scratch + "/" + layersAtRelease[0]), static_cast<std::uintmax_t>(a->Size) -
                                                                     a->Config.size() - a->Manifest.size());
  EXPECT_TRUE(a->Close());
}

TEST(Create, ManifestThroughALinkInsideTheProject) {
  Project p;
  p.NodePackage();
  fs::create_directories(p.Path("config"));
  fs::rename(p.Path("ziruvovod.yaml"), p.Path("config/real.yaml"));
  p.Link("ziruvovod.yaml", "config/real.yaml");
  auto a = Create(Ctx(), Options{.Dir = p.dir});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ZiruvovodManifest, fixture::kNodeYAML);
  // The manifest is packed under its root name, not that of the link's target, and its content is
  // the target's.
  EXPECT_EQ(a->Files.back().Path, "ziruvovod.yaml");
  EXPECT_TRUE(a->Close());
}

TEST(Create, CancelledPackingLeavesNoLayer) {
  Project p;
  p.NodePackage();
  auto [cctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  auto a = Create(cctx, Options{.Dir = p.dir});
  ASSERT_FALSE(a);
  EXPECT_TRUE(p.ScratchFiles().empty());
}

// A file that changes while it is copied: the sink runs while the big
// file's bytes stream through, and changes it under the reader.
TEST(CollectAndBuildLayerTo, FileChangingMidCopy) {
  struct Case {
    std::string name;
    // Receives the full path of big.bin and runs inside the sink, in the middle of the copy.
    std::function<void(const std::string&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"shrinks", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 1), 0); },
       "package file changed while reading: big.bin"},
      {"grows",
       [](const std::string& f) {
         // A tar entry states its size ahead of its data, so the appended bytes have no room and
         // are refused instead of being cut off.
         FILE* out = std::fopen(f.c_str(), "a");
         std::fputs("more", out);
         std::fclose(out);
       },
       "tar: write past the entry's declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.Write("ziruvovod.yaml", "name: team/scan\nruntime:\n  image: alpine:3.20\n  command: [scan]\n");
    std::string noise;
    noise.reserve(4 << 20);
    // A fixed seed gives the same noise on each run. It has to be incompressible: a repetitive 4
    // MiB file would shrink so far that the sink might not see the megabyte it waits for.
    uint64_t x = 88172645463325252ull;
    while (noise.size() < (4u << 20)) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      noise.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    p.Write("big.bin", noise);
    auto root = base::ConfinedRoot::Open(p.dir);
    ASSERT_TRUE(root);
    auto pm = ReadProjectManifest(*root);
    ASSERT_TRUE(pm);
    bool changed = false;
    std::size_t seen = 0;
    // Past the first megabyte of compressed noise the copy of big.bin is
    // under way (the gzip header alone goes out with the manifest).
    auto sink = [&](std::string_view data) -> base::Status {
      seen += data.size();
      // The flag limits the change to one time. Triggering after 1 MiB of output leaves roughly 3
      // MiB of the file still to copy.
      if (!changed && seen > (1u << 20)) {
        changed = true;
        c.change(p.Path("big.bin"));
      }
      return base::Ok();
    };
    auto files = CollectAndBuildLayerTo(Ctx(), *root, sink, pm->bytes, pm->manifest, nullptr);
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().message().find(c.want), std::string::npos) << files.error().message();
  }
}

// Another process swaps a file for a different one again and again while
// packing runs: every outcome is a consistent package or a named refusal.
TEST(Create, FileSwappedByAnotherProcess) {
  Project p;
  p.NodePackage();
  p.Write("dist/a.js", std::string(1 << 16, 'a'));
  p.Write("dist/b.js", std::string(1 << 15, 'b'));
  // The copy goes to dist/t and is then renamed over a.js, so a reader opening a.js gets a whole
  // file, old or new. The walk may also come across dist/t itself, which accounts for some of the
  // refusals accepted below.
  std::string swapper = "for i in $(seq 100); do cp '" + p.Path("dist/b.js") + "' '" + p.Path("dist/t") + "' && mv -f '" +
                        p.Path("dist/t") + "' '" + p.Path("dist/a.js") + "'; done";
  // Nothing between here and the join may leave the test early, since destroying a joinable thread
  // ends the process. That is why the loop uses EXPECT and not ASSERT.
  std::thread t([&] { EXPECT_EQ(std::system(swapper.c_str()), 0); });
  int ok = 0;
  for (int i = 0; i < 20; i++) {
    auto a = Create(Ctx(), Options{.Dir = p.dir});
    if (!a) {
      const std::string& msg = a.error().message();
      bool known = msg.find("package file changed while") != std::string::npos ||
                   msg.find("unsupported package file type: dist/t") != std::string::npos ||
                   base::IsNotExist(a.error());
      EXPECT_TRUE(known) << msg;
      continue;
    }
    ok++;
    for (const File& f : a->Files) {
      if (f.Path == "dist/a.js") {
        // The sizes are 65536 before the first swap and 32768 after it; a value in between would
        // mean a mixed file was recorded.
        EXPECT_TRUE(f.Size == (1 << 16) || f.Size == (1 << 15));
      }
    }
    EXPECT_TRUE(a->Close());
  }
  t.join();
  EXPECT_TRUE(p.ScratchFiles().empty());
  (void)ok;
}

}  // namespace create_test
}  // namespace velmor::pack
