/*
 * Builds small config documents and package records, then checks both what is accepted and the
 * exact text of what is refused. The decode tests splice JSON fragments into one otherwise valid
 * document, so the position of a fragment decides which fault comes first. The metadata tests
 * start from a consistent package, change parts of it and run the cross-check again. The remaining
 * tests cover inventory order, runtime detection and entry point cleaning. Messages are compared
 * as whole strings nearly throughout, so rewording an error or changing the order of checks shows
 * up here.
 */
#include "pack/config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace velmor::pack {
namespace {

// Meets the digest rule, 64 lower-case hex digits, without being computed from any content.
const std::string kSha(64, 'a');

// The extra text lands just before the closing brace, so it must bring its own leading comma, as
// in `,"owner":"x"`.
std::string Entry(const std::string& path, const std::string& extra = "") {
  return R"({"path":")" + path + R"(","size":3,"sha256":")" + kSha + R"(","mode":420)" + extra + "}";
}

// Here the extra text goes between two members and must end with a comma. It follows name and
// entrypoint but precedes files, so a repeated "name" in it is the second occurrence. The files
// argument is raw JSON, which lets a caller pass null or a malformed list.
std::string Config(const std::string& files, const std::string& extra = "") {
  return R"({"created":"1970-01-01T00:00:00Z","name":"reviewer","full_name":"team/reviewer","version":"1.0.0",)"
         R"("runtime":"typescript","runtime_name":"node","runtime_version":"22","entrypoint":["dist/index.js"],)" +
         extra + R"("files":)" + files + "}";
}

// Success yields an empty string, so a document that is wrongly accepted fails the comparison with
// the expected message.
std::string DecodeError(const std::string& data) {
  auto c = DecodeArtifactConfig(data);
  return c ? "" : c.error().message();
}

TEST(DecodeArtifactConfig, ReadsTheWritersForm) {
  // The trailing newlines and space are accepted, since only whitespace follows the document.
  auto c = DecodeArtifactConfig(Config("[" + Entry("dist/index.js") + "," + Entry("package.json") + "]") + "\n \n");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->FullName, "team/reviewer");
  EXPECT_EQ(c->Entrypoint, std::vector<std::string>{"dist/index.js"});
  ASSERT_EQ(c->Files.size(), 2u);
  EXPECT_EQ(c->Files[1], (File{"package.json", 3, kSha, 420}));
  // An empty list is a valid inventory, unlike a null or absent one, which the refusal cases below
  // reject.
  auto empty = DecodeArtifactConfig(Config("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Files.empty());
}

TEST(DecodeArtifactConfig, Refusals) {
  // The third entry names its path twice, "c" and then "d". The expected location $.files[2] shows
  // that array positions in the report count from zero.
  const std::string three = "[" + Entry("a") + "," + Entry("b") + "," + Entry("c", R"(,"path":"d")") + "]";
  struct Case {
    std::string data, want;
  };
  // What follows the document decides the message: a complete second value is reported as trailing
  // JSON, while broken text such as " x" or " [1," gives the syntax error itself. Key matching is
  // case-sensitive, so "Name" is an unknown field and not a repeat of "name". The last case
  // decodes properly and fails only on inventory order.
  const Case cases[] = {
      {Config("[]", R"("name":"again",)"), "decode artifact config: duplicate field \"name\" at $"},
      {Config(three), "decode artifact config: duplicate field \"path\" at $.files[2]"},
      {Config("[]", R"("x":{"a":1,"b":[{"k":1,"k":2}]},)"), "decode artifact config: duplicate field \"k\" at $.x.b[0]"},
      {Config("[]") + Config("[]"), "artifact config contains trailing JSON value"},
      {Config("[]") + " 7", "artifact config contains trailing JSON value"},
      {Config("[]") + " x", "decode artifact config: invalid character 'x' looking for beginning of value"},
      {Config("[]") + " [1,", "decode artifact config: unexpected end of JSON input"},
      {Config("[]", R"("extra":1,)"), "decode artifact config: json: unknown field \"extra\""},
      {Config("[" + Entry("a", R"(,"owner":"x")") + "]"), "decode artifact config: json: unknown field \"owner\""},
      {Config("[]", R"("Name":"x",)"), "decode artifact config: json: unknown field \"Name\""},
      {Config("null"), "artifact config does not contain a file inventory"},
      {R"({"name":"x"})", "artifact config does not contain a file inventory"},
      {"", "decode artifact config: unexpected end of JSON input"},
      {"{]", "decode artifact config: invalid character ']' looking for beginning of object key string"},
      {Config("[" + Entry("b") + "," + Entry("a") + "]"), "inventory is not uniquely sorted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeError(c.data), c.want) << c.data;
  }
  // Searching backwards from position 0 can match only at the start, so this pins the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(DecodeError(Config(R"([{"path":"a","size":"3","sha256":"x","mode":420}])"))
                .rfind("decode artifact config: json: cannot unmarshal string into field ", 0),
            0u);
}

// Large objects are checked when they close; the report is still the
// first repeat in document order.
TEST(DecodeArtifactConfig, RepeatsInLargeObjectsInDocumentOrder) {
  std::string many;
  // Produces k0 to k39, each followed by a comma, so whatever is appended must start with a member
  // and end the object without a comma.
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\":0,";
  // Both k9 and k3 repeat; k9 is reported because its second occurrence comes first, regardless of
  // key order or where the first occurrences stood.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("k9":1,"k3":1,"z":0},)")),
            "decode artifact config: duplicate field \"k9\" at $.x");
  // The inner object closes before the outer one, yet the outer k7 must win because its repeat
  // stands earlier in the text.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("k7":1,"y":{"a":1,"a":2}},)")),
            "decode artifact config: duplicate field \"k7\" at $.x");
  // A syntax error after the repeat must not hide it, even though the large object never closes
  // properly.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("k7":1,"y":[1 2]},)")),
            "decode artifact config: duplicate field \"k7\" at $.x");
  // With the order reversed, the inner repeat of "a" is the earlier one and is reported with its
  // own path.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("y":{"a":1,"a":2},"k7":1},)")),
            "decode artifact config: duplicate field \"a\" at $.x.y");
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("k\u0031":1},)")),
            "decode artifact config: duplicate field \"k1\" at $.x");
  // Without a repeat, the large object passes the duplicate check and the undefined key x is what
  // remains to report.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("end":1},)")), "decode artifact config: json: unknown field \"x\"");
  // Large objects open inside each other each see only their own keys.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("y":{)" + many + R"("k5":1},"z":1},)")),
            "decode artifact config: duplicate field \"k5\" at $.x.y");
  // Three faults compete: the outer k2, the inner k4 and the malformed array. The outer repeat is
  // first in the text and wins.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("k2":1,"y":{)" + many + R"("k4":1,"e":[1 2]}},)")),
            "decode artifact config: duplicate field \"k2\" at $.x");
  // The same forty names at two levels are not repeats, because keys count per object.
  EXPECT_EQ(DecodeError(Config("[]", R"("x":{)" + many + R"("y":{)" + many + R"("e":1},"end":1},)")),
            "decode artifact config: json: unknown field \"x\"");
}

