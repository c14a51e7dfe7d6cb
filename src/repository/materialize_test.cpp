// Materialized trees of real layers: what tar itself extracts, plus the
// attached ziruvovod.yaml and the derived SDK, sealed against every writer.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "oci/digest.h"
#include "oci/manifest.h"
#include "publock/publock.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace materialize_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// DerivedSDKRules replaces this text to test refusal: there a "type" of "commonjs" is rejected, so
// the "module" here is part of what makes the SDK acceptable.
const std::string kSDKPackage =
    R"({"name":"@quillon/sdk","version":"1.2.0","type":"module","main":"./dist/index.js","description":"x"})";
const std::string kSDKIndex = "export function hello() { return \"hello from the sdk\"; }\n";

// The long docs path comes to 138 bytes, past the 100-byte name field of a tar header, and the
// accented one holds UTF-8 bytes, so each archive writer has to encode names its own way. Two
// files outside dist are executable, to show that the mode survives as well as the content.
std::map<std::string, fixture::PackageFile> SDKFiles(const std::string& package_json = kSDKPackage) {
  return {{"dist/index.js", {"console.log(1)\n", true}},
          {"bin/run.sh", {"#!/bin/sh\necho run\n", true}},
          {"docs/" + std::string(120, 'l') + "/long-name.md", {"long\n", false}},
          {"docs/caf\xc3\xa9.txt", {"accent\n", false}},
          {"vendor/ziruvovod-sdk/package.json", {package_json, false}},
          {"vendor/ziruvovod-sdk/dist/index.js", {kSDKIndex, false}},
          {"vendor/ziruvovod-sdk/bin/tool", {"#!/bin/sh\n", true}}};
}

// The package with its layer written by another tool from the same files.
fixture::Package WithLayer(fixture::Package p, const std::string& layer) {
  // The descriptor has to be recomputed before NewManifest runs, because the manifest embeds it.
  // The config is kept, so its file list still describes the package and the new layer must hold
  // the same files.
  p.layer = layer;
  p.layer_desc.Digest = oci::Digest(layer);
  p.layer_desc.Size = static_cast<int64_t>(layer.size());
  auto m = oci::NewManifest(p.config, p.manifest.Manifest.Annotations, p.layer_desc);
  EXPECT_TRUE(m) << m.error().message();
  p.manifest = *m;
  return p;
}

// Writes the files below dir and archives them with writer: "gnu",
// "posix", "bsdtar" or "python".
std::string Layer(const std::map<std::string, fixture::PackageFile>& files, const std::string& writer) {
  // The directory is deleted when the function returns, so the archive is handed back as bytes and
  // not as a path.
  TempDir src;
  std::string tops;
  for (const auto& [path, f] : files) {
    fs::create_directories(fs::path(src / path).parent_path());
    // The chmod after this write fixes the mode exactly, whatever the umask of the test run is.
    WriteFile(src / path, f.content, f.exec ? 0755 : 0644);
    ::chmod((src / path).c_str(), f.exec ? 0755 : 0644);
    // Files only, as packing writes layers.
    tops += " '" + path + "'";
  }
  // The output may sit inside the source directory because the commands name each path to archive
  // and do not recurse.
  std::string out = src / ".layer.tar.gz";
  std::string cmd;
  if (writer == "gnu" || writer == "posix") {
    // Fixed owners, a zero mtime and gzip -n keep run-dependent data out of the archive.
    cmd = "tar -C " + src.path() + " --format=" + writer + " --owner=0 --group=0 --mtime=@0 --no-recursion -cf -" + tops + " | gzip -n > " + out;
  } else if (writer == "bsdtar") {
    // The paths are relative, so bsdtar runs from inside the source directory; -n turns off
    // recursion, as --no-recursion does for GNU tar.
    cmd = "cd " + src.path() + " && bsdtar -n --format=pax -czf " + out + tops;
  } else {
    // The first argument after the script is the output file and the rest are the paths to add.
    // The script stands in single quotes for the shell, so it must not contain one itself.
    cmd = "cd " + src.path() + " && python3 -c 'import sys,tarfile\nwith tarfile.open(sys.argv[1], \"w:gz\", format=tarfile.PAX_FORMAT) as t:\n  [t.add(a, recursive=False) for a in sys.argv[2:]]' " +
          out + tops;
  }
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadFile(out);
}

