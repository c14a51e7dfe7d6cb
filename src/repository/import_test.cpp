/*
 * Exercises importing packed artifacts into a repository and reading them back, by comparing exact
 * file bytes, file names and error messages. Most cases build a package with the fixture, import
 * it into a repository of their own under a temporary directory, and then look at the directories
 * for records, commits, references, blobs and journals. Refusal cases also check what was left
 * behind, since a failed import must leave neither a record it made nor a journal. The remaining
 * cases call the encoders, the layer validation and the record derivation directly, without any
 * repository on disk. Packages are built once and shared between tests, so a test alters a copy
 * and not the package itself.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "oci/digest.h"
#include "repository/package_fixture.h"
#include "repository/repository.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace import_test {

namespace fs = std::filesystem;
using fixture::MakePackage;
using fixture::Package;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// Member order matters here: repo takes its Root from tmp, so tmp has to be declared first.
// Destruction runs the other way, which keeps the directory in place until repo is gone.
struct Repo {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1", .DefaultRegistry = "reg.example", .DefaultNamespace = "acme"};
  base::Context ctx = base::Context::Background();
  // The root directory has to exist before init runs. EXPECT is used because the fatal ASSERT
  // macros return from the function and so do not compile in a constructor.
  Repo() {
    fs::create_directory(repo.Root);
    EXPECT_TRUE(repo.init());
  }
  std::string Path(const std::string& rel) const { return repo.Root + "/" + rel; }
  // Directory iteration has no defined order, so the names are sorted to make two listings
  // comparable. The iterator throws when the directory is missing, so a check for an empty listing
  // also shows that the directory exists.
  std::vector<std::string> Names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Path(dir))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Built on first use and kept for the whole run, so every test that asks gets the same bytes and
// digests.
const Package& Tool1() {
  static const Package p = MakePackage("team/tool", "1.2.0");
  return p;
}
// Same package name as Tool1 with another version, which gives a second digest competing for the
// same reference.
const Package& Tool2() {
  static const Package p = MakePackage("team/tool", "2.0.0");
  return p;
}

TEST(RecordEncoding, ExactBytes) {
  Record r{.Digest = "sha256:aa", .Name = "a<b>&c", .Version = "1", .ManifestDigest = "sha256:aa",
           .ConfigDigest = "sha256:bb", .LayerDigest = "sha256:cc", .ZiruvovodManifestDigest = ""};
  EXPECT_EQ(EncodeRecord(r),
            "{\n  \"digest\": \"sha256:aa\",\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"version\": \"1\",\n"
            "  \"manifestDigest\": \"sha256:aa\",\n  \"configDigest\": \"sha256:bb\",\n  \"layerDigest\": \"sha256:cc\",\n"
            "  \"ziruvovodManifestDigest\": \"\"\n}");
  // The alias digest is left out entirely while empty, as the text above shows, and comes last
  // once it is set.
  r.CanonicalAliasDigest = "sha512:dd";
  EXPECT_TRUE(EncodeRecord(r).ends_with("\"ziruvovodManifestDigest\": \"\",\n  \"canonicalAliasDigest\": \"sha512:dd\"\n}"));
  auto back = DecodeRecord(EncodeRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // The explicit length of 10 keeps the NUL that follows the nine characters of the digest;
  // without it the string would end before the NUL. The journal key therefore covers digest, NUL
  // and reference, and here the reference adds nothing.
  EXPECT_EQ(ImportJournalPath("sha256:aa", ""), "transactions/import-" + Key(std::string("sha256:aa\0", 10)) + ".json");
  // Journals are compact, unlike records, and flags that are false are written rather than
  // dropped.
  EXPECT_EQ(EncodeImportJournal({.Version = 1, .Digest = "d", .CreatedRecord = true}),
            R"({"version":1,"digest":"d","createdRecord":true,"createdCommit":false,"createdReference":false})");
  EXPECT_EQ(EncodeRefMutationJournal({.Version = 1, .Reference = "r", .Previous = "a", .Delete = true}),
            R"({"version":1,"reference":"r","previous":"a","delete":true})");
}

TEST(ImportPacked, CommitsRecordContentAndReference) {
  Repo r;
  const Package& p = Tool1();
  auto rec = r.repo.ImportPacked(r.ctx, p.Artifact(), "tool:1.2.0");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Digest, p.manifest.Digest);
  EXPECT_EQ(rec->Name, "team/tool");
  EXPECT_EQ(rec->Version, "1.2.0");
  EXPECT_EQ(rec->LayerDigest, p.layer_desc.Digest);
  EXPECT_EQ(rec->ZiruvovodManifestDigest, oci::Digest(p.yaml));
  const std::string k = Key(rec->Digest);
  // The stored files are compared with the encoder's output and the package's own bytes, so a
  // change in format or in how a path is keyed shows up here.
  EXPECT_EQ(ReadFile(r.Path("records/" + k + ".json")), EncodeRecord(*rec));
  // The commit marker holds the bare digest with nothing after it; RecordLoads shows that one
  // extra line feed makes it invalid.
  EXPECT_EQ(ReadFile(r.Path("commits/" + k + ".json")), rec->Digest);
  EXPECT_EQ(ReadFile(r.Path("blobs/" + Key(p.layer_desc.Digest))), p.layer);
  EXPECT_EQ(ReadFile(r.Path("manifests/" + k)), p.manifest.Bytes);
  EXPECT_EQ(ReadFile(r.Path("ziruvovod-manifests/" + Key(rec->ZiruvovodManifestDigest))), p.yaml);
  // The short name tool:1.2.0 is completed with the default registry and namespace from Repo
  // before it is keyed and stored, giving reg.example/acme/tool:1.2.0.
  EXPECT_EQ(ReadFile(r.Path("refs/" + Key("reg.example/acme/tool:1.2.0") + ".json")),
            R"({"Reference":"reg.example/acme/tool:1.2.0","Digest":")" + rec->Digest + "\"}");
  // An import that has finished must not leave its journal, because an open journal hides the
  // record from committed loads.
  EXPECT_TRUE(r.Names("transactions").empty());
  struct stat st;
  ASSERT_EQ(::stat(r.Path("records/" + k + ".json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = r.repo.record(rec->Digest);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, *rec);
  auto inv = r.repo.Inventory(r.ctx, *rec);
  ASSERT_TRUE(inv) << inv.error().message();
  EXPECT_EQ(*inv, p.files);
  // Inventory compares the whole record with the committed one, so a difference in the alias
  // digest alone is enough for a refusal, even though every content digest still matches.
  Record aliased = *rec;
  aliased.CanonicalAliasDigest = oci::Digest("other");
  auto differs = r.repo.Inventory(r.ctx, aliased);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(), "record does not match committed artifact");

  // Again under the same reference: every file found byte-identical.
  auto before = r.Names("records");
  // The same package now goes in through the other entry point, and both must produce an equal
  // record.
  auto again = r.repo.ImportSources(r.ctx, p.Import("tool:1.2.0"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *rec);
  EXPECT_EQ(r.Names("records"), before);
  EXPECT_TRUE(r.Names("transactions").empty());

  // Another digest may not take the reference.
  auto moved = r.repo.ImportSources(r.ctx, Tool2().Import("tool:1.2.0"));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(ErrReferenceChanged())) << moved.error().message();
  // A refused import must not leave its record behind, and the empty journal directory below shows
  // that nothing is still pending.
  EXPECT_FALSE(fs::exists(r.Path("records/" + Key(Tool2().manifest.Digest) + ".json")));
  EXPECT_TRUE(r.Names("transactions").empty());

  // Without a reference the record is committed and no reference set.
  auto plain = r.repo.ImportSources(r.ctx, Tool2().Import(""));
  ASSERT_TRUE(plain) << plain.error().message();
  // The one reference is the one set by the first import, so the import without a reference added
  // none.
  EXPECT_EQ(r.Names("refs").size(), 1u);
  EXPECT_TRUE(r.repo.record(Tool2().manifest.Digest));
  EXPECT_TRUE(r.Names("tmp").empty());
}

TEST(ImportPacked, EditedRecordFileIsNeverRewritten) {
  Repo r;
  const Package& p = Tool1();
  const std::string rec_path = r.Path("records/" + Key(p.manifest.Digest) + ".json");
  // Plants a file at the path the import will want, naming the right digest but holding other
  // bytes than the encoded record.
  WriteFile(rec_path, "{\"digest\":\"" + p.manifest.Digest + "\"}");
  auto st = r.repo.ImportSources(r.ctx, p.Import("tool:1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "immutable record conflicts with digest");
  EXPECT_EQ(ReadFile(rec_path), "{\"digest\":\"" + p.manifest.Digest + "\"}");
  // The conflict stops the import before a marker or a reference is left, so the planted record
  // does not become committed by accident.
  EXPECT_TRUE(r.Names("commits").empty());
  EXPECT_TRUE(r.Names("refs").empty());
  EXPECT_TRUE(r.Names("transactions").empty());
}

TEST(ImportSources, RefusalsBeforeAnythingIsWritten) {
  const Package& p = Tool1();
  struct Case {
    std::string label;
    // Each edit gets its own copy of a valid import and spoils one thing, so the expected message
    // points at a single check.
    std::function<void(SourceImport&)> edit;
    std::string want;
  };
  auto layer_desc = p.layer_desc;
  // The order of checks shows in the messages. Replacing the layer with a second config keeps the
  // count at two, so it passes the count check and reaches the duplicate check. The identity case
  // differs from the package in one capital letter, so names are compared with regard to case.
  std::vector<Case> cases = {
      {"three blobs", [&](SourceImport& in) { in.Blobs.push_back(in.Blobs[0]); },
       "exactly one config and one layer source are required"},
      {"two configs", [&](SourceImport& in) { in.Blobs[1] = in.Blobs[0]; }, "duplicate config source"},
      {"other media type",
       [&](SourceImport& in) { in.Blobs[1].Descriptor.MediaType = "application/x"; },
       "unsupported source media type \"application/x\""},
      {"no manifest", [&](SourceImport& in) { in.Manifest = nullptr; }, "manifest, config, and layer sources are required"},
      {"identity", [&](SourceImport& in) { in.Name = "team/Tool"; }, "caller identity conflicts with artifact"},
      {"layer too large declared",
       [&](SourceImport& in) {
         auto d = layer_desc;
         // One byte over the limit, 268435457 against 268435456. The opener would fail with its
         // own message, so the expected text proves that the declared size is refused before the
         // source is opened.
         d.Size = kLayerLimit + 1;
         auto s = blobsource::New(d.Size, d.Digest, [] { return base::Result<blobsource::ReaderPtr>(base::Fail("never opened")); });
         in.Blobs[1] = oci::SourceBlob{d, *s};
       },
       "stage layer: source exceeds 268435456 byte limit"},
      {"layer one byte longer",
       [&](SourceImport& in) {
         // The source declares the true size but yields one byte more. The shared pointer is
         // captured by value because the bytes must outlive this edit, which returns before the
         // import reads them.
         auto longer = std::make_shared<std::string>(p.layer + "x");
         auto s = blobsource::New(static_cast<int64_t>(p.layer.size()), layer_desc.Digest, [longer] {
           return blobsource::Bytes(longer)->Open();
         });
         in.Blobs[1] = oci::SourceBlob{layer_desc, *s};
       },
       "stage layer: source exceeds declared size " + std::to_string(p.layer.size())},
      {"layer size differs from manifest",
       [&](SourceImport& in) {
         // This layer agrees with its own descriptor, and only the manifest, which still names the
         // first layer, tells them apart.
         Package other = MakePackage("team/tool", "1.2.0", {.files = {{"dist/index.js", {"console.log(2)\n", true}}}});
         in.Blobs[1] = oci::SourceBlob{other.layer_desc, other.LayerSource()};
       },
       "OCI manifest descriptors conflict with supplied sources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh repository for each case, so that the empty listings below cannot be affected by an
    // earlier one.
    Repo r;
    SourceImport in = p.Import("tool:1");
    c.edit(in);
    auto st = r.repo.ImportSources(r.ctx, in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(r.Names("records").empty());
    EXPECT_TRUE(r.Names("transactions").empty());
  }
  // Blobs are classified by media type, not position.
  Repo r;
  SourceImport in = p.Import("");
  std::swap(in.Blobs[0], in.Blobs[1]);
  auto ok = r.repo.ImportSources(r.ctx, in);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(ImportSources, StoredContentThatDiffersIsRefusedAndKept) {
  const Package& p = Tool1();
  const std::string target = "blobs/" + Key(p.layer_desc.Digest);
  // Three kinds of damage: same length with other bytes, one byte longer, and one byte shorter. A
  // check of the size alone would miss the first.
  for (std::string planted : {std::string(p.layer.size(), 'x'), p.layer + "x", p.layer.substr(1)}) {
    Repo r;
    WriteFile(r.Path(target), planted);
    auto st = r.repo.ImportSources(r.ctx, p.Import(""));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stored source conflicts with " + p.layer_desc.Digest);
    // The planted bytes must survive: a conflict is reported and the stored content is not
    // replaced.
    EXPECT_EQ(ReadFile(r.Path(target)), planted);
    EXPECT_TRUE(r.Names("records").empty());
  }
}

TEST(LayerValidation, InventoryAndManifestChecks) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string label;
    fixture::Options opt;
    std::string attached;  // "=" for the package's own yaml
    std::string want;      // "" for success
  };
  const std::string yaml = fixture::DefaultYAML("team/tool", "1.2.0");
  std::vector<pack::File> base_files = MakePackage("team/tool", "1.2.0").files;
  auto with_mode = base_files;
  // Modes are plain decimal numbers here: 420 is octal 0644 and 493 is octal 0755, the mode the
  // layer gives this file.
  for (auto& f : with_mode) if (f.Path == "dist/index.js") f.Mode = 420;
  auto fewer = base_files;
  fewer.pop_back();  // ziruvovod.yaml sorts last
  std::vector<Case> cases = {
      {"as packed", {}, "=", ""},
      {"layer copy only", {}, "", ""},
      {"attached copy only", {.yaml_in_layer = false}, "=", ""},
      {"nested yaml is an ordinary file",
       {.files = {{"dist/index.js", {"x", true}}, {"sub/ziruvovod.yaml", {"other", false}}}, .yaml_in_layer = false},
       "=", ""},
      {"neither", {.yaml_in_layer = false}, "", "ziruvovod.yaml is absent from both the attachment and package layer"},
      {"attached differs", {}, yaml + " ", "attached ziruvovod.yaml conflicts with package-layer copy"},
      {"mode differs",
       {.config_files_override = with_mode, .override_files = true},
       "=",
       "package layer inventory conflict at \"dist/index.js\": config=pack.File{Path:\"dist/index.js\", Size:15, SHA256:\"" +
           base_files[0].SHA256 + "\", Mode:420} layer=pack.File{Path:\"dist/index.js\", Size:15, SHA256:\"" +
           base_files[0].SHA256 + "\", Mode:493}"},
      {"one file more in the layer", {.config_files_override = fewer, .override_files = true}, "=",
       "package layer inventory file count conflicts: config=1 layer=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Package p = MakePackage("team/tool", "1.2.0", c.opt);
    // The marker stands for the yaml of the package built for this case, which is not known when
    // the table is written. An empty string means that nothing is attached.
    std::string attached = c.attached == "=" ? p.yaml : c.attached;
    auto got = ValidateArtifactLayer(ctx, p.config, attached, p.manifest.Manifest.Annotations, p.LayerSource());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Success returns the canonical yaml, the same bytes whether they came from the layer or
      // from the attachment.
      EXPECT_EQ(*got, p.yaml);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The layer's bytes are checked against its digest first.
  Package p = MakePackage("team/tool", "1.2.0");
  // The size is right and the digest is not, so only hashing the bytes can reveal the mismatch.
  auto bad = blobsource::New(static_cast<int64_t>(p.layer.size()), oci::Digest("other"),
                             [&] { return blobsource::Bytes(p.layer)->Open(); });
  auto got = ValidateArtifactLayer(ctx, p.config, p.yaml, p.manifest.Manifest.Annotations, *bad);
  ASSERT_FALSE(got);
  // Only the start is compared. It shows the two wrappings, the inner one from the extraction and
  // the outer one from ValidateArtifactLayer; the rest comes from the digest check itself.
  EXPECT_TRUE(got.error().message().starts_with("validate package layer: verify package layer: ")) << got.error().message();
}

TEST(Inventory, StoredLayerIsCheckedAgain) {
  Repo r;
  const Package& p = Tool1();
  auto rec = r.repo.ImportPacked(r.ctx, p.Artifact(), "");
  ASSERT_TRUE(rec) << rec.error().message();
  const std::string layer = r.Path("blobs/" + Key(p.layer_desc.Digest));
  fs::remove(layer);
  // Opening a FIFO for reading normally waits for a writer, so a plain open of the stored layer
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(layer.c_str(), 0600), 0);
  auto fifo = r.repo.Inventory(r.ctx, *rec);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "artifact semantic validation failed: repository content is not a regular file");
  fs::remove(layer);
  std::string flipped = p.layer;
  // Flipping one bit in the middle keeps the length, so the size check cannot catch it. Whatever
  // the unpacking makes of the damaged bytes, the reported error must be the digest mismatch.
  flipped[flipped.size() / 2] ^= 1;
  WriteFile(layer, flipped);
  auto corrupt = r.repo.Inventory(r.ctx, *rec);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with(
      "artifact semantic validation failed: validate package layer: verify package layer: "))
      << corrupt.error().message();
}

TEST(DeriveRecord, Refusals) {
  const Package& p = Tool1();
  const std::string cd = oci::Digest(p.config);
  const std::string md = p.manifest.Digest;
  const std::string yd = oci::Digest(p.yaml);
  // One byte over the metadata limit. The matching case passes this text's own digest, so the size
  // is what gets refused.
  std::string big(kMetadataReadLimit + 1, ' ');
  struct Case {
    std::string manifest, config, yaml, md, cd, yd, want;
  };
  // Each case departs from a valid call in one respect. The last one supplies the digest of its
  // short manifest, so it passes the digest check and fails on the manifest's content.
  std::vector<Case> cases = {
      {p.manifest.Bytes, "", p.yaml, md, cd, yd, "artifact component size invalid"},
      {big, p.config, p.yaml, oci::Digest(big), cd, yd, "artifact component size invalid"},
      {p.manifest.Bytes, p.config, "", md, cd, yd, "missing ziruvovod manifest"},
      {p.manifest.Bytes, p.config, p.yaml + "#", md, cd, yd, "ziruvovod manifest linkage mismatch"},
      {p.manifest.Bytes, p.config, p.yaml, oci::Digest("x"), cd, yd, "manifest digest mismatch: digest mismatch for " + oci::Digest("x")},
      {R"({"schemaVersion":2})", p.config, p.yaml, oci::Digest(R"({"schemaVersion":2})"), cd, yd, "unsupported or conflicting OCI manifest"},
  };
  for (const auto& c : cases) {
    auto got = DeriveRecord(c.manifest, c.config, c.yaml, c.md, c.cd, c.yd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // With both the yaml and its digest empty the record is still derived. An empty yaml is refused
  // only when a digest says there should be one, as in the third case.
  auto ok = DeriveRecord(p.manifest.Bytes, p.config, "", md, cd, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ZiruvovodManifestDigest, "");
}

TEST(RecordLoads, CommitMarkerAliasDigestAndPendingImports) {
  Repo r;
  const Package& p = Tool1();
  auto rec = r.repo.ImportPacked(r.ctx, p.Artifact(), "");
  ASSERT_TRUE(rec) << rec.error().message();
  const std::string k = Key(rec->Digest);
  // A marker with a line feed after the digest is no commit.
  WriteFile(r.Path("commits/" + k + ".json"), rec->Digest + "\n");
  auto nl = r.repo.record(rec->Digest);
  ASSERT_FALSE(nl);
  // The missing commit is reported as absence and not as corruption, so callers can treat the
  // record as not there.
  EXPECT_TRUE(base::IsNotExist(nl.error()));
  // The record file itself is intact, and this less strict load still finds it.
  EXPECT_TRUE(r.repo.loadRecordMode(rec->Digest, false, false));
  WriteFile(r.Path("commits/" + k + ".json"), rec->Digest);
  // An open import of the digest hides it from the committed view only.
  ImportJournal j{.Version = 1, .Digest = rec->Digest};
  // Splices an unknown field in after the opening brace, giving {"extra":1,"version":1 and so on.
  // A field that is not recognised must not stop the journal from counting as an open import.
  WriteFile(r.Path(ImportJournalPath(rec->Digest, "")), EncodeImportJournal(j).substr(0, 1) + "\"extra\":1," + EncodeImportJournal(j).substr(1));
  auto pending = r.repo.pendingImport(rec->Digest);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(*pending);
  EXPECT_TRUE(base::IsNotExist(r.repo.record(rec->Digest).error()));
  // The marker is valid again at this point, so this load succeeds although the journal is still
  // there.
  EXPECT_TRUE(r.repo.loadRecordMode(rec->Digest, true, true));
  // Removes the journal so that the failures below come from the record file alone.
  fs::remove(r.Path(ImportJournalPath(rec->Digest, "")));
  // A self-referential alias digest fails every load.
  Record self = *rec;
  self.CanonicalAliasDigest = self.Digest;
  WriteFile(r.Path("records/" + k + ".json"), EncodeRecord(self));
  auto s = r.repo.record(rec->Digest);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "canonical alias digest is self-referential");
  // A record file naming another digest.
  Record other = *rec;
  // The file sits at the path keyed by the real digest while its content names another, so a load
  // must compare the two and not rely on the path.
  other.Digest = oci::Digest("x");
  WriteFile(r.Path("records/" + k + ".json"), EncodeRecord(other));
  EXPECT_EQ(r.repo.record(rec->Digest).error().message(), "record digest conflict");
}

}  // namespace import_test
}  // namespace velmor::repository