TEST(DecodeArtifactConfig, HostileNestingFailsCleanly) {
  // One mebibyte of open brackets is refused for depth, not for the missing closing brackets.
  EXPECT_EQ(DecodeError(std::string(1 << 20, '[')), "decode artifact config: exceeded max depth");
  // With the enclosing object this makes 999 levels, which still reach the unknown-field check;
  // the two extra arrays below make 1001 and are refused.
  std::string deep = std::string(998, '[') + std::string(998, ']');
  EXPECT_EQ(DecodeError(R"({"x":)" + deep + "}"), "decode artifact config: json: unknown field \"x\"");
  EXPECT_EQ(DecodeError(R"({"x":[[)" + deep + "]]}"), "decode artifact config: exceeded max depth");
}

TEST(ValidateFileInventory, Rules) {
  // The defaults describe a valid file, so each call below spoils only the attribute it passes.
  auto file = [](std::string path, int64_t size = 1, int64_t mode = 420, std::string sha = kSha) {
    return File{std::move(path), size, std::move(sha), mode};
  };
  for (const char* bad : {"a/./b", "a//b", "a/", "/a", "../a", "..", ".", "", "a\\b"}) {
    auto st = ValidateFileInventory({file(bad)});
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message(), std::string("invalid inventory path ") + base::Quote(bad));
  }
  EXPECT_TRUE(ValidateFileInventory({file(".hidden"), file("a/b")}).has_value());
  EXPECT_TRUE(ValidateFileInventory({}).has_value());
  EXPECT_EQ(ValidateFileInventory({file("a", 1, 0)}).error().message(), "invalid inventory metadata for \"a\"");
  EXPECT_EQ(ValidateFileInventory({file("a", 1, 511)}).error().message(), "invalid inventory metadata for \"a\"");
  EXPECT_EQ(ValidateFileInventory({file("a", -1)}).error().message(), "invalid inventory metadata for \"a\"");
  EXPECT_TRUE(ValidateFileInventory({file("a", 0, 493)}).has_value());
  EXPECT_EQ(ValidateFileInventory({file("a", 1, 420, std::string(64, 'A'))}).error().message(),
            "invalid inventory digest for \"a\"");
  // The prefix takes 7 characters and the remainder 57, so the length is still 64 and the refusal
  // must come from the characters.
  EXPECT_EQ(ValidateFileInventory({file("a", 1, 420, "sha256:" + kSha.substr(7))}).error().message(),
            "invalid inventory digest for \"a\"");
  EXPECT_EQ(ValidateFileInventory({file("b"), file("a")}).error().message(), "inventory is not uniquely sorted");
  EXPECT_EQ(ValidateFileInventory({file("a"), file("a")}).error().message(), "inventory is not uniquely sorted");
  // Order is by byte value: "B" is 0x42 and "a" is 0x61, so upper case sorts first.
  EXPECT_TRUE(ValidateFileInventory({file("B"), file("a")}).has_value());
}