// Member order matters: repo takes its Root from tmp, so tmp has to be declared first. It is then
// also destroyed last, after the repository object.
struct Repo {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  base::Context ctx = base::Context::Background();
  Repo() { fs::create_directory(repo.Root); }
  // The empty reference imports the package by digest alone. A failed import is recorded without
  // stopping the test and yields a blank Record, so later steps then fail on that.
  Record Import(const fixture::Package& p) {
    auto r = repo.ImportSources(ctx, p.Import(""));
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Record{});
  }
  std::string MaterializedDir() { return repo.Root + "/materialized"; }
  // Lists staging directories still present; an empty result after a build or a refusal means it
  // cleaned up. The iterator throws if the materialized directory does not exist, so call this
  // after a step that creates it.
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(MaterializedDir())) {
      if (e.path().filename().string().starts_with(".stage-")) out.push_back(e.path().string());
    }
    return out;
  }
};

// Returns the raw status of std::system, not the exit code, so compare it with 0 only.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Each writer's layer goes through import and lease, and the result is compared with a tree built
// by the system tar plus the two additions made by hand. The format a layer was written in must
// therefore leave no trace in the tree.
TEST(Materialize, TreeOfEveryWriterEqualsTarPlusAttachedYAMLAndDerivedSDK) {
  bool have_bsdtar = Sh("command -v bsdtar >/dev/null") == 0;
  bool have_node = Sh("command -v node >/dev/null") == 0;
  for (std::string writer : {"gnu", "posix", "bsdtar", "python"}) {
    if (writer == "bsdtar" && !have_bsdtar) continue;
    SCOPED_TRACE(writer);
    Repo r;
    // The YAML is left out of the layer so that the copy in the tree can only come from the
    // attached manifest. The layer built here is replaced on the next line, but the config and its
    // file list are kept.
    auto base_pkg = fixture::MakePackage("acme/tool", "1.0.0", {.files = SDKFiles(), .yaml_in_layer = false});
    auto pkg = WithLayer(base_pkg, Layer(SDKFiles(), writer));
    Record rec = r.Import(pkg);
    auto lease = r.repo.LeaseMaterialized(r.ctx, rec);
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(lease->Path, fs::path(r.repo.Root).lexically_normal().string() + "/materialized/" + Key(rec.Digest));
    EXPECT_TRUE(r.Stages().empty());

    // What tar makes of the layer, with the two additions.
    TempDir want;
    WriteFile(want / "layer.tar.gz", pkg.layer);
    // The path operator binds tighter than +, so want / "x" is a complete path before it is joined
    // into the command.
    ASSERT_EQ(Sh("mkdir " + want / "x" + " && tar -xzf " + want / "layer.tar.gz" + " -C " + want / "x"), 0);
    WriteFile(want / "x/ziruvovod.yaml", pkg.yaml);
    // Only the @quillon parent is created first. If the sdk directory already existed, cp -r would
    // place ziruvovod-sdk inside it instead of copying to that name.
    ASSERT_EQ(Sh("mkdir -p " + want / "x/node_modules/@quillon" + " && cp -r " + want / "x/vendor/ziruvovod-sdk" + " " +
                 want / "x/node_modules/@quillon/sdk"),
              0);
    // diff -r compares names and contents but not permissions, which is why the modes are checked
    // separately below.
    EXPECT_EQ(Sh("diff -r " + want / "x" + " " + lease->Path), 0);
    EXPECT_EQ(ReadFile(lease->Path + "/ziruvovod.yaml"), pkg.yaml);

    // Sealed: nothing writable, executables stay executable.
    TempDir scratch;
    // /222 matches an entry with at least one write bit set, for owner, group or others. The
    // listing goes to a scratch directory because the tree itself must stay unchanged.
    ASSERT_EQ(Sh("find " + lease->Path + " -perm /222 > " + scratch / "w"), 0);
    EXPECT_EQ(ReadFile(scratch / "w"), "");
    struct stat st;
    ASSERT_EQ(::stat((lease->Path + "/node_modules/@quillon/sdk/bin/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(::stat((lease->Path + "/ziruvovod.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    // No other user can change it, whatever it tries.
    if (::geteuid() == 0) {
      // The directories above the tree are opened up so that the other user can reach it.
      // Otherwise the attempts would fail on the way there and prove nothing about the tree's own
      // modes.
      for (const auto& d : {r.tmp.path(), r.repo.Root, r.MaterializedDir()}) ::chmod(d.c_str(), 0755);
      const std::string p = lease->Path;
      // Each attempt is placed between single quotes for sh -c, so it must not contain a single
      // quote.
      for (const std::string& attempt :
           {"touch " + p + "/new", "echo x >> " + p + "/dist/index.js", "rm -f " + p + "/dist/index.js",
            "mkdir " + p + "/d", "chmod u+w " + p + "/dist/index.js", "mv " + p + "/dist " + p + "/moved",
            "ln -s /tmp " + p + "/link", "echo x > " + p + "/node_modules/@quillon/sdk/package.json"}) {
        EXPECT_NE(Sh("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + attempt + "' 2>/dev/null"), 0)
            << attempt;
      }
      // A command can fail after doing part of its work, so the content is compared once more.
      EXPECT_EQ(Sh("diff -r " + want / "x" + " " + p), 0);
    }
    if (have_node) {
      // Node looks up the bare name in node_modules from the working directory, so this runs the
      // derived copy through its package.json. A wrong greeting exits with 3 and shows up as a
      // nonzero status.
      EXPECT_EQ(Sh("cd " + lease->Path + " && node --input-type=module -e 'import { hello } from \"@quillon/sdk\"; "
                                          "if (hello() !== \"hello from the sdk\") process.exit(3)'"),
                0);
    }
    // Closed twice on purpose: a second Close must also report success.
    EXPECT_TRUE(lease->Close());
    EXPECT_TRUE(lease->Close());
  }
}

// The steps build on one repository and one record: publish, reuse, rebuild after tampering, run
// under a lease, then refuse. The damage to the layer comes last because no tree can be built from
// it afterwards.
TEST(Materialize, ReusedRebuiltAndRefused) {
  Repo r;
  auto pkg = fixture::MakePackage("acme/tool", "1.0.0");
  Record rec = r.Import(pkg);
  auto path = r.repo.Materialize(r.ctx, rec);
  ASSERT_TRUE(path) << path.error().message();
  // A layer that carries its own ziruvovod.yaml keeps it.
  EXPECT_EQ(ReadFile(*path + "/ziruvovod.yaml"), pkg.yaml);
  struct stat before;
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  // Reused as it stands.
  auto again = r.repo.Materialize(r.ctx, rec);
  ASSERT_TRUE(again);
  struct stat same;
  ASSERT_EQ(::stat(again->c_str(), &same), 0);
  // The same inode shows that the directory was kept and not replaced by an equal one.
  EXPECT_EQ(same.st_ino, before.st_ino);
  // A file made writable after publication: rebuilt.
  ASSERT_EQ(::chmod((*path + "/dist/index.js").c_str(), 0755), 0);
  // 0755 differs from the sealed 0555 only in the owner's write bit; the content is untouched, so
  // the mode alone must trigger the rebuild.
  ASSERT_TRUE(r.repo.Materialize(r.ctx, rec));
  struct stat rebuilt;
  ASSERT_EQ(::stat((*path + "/dist/index.js").c_str(), &rebuilt), 0);
  EXPECT_EQ(rebuilt.st_mode & 07777, 0555u);

  // WithMaterialized holds the lease while the operation runs (a rebuild
  // cannot take the materialize lock), hands back the operation's error
  // and closes the lease.
  auto op_err = r.repo.WithMaterialized(r.ctx, rec, [&](const std::string& p) -> base::Status {
    // Tries the lock without waiting, as a rebuild in another process would find it. The Busy
    // check then tells a held lock from a failure of some other kind.
    auto rebuild = publock::TryAcquire(r.repo.Root, LockName(LockKind::kMaterialize, rec.Digest));
    EXPECT_FALSE(rebuild) << "the materialize lock was free during the operation";
    if (!rebuild) {
      EXPECT_TRUE(publock::Busy(rebuild.error())) << rebuild.error().message();
    }
    // The message carries the last component of the path, so the comparison with Key(rec.Digest)
    // below proves both that the operation got the right tree and that its error came back
    // unchanged.
    return base::Fail("operation failed in " + p.substr(p.rfind('/') + 1));
  });
  ASSERT_FALSE(op_err);
  EXPECT_EQ(op_err.error().message(), "operation failed in " + Key(rec.Digest));
  EXPECT_TRUE(r.repo.lock(r.ctx, LockKind::kLifecycle));

  // A damaged layer: refused, and nothing new is published.
  fs::path tree = *path;
  // The sealed directories need their write bits back first, since an ordinary user cannot delete
  // entries from a 0555 directory.
  ASSERT_EQ(Sh("chmod -R u+w " + tree.string() + " && rm -rf " + tree.string()), 0);
  const std::string layer = r.repo.Root + "/blobs/" + Key(rec.LayerDigest);
  // Overwrites the single byte at offset 30, and notrunc keeps the rest of the file. The length
  // stays the same, so a size check alone would not notice the damage.
  ASSERT_EQ(Sh("chmod u+w " + layer + " && printf 'x' | dd of=" + layer + " bs=1 seek=30 conv=notrunc status=none"), 0);
  auto refused = r.repo.LeaseMaterialized(r.ctx, rec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "artifact content failed verification");
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(r.Stages().empty());
}

// Sets up both hazards before the lease is taken, so a single LeaseMaterialized call has to clear
// them and still publish a proper tree.
TEST(Materialize, LinksAtTheTreesPlaceAndStaleStagesAreRemovedNeverFollowed) {
  Repo r;
  Record rec = r.Import(fixture::MakePackage("acme/tool", "1.0.0"));
  Record other = r.Import(fixture::MakePackage("acme/other", "1.0.0"));
  // The other tree is built first so that the link names a real sealed tree, one that would pass
  // for a result if the link were followed.
  auto other_path = r.repo.Materialize(r.ctx, other);
  ASSERT_TRUE(other_path);
  // A link at the tree's place naming another record's sealed tree, and a
  // stage left by a dead build holding a link out and a sealed file.
  const std::string target = r.MaterializedDir() + "/" + Key(rec.Digest);
  fs::create_symlink(*other_path, target);
  TempDir outside;
  WriteFile(outside / "keep", "keep");
  const std::string stage = r.MaterializedDir() + "/.stage-dead";
  fs::create_directories(stage + "/sub");
  fs::create_symlink(outside.path(), stage + "/sub/out");
  WriteFile(stage + "/sub/f", "x", 0444);
  // With the write bits gone, an ordinary user can only remove the stage after restoring them, and
  // restoring them must not reach through the link.
  ASSERT_EQ(Sh("chmod 0555 " + stage + "/sub " + stage), 0);

  auto lease = r.repo.LeaseMaterialized(r.ctx, rec);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_EQ(lease->Path, target);
  // is_symlink looks at the entry itself while is_directory follows links, so the second check
  // alone would also pass for the old link.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(r.Stages().empty());
  // Neither the other tree nor the outside directory was touched.
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");
  EXPECT_TRUE(fs::exists(*other_path + "/dist/index.js"));
  struct stat st;
  ASSERT_EQ(::stat(other_path->c_str(), &st), 0);
  // A cleanup that changed modes through the link would have left this directory writable.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(lease->Close());
}

// Each case varies the vendored SDK and expects either a tree or one exact error. A refusal must
// also leave neither a tree nor a stage behind.
TEST(Materialize, DerivedSDKRules) {
  struct Case {
    std::string name;
    std::map<std::string, fixture::PackageFile> files;
    std::string want;  // "" for success
  };
  auto sdk = SDKFiles();
  auto commonjs = SDKFiles(R"({"name":"@quillon/sdk","version":"1","type":"commonjs","main":"./dist/index.js"})");
  // The keys "NAME" and "Version" differ in letter case from the usual ones and are still
  // accepted; the scope in the name decides the install path.
  auto ferrowick = SDKFiles(R"({"NAME":"@ferrowick/sdk","Version":"1","type":"module","main":"./dist/index.js"})");
  auto no_entry = SDKFiles();
  // The main field still names ./dist/index.js, so the SDK directory exists but its entry point
  // does not.
  no_entry.erase("vendor/ziruvovod-sdk/dist/index.js");
  no_entry["vendor/ziruvovod-sdk/dist/other.js"] = {"x", false};
  auto not_dir = SDKFiles();
  // The files below vendor/ must go first, since the same path cannot be both a directory and the
  // plain file added afterwards. erase returns the next iterator, which keeps the loop valid.
  for (auto it = not_dir.begin(); it != not_dir.end();) {
    it = it->first.starts_with("vendor/") ? not_dir.erase(it) : std::next(it);
  }
  not_dir["vendor/ziruvovod-sdk"] = {"a file", false};
  // The package ships a file where the derived copy goes: never
  // overwritten, even by root.
  auto clash = SDKFiles();
  clash["node_modules/@quillon/sdk/dist/index.js"] = {"// the package's own\n", false};
  auto bad_json = SDKFiles("{not json");
  std::vector<Case> cases = {
      {"none", {{"dist/index.js", {"x\n", true}}}, ""},
      {"ferrowick", ferrowick, ""},
      {"commonjs", commonjs, "vendored SDK package identity is invalid"},
      {"bad json", bad_json, "vendored SDK package identity is invalid"},
      {"no entry", no_entry, "vendored SDK entrypoint is missing or invalid"},
      {"not a directory", not_dir, "vendored SDK is not a directory"},
      {"clash", clash, "create index.js: file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    Record rec = r.Import(fixture::MakePackage("acme/tool", "1.0.0", {.files = c.files}));
    auto lease = r.repo.LeaseMaterialized(r.ctx, rec);
    // The path is worked out here because a refused lease has none to offer.
    const std::string tree = r.MaterializedDir() + "/" + Key(rec.Digest);
    if (c.want.empty()) {
      ASSERT_TRUE(lease) << lease.error().message();
      if (c.name == "ferrowick") {
        EXPECT_EQ(ReadFile(tree + "/node_modules/@ferrowick/sdk/dist/index.js"), kSDKIndex);
      }
      if (c.name == "none") {
        EXPECT_FALSE(fs::exists(tree + "/node_modules"));
      }
      EXPECT_TRUE(lease->Close());
    } else {
      ASSERT_FALSE(lease);
      EXPECT_EQ(lease.error().message(), c.want);
      EXPECT_FALSE(fs::exists(tree));
    }
    EXPECT_TRUE(r.Stages().empty());
  }
  // Checks the mapping directly: a known package name gives a path below node_modules, another
  // scope gives none.
  EXPECT_EQ(DerivedSDKInstallPath("@quillon/sdk"), "node_modules/@quillon/sdk");
  EXPECT_EQ(DerivedSDKInstallPath("@other/sdk"), std::nullopt);
}

}  // namespace materialize_test
}  // namespace velmor::repository