// A parsed manifest, its packed config, annotations and inventory that all
// agree; each case breaks one thing.
struct Package {
  manifest::Manifest m;
  ArtifactConfig config;
  std::map<std::string, std::string> annotations;
  // Passed to the check separately from config.Files, so a test can change one and leave the other
  // as it was.
  std::vector<File> files;

  base::Status Check() const { return ValidateArtifactMetadata(annotations, files, config, m); }
};

Package NodePackage() {
  Package p;
  // The quotes around 22 keep the version a YAML string instead of a number.
  p.m = manifest::Parse("name: team/reviewer\nversion: 1.0.0\nruntime: {name: node, version: '22', command: [dist/index.js]}\n")
            .value();
  p.files = {File{"dist/index.js", 1, kSha, 420}, File{"package.json", 1, kSha, 420}};
  p.config = ArtifactConfig{.Created = "1970-01-01T00:00:00Z", .Name = "reviewer", .FullName = "team/reviewer",
                            .Version = "1.0.0", .Runtime = "typescript", .RuntimeName = "node",
                            .RuntimeVersion = "22", .Entrypoint = {"dist/index.js"}, .Files = p.files};
  // The image annotation is empty but present. Presence is required, and the empty value agrees
  // with the config and manifest, which name no image.
  p.annotations = {{"org.opencontainers.image.title", "reviewer"}, {"org.opencontainers.image.version", "1.0.0"},
                   {"ai.quillon.name", "reviewer"},                {"ai.quillon.full_name", "team/reviewer"},
                   {"ai.quillon.version", "1.0.0"},                {"ai.quillon.runtime", "typescript"},
                   {"ai.quillon.runtime.name", "node"},            {"ai.quillon.runtime.version", "22"},
                   {"ai.quillon.runtime.image", ""}};
  return p;
}

TEST(ValidateArtifactMetadata, ConsistentPackagePasses) { EXPECT_TRUE(NodePackage().Check().has_value()); }

TEST(ValidateArtifactMetadata, FirstConflictWins) {
  struct Case {
    const char* name;
    void (*mutate)(Package&);
    std::string want;
  };
  // Some mutations cause several conflicts, and the expected text fixes which is reported first.
  // In "version latest" the annotations still say 1.0.0, yet the config is compared with the
  // manifest first, where an empty version counts as "latest".
  const Case cases[] = {
      {"missing image annotation", [](Package& p) { p.annotations.erase("ai.quillon.runtime.image"); },
       "required OCI annotation \"ai.quillon.runtime.image\" is missing"},
      {"created", [](Package& p) { p.config.Created = "2024-01-01T00:00:00Z"; },
       "config creation timestamp conflicts: got \"2024-01-01T00:00:00Z\", want \"1970-01-01T00:00:00Z\""},
      {"version latest", [](Package& p) { p.m.Version = ""; p.config.Version = "0.0.0"; },
       "config version conflicts: got \"0.0.0\", want \"latest\""},
      {"runtime name", [](Package& p) { p.config.RuntimeName = "process"; },
       "config runtime name conflicts: got \"process\", want \"node\""},
      {"annotation name", [](Package& p) { p.annotations["ai.quillon.name"] = "other"; },
       "annotation name conflicts: got \"other\", want \"reviewer\""},
      {"OCI version", [](Package& p) { p.annotations["org.opencontainers.image.version"] = "2"; },
       "OCI version annotation conflicts: got \"2\", want \"1.0.0\""},
      {"empty name", [](Package& p) {
         // The name is emptied in all three places so that they agree and the empty-identity rule
         // is what fails.
         p.config.Name = "";
         p.annotations["ai.quillon.name"] = "";
         p.annotations["org.opencontainers.image.title"] = "";
       },
       "artifact config identity fields must not be empty"},
      {"entrypoint", [](Package& p) { p.config.Entrypoint = {"dist/index.js", "x"}; },
       "config entrypoint conflicts with attached manifest"},
      {"runtime kind", [](Package& p) {
         // Config and annotation change together, leaving the kind detected from the manifest and
         // files as the only disagreement.
         p.config.Runtime = "custom";
         p.annotations["ai.quillon.runtime"] = "custom";
       },
       "config runtime conflicts: got \"custom\", want \"typescript\""},
      {"entrypoint not packed", [](Package& p) { p.files.erase(p.files.begin()); },
       "runtime entrypoint \"dist/index.js\" is missing from package-layer inventory"},
  };
  for (const auto& c : cases) {
    // A fresh package per case keeps one mutation from leaking into the next.
    Package p = NodePackage();
    c.mutate(p);
    auto st = p.Check();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(ValidateArtifactMetadata, ProcessEntrypoints) {
  Package p = NodePackage();
  p.m = manifest::Parse("name: team/reviewer\nversion: 1.0.0\nruntime: {name: process, version: '22', command: [run]}\n")
            .value();
  p.files = {File{"bin/run.sh", 1, kSha, 493}};
  p.config.RuntimeName = p.annotations["ai.quillon.runtime.name"] = "process";
  // The kind is "custom" because the runtime is not node and the new inventory has no
  // package.json.
  p.config.Runtime = p.annotations["ai.quillon.runtime"] = "custom";
  p.config.Entrypoint = {"run"};
  EXPECT_TRUE(p.Check().has_value());  // a bare program name is not a package path
  // The slash makes this a package path; it is cleaned to bin/run.sh before the lookup and found.
  p.m.Runtime.Command = p.config.Entrypoint = {"./bin/run.sh"};
  EXPECT_TRUE(p.Check().has_value());
  p.m.Runtime.Command = p.config.Entrypoint = {"./run.sh"};
  EXPECT_EQ(p.Check().error().message(), "runtime entrypoint \"run.sh\" is missing from package-layer inventory");
}

TEST(RuntimeRules, NamesAndEntrypoints) {
  manifest::Manifest m;
  m.Runtime.Image = "docker.io/library/node:latest";
  // With no runtime name set, the name "node" is derived from the first command element.
  m.Runtime.Command = {"node", "x.js"};
  EXPECT_EQ(RuntimeName(m), "node");
  EXPECT_EQ(DetectRuntime({}, m), "typescript");
  // An image runtime yields no package entry point, which is a success holding nullopt and not an
  // error.
  EXPECT_FALSE(CheckedPackageEntrypoint(m).value().has_value());
  m.Runtime.Command = {"python"};
  EXPECT_EQ(RuntimeName(m), "");
  EXPECT_EQ(DetectRuntime({}, m), "custom");
  // package.json alone decides the kind here, since the command is python and the name stays
  // empty.
  EXPECT_EQ(DetectRuntime({File{"package.json", 0, kSha, 420}}, m), "typescript");

  // The image must go before the cases below, or the entry point would be skipped instead of
  // checked.
  m.Runtime.Image.clear();
  m.Runtime.Name = " typescript ";
  EXPECT_EQ(RuntimeName(m), "node");
  struct Case {
    std::string first, want;  // want: the entry point, or the error
  };
  // Cleaning comes before the escape test: "./dist/../index.js" stays inside and becomes
  // "index.js", while "a/.." collapses to the package root and is refused.
  const Case cases[] = {
      {"./dist/../index.js", "index.js"},
      {"/abs/index.js", "runtime entrypoint \"/abs/index.js\" must be package-relative"},
      {"C:index.js", "runtime entrypoint \"C:index.js\" must be package-relative"},
      {"dist\\index.js", "runtime entrypoint \"dist\\\\index.js\" must use portable forward-slash separators"},
      {"../index.js", "runtime entrypoint \"../index.js\" escapes the package"},
      {"a/..", "runtime entrypoint \"a/..\" escapes the package"},
  };
  for (const auto& c : cases) {
    m.Runtime.Command = {c.first};
    auto e = CheckedPackageEntrypoint(m);
    EXPECT_EQ(e ? e->value_or("none") : e.error().message(), c.want) << c.first;
  }
}

TEST(InventoryContains, Bisection) {
  std::vector<File> files;
  for (const char* p : {"B", "a", "a/b", "b", "package.json"}) files.push_back(File{p, 0, kSha, 420});
  // Bisection is only meaningful on sorted input, so the order is asserted before any lookup.
  ASSERT_TRUE(ValidateFileInventory(files).has_value());
  for (const char* p : {"B", "a", "a/b", "b", "package.json"}) EXPECT_TRUE(InventoryContains(files, p)) << p;
  // The misses fall before the first entry ("" and "A") and between neighbours: "a/" lies between
  // "a" and "a/b", and "package" is merely a prefix of an existing path.
  for (const char* p : {"", "A", "a/", "c", "package"}) EXPECT_FALSE(InventoryContains(files, p)) << p;
}

}  // namespace
}  // namespace velmor::pack
