/*
 * Feeds whole YAML texts to Parse and compares the decoded manifest, or the exact error, with what
 * is expected. kBase and WithRuntime supply valid surroundings so that a case can break one thing
 * at a time, and ParseError turns the outcome into a string, empty for success. Some cases break
 * two rules at once to fix which is reported first; structure problems such as anchors and
 * duplicate keys come before unknown fields. Version constraints, project names and path cleaning
 * are also called directly, and the last test bounds the work done on very large inputs.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/keyset.h"

#include "support/tempdir.h"

namespace velmor::manifest {
namespace {

const std::string kBase =
    "name: team/reviewer\n"
    "version: 1.0.0\n"
    "runtime:\n"
    "  name: node\n"
    "  version: \"22\"\n"
    "  command: [dist/index.js]\n";

// A manifest with runtime lines of its own.
std::string WithRuntime(const std::string& runtime, const std::string& rest = "") {
  // The runtime lines must come indented by two spaces and end with a newline, because rest
  // follows directly as further top-level fields. There is no version field, which shows in
  // passing that a manifest may leave it out.
  return "name: team/reviewer\nruntime:\n" + runtime + rest;
}

// An empty string means that the manifest was accepted, so tables can list good and bad inputs
// side by side with "" as the expected error.
std::string ParseError(const std::string& yaml) {
  auto m = Parse(yaml);
  return m ? "" : m.error().message();
}

TEST(Parse, ReadsAValidManifest) {
  // Sets each optional section once, in flow style to keep it short. "manual: yes" relies on the
  // YAML 1.1 spelling of true, and the two uses entries show the two forms a dependency can take,
  // by name and by path.
  auto m = Parse(kBase +
                 "description: finds things\n"
                 "uses: [{name: lib, version: 1.0.0}, {path: ../local}]\n"
                 "requires: [go-module-dependencies]\n"
                 "triggers: {manual: yes, files_changed: ['**/*.go']}\n"
                 "detection: {scope: change, files: [a], repository_files: [b], change_types: [added, renamed],"
                 " entrypoint: src/detect.mjs}\n"
                 "permissions:\n"
                 "  filesystem: {read: [., src], write: [out]}\n"
                 "  network: false\n"
                 "  environment: {allow: [HOME, _X1]}\n"
                 "  enforcement: required\n"
                 "findings: {format: ziruvovod.review.v1}\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Name, "team/reviewer");
  EXPECT_EQ(m->Runtime.Version, "22");
  EXPECT_EQ(m->Runtime.Command, std::vector<std::string>{"dist/index.js"});
  EXPECT_EQ(m->Uses.at(1).Path, "../local");
  EXPECT_TRUE(m->Triggers.Manual);
  // Compared as an optional, so this passes for a stated false and fails if the field was lost on
  // the way.
  EXPECT_EQ(m->Permissions.Network, std::optional<bool>(false));
  EXPECT_EQ(m->Detection.Entrypoint, "src/detect.mjs");

  auto plain = Parse(kBase);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Permissions.Network.has_value());  // absent is not false
}

TEST(Parse, SizeAndDocuments) {
  // The added "#" starts a comment on a line of its own, so the padding changes the size of the
  // text and nothing else.
  std::string exact = kBase + "#";
  exact += std::string(kMaxManifestBytes - exact.size(), 'x');
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  // Exactly 1048576 bytes are accepted; one more is refused with both numbers in the message.
  EXPECT_EQ(ParseError(exact), "");
  EXPECT_EQ(ParseError(exact + "x"), "ziruvovod.yaml is too large: 1048577 bytes exceeds 1048576 bytes");
  EXPECT_EQ(ParseError(""), "decode manifest YAML: EOF");
  EXPECT_EQ(ParseError(kBase + "---\nname: other\n"), "manifest must contain one YAML document");
  // With two things wrong, the anchor in the first document is reported and not the second
  // document, nor the unknown field "a".
  EXPECT_EQ(ParseError(kBase + "a: &x 1\n---\nname: other\n"), "manifest.a: YAML aliases and anchors are not allowed");
  // A syntax error in the second document wins over the complaint about having two. The rfind call
  // with position 0 is a prefix test: the line number and detail after it are left open.
  EXPECT_EQ(ParseError(kBase + "---\nname: [\n").rfind("decode manifest YAML: yaml: line ", 0), 0u);
  EXPECT_EQ(ParseError("name: [\n").rfind("decode manifest YAML: yaml: line ", 0), 0u);
}

TEST(Parse, StructureRules) {
  struct Case {
    std::string yaml, want;
  };
  // An anchor is refused even when nothing refers to it and even on a field the manifest does not
  // know, which shows that this check runs before the fields are decoded. An anchor on a list item
  // is reported under the list's own path, without an index. The alias to an undefined anchor must
  // give the same message, not a parser error about the missing anchor.
  const Case cases[] = {
      {"&root\n" + kBase, "manifest: YAML aliases and anchors are not allowed"},
      {WithRuntime("  &r\n  name: node\n"), "manifest.runtime: YAML aliases and anchors are not allowed"},
      {kBase + "uses:\n  - &u {name: a}\n", "manifest.uses: YAML aliases and anchors are not allowed"},
      {"x: &unused 1\n" + kBase, "manifest.x: YAML aliases and anchors are not allowed"},
      {kBase + "description: *nothing\n", "manifest.description: YAML aliases and anchors are not allowed"},
      {WithRuntime("  name: node\n  name: process\n"), "manifest.runtime: duplicate field \"name\""},
      {kBase + "? [a]\n: b\n", "manifest: mapping keys must be strings"},
      {kBase + "name: again\n", "manifest: duplicate field \"name\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.want) << c.yaml;
}

TEST(Parse, StrictDecode) {
  EXPECT_EQ(ParseError(kBase.substr(0, kBase.find("runtime:")) + "runtime:\n  env: x\n  name: node\n"),
            "decode manifest YAML: yaml: line 4: field env not found in type manifest.Runtime");
  EXPECT_EQ(ParseError(kBase + "requires: go-module-dependencies\n"),
            "decode manifest YAML: yaml: line 7: cannot decode a scalar into requires (a list of strings)");
  EXPECT_EQ(ParseError(kBase + "triggers: {manual: maybe}\n"),
            "decode manifest YAML: yaml: line 7: cannot decode a scalar into triggers.manual (a boolean)");
  // The short form !!binary is reported as the full tag it stands for in YAML.
  EXPECT_EQ(ParseError(kBase + "description: !!binary aGk=\n"),
            "decode manifest YAML: yaml: line 7: unsupported tag \"tag:yaml.org,2002:binary\"");
  EXPECT_EQ(ParseError("- a\n"), "decode manifest YAML: yaml: line 1: cannot decode a sequence into manifest (a mapping)");
}

TEST(Parse, PresentButEmpty) {
  struct Case {
    std::string yaml, want;
  };
  // A field written without a value differs from an absent one. For requires a null is refused
  // while an empty list is fine; for the text fields both null and '' are refused; description and
  // triggers may be null. The runtime version case matters most: once decoded, an empty version
  // would look like a missing one and give the "is required" message instead.
  const Case cases[] = {
      {kBase + "requires:\n", "manifest requires must be a list"},
      {kBase + "requires: []\n", ""},
      {"version:\n" + kBase.substr(kBase.find("runtime:")) + "name: team/x\n",
       "manifest version must not be empty when present"},
      {"name: a\nversion: ''\nruntime: {name: node, version: '22', command: [i.js]}\n",
       "manifest version must not be empty when present"},
      {WithRuntime("  name:\n  image: node\n  command: [x]\n"), "manifest runtime.name must not be empty when present"},
      {WithRuntime("  name: node\n  image: ~\n  version: '22'\n  command: [x]\n"),
       "manifest runtime.image must not be empty when present"},
      {WithRuntime("  name: node\n  version:\n  command: [x]\n"),
       "manifest runtime.version must not be empty when present"},
      {kBase + "detection: {scope: }\n", "manifest detection.scope must not be empty when present"},
      {kBase + "findings: {format: ''}\n", "manifest findings.format must not be empty when present"},
      {kBase + "description:\ntriggers:\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.want) << c.yaml;
}

TEST(Validate, RulesInOrder) {
  struct Case {
    std::string yaml, want;
  };
  // A complete and valid runtime, used where the fault lies in a later section, so that no runtime
  // rule fires first.
  const std::string node = "  name: node\n  version: '22'\n  command: [dist/index.js]\n";
  // Positions in messages count from 0. The script extension is matched without regard to case, so
  // index.JS passes. A path that climbs out of the project is reported as such and not as
  // unnormalized: "a/../.." cleans to "..", while "./src" stays inside and fails for its form. A
  // path listed for both reading and writing is blamed on the write entry. Dependency names are
  // trimmed before they are compared, so " lib " clashes with "lib" at the same version but not at
  // another, and a name never clashes with an equal path. The \0 escapes put a real NUL byte into
  // the value.
  const Case cases[] = {
      {kBase + "requires: [other]\n", "manifest requires[0] \"other\" is unsupported"},
      {kBase + "requires: [go-module-dependencies, go-module-dependencies]\n",
       "manifest requires[1] duplicates \"go-module-dependencies\""},
      {"name: Team\n" + kBase.substr(kBase.find("runtime:")),
       "manifest name \"Team\" must be a normalized lowercase slash-separated name"},
      {"name: a\nversion: v1.0.0\nruntime: {name: node, version: '22', command: [i.js]}\n",
       "manifest version \"v1.0.0\" must be semantic version x.y.z"},
      {WithRuntime("  name: node\n  image: node\n  command: [x]\n"),
       "manifest runtime must specify exactly one execution identity: runtime.name or runtime.image"},
      {WithRuntime("  command: [x]\n"),
       "manifest runtime must specify exactly one execution identity: runtime.name or runtime.image"},
      {WithRuntime("  image: node\n  version: '22'\n  command: [x]\n"),
       "manifest runtime.version is only valid with runtime.name; image commands execute inside the image"},
      {WithRuntime("  name: python\n  version: '3'\n  command: [x]\n"),
       "manifest runtime.name \"python\" is unsupported (supported: node, process)"},
      {WithRuntime("  name: process\n  command: [x]\n"), "manifest runtime.version is required for named runtimes"},
      {WithRuntime("  name: process\n  version: ' 22'\n  command: [x]\n"),
       "manifest runtime.version must be non-empty and normalized"},
      {WithRuntime("  name: process\n  version: lts\n  command: [x]\n"),
       "manifest runtime.version \"lts\" is not a semantic-version constraint: invalid bare version \"lts\""},
      {WithRuntime("  name: process\n  version: '22'\n"), "manifest runtime.command must not be empty"},
      {WithRuntime("  name: process\n  version: '22'\n  command: [x, ' y']\n"),
       "manifest runtime.command[1] must be non-empty"},
      {WithRuntime("  name: node\n  version: '22'\n  command: [dist/index.ts]\n"),
       "manifest runtime.command[0]: must be a JavaScript entry point for runtime.name node"},
      {WithRuntime("  name: node\n  version: '22'\n  command: [./dist/index.js]\n"),
       "manifest runtime.command[0]: Node entry point must be lexically normalized"},
      {WithRuntime("  name: node\n  version: '22'\n  command: [dist/index.JS]\n"), ""},
      {WithRuntime("  name: node\n  version: '22'\n  command: ['C:index.js']\n"),
       "manifest runtime.command[0]: Node entry point must be relative to the project root"},
      {WithRuntime("  name: node\n  version: '22'\n  command: ['dist\\index.js']\n"),
       "manifest runtime.command[0]: Node entry point must use portable forward-slash separators"},
      {WithRuntime("  name: node\n  version: '22'\n  command: [../index.js]\n"),
       "manifest runtime.command[0]: Node entry point must remain within the project root"},
      {WithRuntime(node, "triggers: {files_changed: ['']}\n"), "manifest triggers.files_changed[0] must be non-empty"},
      {WithRuntime(node, "detection: {files: [a, ' b']}\n"), "manifest detection.files[1] must be non-empty"},
      {WithRuntime(node, "detection: {files: [a, b], repository_files: [c, c]}\n"),
       "manifest detection.repository_files[1] duplicates \"c\""},
      {WithRuntime(node, "detection: {scope: all}\n"), "manifest detection.scope must be repository or change"},
      {WithRuntime(node, "detection: {change_types: [added, touched]}\n"),
       "manifest detection.change_types[1] \"touched\" is unsupported"},
      {WithRuntime(node, "detection: {change_types: [added, added]}\n"),
       "manifest detection.change_types[1] duplicates \"added\""},
      {WithRuntime(node, "detection: {entrypoint: /abs.js}\n"),
       "manifest detection.entrypoint: Node entry point must be relative to the project root"},
      {WithRuntime("  name: process\n  version: '22'\n  command: [run]\n", "detection: {entrypoint: a.js}\n"),
       "manifest detection.entrypoint currently requires runtime.name node"},
      {WithRuntime("  image: node\n  command: [run]\n", "detection: {entrypoint: a.js}\n"),
       "manifest detection.entrypoint currently requires runtime.name node"},
      {WithRuntime(node, "permissions: {filesystem: {read: ['.', src]}}\n"), ""},
      {WithRuntime(node, "permissions: {filesystem: {read: [src/]}}\n"),
       "manifest permissions.filesystem.read[0]: must be lexically normalized"},
      {WithRuntime(node, "permissions: {filesystem: {read: [./src]}}\n"),
       "manifest permissions.filesystem.read[0]: must be lexically normalized"},
      {WithRuntime(node, "permissions: {filesystem: {write: [a/../..]}}\n"),
       "manifest permissions.filesystem.write[0]: must remain within the project root"},
      {WithRuntime(node, "permissions: {filesystem: {read: ['C:/x']}}\n"),
       "manifest permissions.filesystem.read[0]: must be relative to the project root"},
      {WithRuntime(node, "permissions: {filesystem: {read: ['a\\b']}}\n"),
       "manifest permissions.filesystem.read[0]: must use portable forward-slash separators"},
      {WithRuntime(node, "permissions: {filesystem: {read: ['']}}\n"),
       "manifest permissions.filesystem.read[0]: must be a non-empty normalized path"},
      {WithRuntime(node, "permissions: {filesystem: {read: [src], write: [src]}}\n"),
       "manifest permissions.filesystem.write[0] duplicates/conflicts with read permission \"src\""},
      {WithRuntime(node, "permissions: {enforcement: strict}\n"),
       "manifest permissions.enforcement \"strict\" is unsupported (supported: advisory, required)"},
      {WithRuntime(node, "permissions: {environment: {allow: [HOME, 1X]}}\n"),
       "manifest environment permission[1] \"1X\" is not an environment variable name"},
      {WithRuntime(node, "findings: {format: sarif}\n"), "manifest findings.format \"sarif\" is unsupported"},
      {WithRuntime(node, "uses: [{name: lib, path: x}]\n"), "manifest uses[0] must specify exactly one of name or path"},
      {WithRuntime(node, "uses: [{version: '1'}]\n"), "manifest uses[0] must specify exactly one of name or path"},
      {WithRuntime(node, "uses: [{name: Lib}]\n"),
       "manifest uses[0].name \"Lib\" must be a normalized lowercase slash-separated name"},
      {WithRuntime(node, "uses: [{name: lib, version: '^1.0'}]\n"),
       "manifest uses[0].version \"^1.0\" must be an exact tag (ranges not supported yet)"},
      {WithRuntime(node, "uses: [{name: lib, version: \"1\\0\"}]\n"), "manifest uses[0].version must be non-empty when set"},
      {WithRuntime(node, "uses: [{name: lib, version: 1.0.0}, {name: ' lib ', version: 2.0.0}]\n"), ""},
      {WithRuntime(node, "uses: [{name: lib, version: 1.0.0}, {name: ' lib ', version: 1.0.0}]\n"),
       "manifest uses[1] duplicates \"lib\""},
      {WithRuntime(node, "uses: [{path: ../x}, {path: ../x}]\n"), "manifest uses[1] duplicates path \"../x\""},
      {WithRuntime(node, "uses: [{path: ../x, version: '1'}]\n"),
       "manifest uses[0]: version is only valid with name, not path"},
      {WithRuntime(node, "uses: [{path: \"a\\0\"}]\n"), "manifest uses[0].path must be a non-empty path"},
      {WithRuntime(node, "uses: [{name: lib}, {path: lib}]\n"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.want) << c.yaml;
}

TEST(Validate, RuntimeImages) {
  struct Case {
    std::string image, want;  // want: the canonical image, or the error
    bool ok;
  };
  // A sha256 digest is 64 hexadecimal digits; the short one in the table is malformed for that
  // reason.
  const std::string d = "sha256:" + std::string(64, 'e');
  // Familiar names gain docker.io, and single-part ones also library/. "latest" is added when
  // neither tag nor digest is given, so node with a digest gets none. Images starting with "[" or
  // "@" are quoted because YAML gives those characters a meaning of their own. The last two cases
  // hit different limits: 256 bytes is too long for the path itself, while "a/" plus 250 letters
  // is 252 and fits, but grows to 262 once "docker.io/" is put in front.
  const Case cases[] = {
      {"node", "docker.io/library/node:latest", true},
      {"node:22-slim", "docker.io/library/node:22-slim", true},
      {"node@" + d, "docker.io/library/node@" + d, true},
      {"ghcr.io/team/tool:1@" + d, "ghcr.io/team/tool:1@" + d, true},
      {"'[::1]:5000/app'", "[::1]:5000/app:latest", true},
      {"localhost:5000/app", "localhost:5000/app:latest", true},
      {"'[127.0.0.1]:5000/app'", "manifest runtime.image: has a malformed registry IPv6 host", false},
      {"'[::1/app'", "manifest runtime.image: has a malformed registry IPv6 host", false},
      {"Registry.io/app", "manifest runtime.image: has a malformed registry host", false},
      {"localhost:0/app", "manifest runtime.image: registry port must be between 1 and 65535", false},
      {"host.io:70000/app", "manifest runtime.image: registry port must be between 1 and 65535", false},
      {"'no de'", "manifest runtime.image: must be a non-empty reference without whitespace", false},
      {"https://r.io/app", "manifest runtime.image: must be an OCI image reference, not a URL", false},
      {"r.io/app?x", "manifest runtime.image: must be an OCI image reference, not a URL", false},
      {"a@" + d + "@" + d, "manifest runtime.image: has repeated digest separators", false},
      {"app@sha256:abc", "manifest runtime.image: has a malformed digest", false},
      {"'@" + d + "'", "manifest runtime.image: is missing an image name", false},
      {"app:-x", "manifest runtime.image: has a malformed tag", false},
      {"r.io//app", "manifest runtime.image: has a malformed repository name", false},
      {"App", "manifest runtime.image: repository components must be normalized lowercase names", false},
      {"r.io/" + std::string(256, 'a'), "manifest runtime.image: repository path must not exceed 255 bytes", false},
      {"a/" + std::string(250, 'a'),
       "manifest runtime.image: canonicalize reference: repository name must not be more than 255 characters", false},
  };
  for (const auto& c : cases) {
    // The image is pasted into the YAML unescaped, so any quotes it needs are part of the case.
    auto m = Parse(WithRuntime("  image: " + c.image + "\n  command: [run]\n"));
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line reads through m, which holds no manifest
      // after a failure. The first unexpected failure therefore ends the whole test.
      ASSERT_TRUE(m.has_value()) << c.image << ": " << m.error().message();
      EXPECT_EQ(m->Runtime.Image, c.want);
    } else {
      ASSERT_FALSE(m.has_value()) << c.image;
      EXPECT_EQ(m.error().message(), c.want) << c.image;
    }
  }
}

TEST(RuntimeConstraint, AcceptsAndRefuses) {
  // Covers the npm styles: bare and partial versions, a "v" or "node@" prefix, caret, tilde,
  // hyphen and wildcard ranges, commas, and alternatives joined by "||". The spelling "=<" is
  // accepted here, although a wrapper's CLI range refuses "=>".
  for (const char* ok : {"22", "v22", "node@22", " node@v22 ", "22.4", "22.4.1", "^22.1.0 || 24.x", ">=18 <23",
                         ">= 18, < 23", "1.2 - 1.4.5", "~1.2.3", "*", "=1.0.0-beta.1+build", "!=2", "=<3", "x"}) {
    auto c = RuntimeConstraint(ok);
    // The streamed part is evaluated when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(c.has_value()) << ok << ": " << c.error().message();
  }
  // A bare version stands for a whole release line: 22 covers everything below 23.0.0, and 22.4
  // below everything from 22.5.0. Each inner list is one alternative whose comparisons must all
  // hold.
  EXPECT_EQ(RuntimeConstraint("22").value().Alternatives,
            (std::vector<std::vector<std::string>>{{">=22.0.0", "<23.0.0"}}));
  EXPECT_EQ(RuntimeConstraint("22.4").value().Alternatives,
            (std::vector<std::vector<std::string>>{{">=22.4.0", "<22.5.0"}}));
  EXPECT_EQ(RuntimeConstraint("lts").error().message(), "invalid bare version \"lts\"");
  // The message quotes the text as it was given, with the leading space, not a trimmed form.
  EXPECT_EQ(RuntimeConstraint(" 22.").error().message(), "invalid bare version \" 22.\"");
  // This is the largest 64-bit value, so the upper bound, one major higher, could not be
  // represented. The next smaller number still has a successor and is accepted below.
  EXPECT_EQ(RuntimeConstraint("18446744073709551615").error().message(),
            "invalid bare version \"18446744073709551615\"");
  EXPECT_TRUE(RuntimeConstraint("18446744073709551614").has_value());
  // Among these are a version with four parts, an alternative left empty after "||", and a hyphen
  // range without its upper end.
  for (const char* bad : {"22.4.1.0", "^22 ||", "=> =>1", "1.2.3 -", ">>1", "1.2.3.x.y"}) {
    EXPECT_FALSE(RuntimeConstraint(bad).has_value()) << bad;
  }
  // Makes 33 alternatives, each valid by itself, so the refusal is due to their number.
  std::string many = "1";
  for (int i = 0; i < 32; i++) many += " || 1";
  EXPECT_FALSE(RuntimeConstraint(many).has_value());
  // The text is 3 + 508 + 2 = 513 bytes long. Its two comparisons have an accepted form, so it is
  // the length that is refused.
  EXPECT_FALSE(RuntimeConstraint(">=1" + std::string(508, ' ') + "<2").has_value());
}

TEST(ValidateProjectName, Rules) {
  // A new project's name follows npm's rules and is narrower than a manifest name: "scope/app" is
  // refused here, though a manifest may be called team/reviewer.
  EXPECT_TRUE(ValidateProjectName("my-app").has_value());
  EXPECT_EQ(ValidateProjectName("http").error().message(), "project name \"http\" is reserved by npm or Node.js");
  EXPECT_EQ(ValidateProjectName("scope/app").error().message(),
            "project name \"scope/app\" must be a normalized lowercase npm package name");
  EXPECT_EQ(ValidateProjectName("App").error().message(),
            "project name \"App\" must be a normalized lowercase npm package name");
  // One byte over the limit; the final check shows that exactly 214 bytes are still allowed.
  const std::string longName(215, 'a');
  EXPECT_EQ(ValidateProjectName(longName).error().message(),
            "project name \"" + longName + "\" exceeds npm's 214-byte package name limit");
  EXPECT_TRUE(ValidateProjectName(std::string(214, 'a')).has_value());
}

TEST(ValidateProject, NodeNeedsPackageJSON) {
  testing::TempDir dir;
  // Parse has already run the manifest rules successfully, so the failure that follows can come
  // from the directory check alone.
  auto m = Parse(kBase).value();
  auto st = m.ValidateProject(dir.path());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("node runtime requires package.json: ", 0), 0u) << st.error().message();
  // The added prefix must not hide the cause: callers can still recognise a missing file behind
  // the message.
  EXPECT_TRUE(base::IsNotExist(st.error()));
  // An empty JSON object is enough here; the file needs no name or dependencies to satisfy the
  // check.
  testing::WriteFile(dir / "package.json", "{}");
  EXPECT_TRUE(m.ValidateProject(dir.path()).has_value());
  // An image runtime does not need package.json, and the directory given does not even exist, so a
  // look into it would make this fail.
  auto image = Parse(WithRuntime("  image: node\n  command: [node, x.js]\n")).value();
  EXPECT_TRUE(image.ValidateProject(dir / "missing").has_value());
}

TEST(CleanPath, LexicalForms) {
  // At the root ".." has nothing to remove and is dropped, so "/a/../.." gives "/". In a relative
  // path a ".." with no element before it is kept: "a/../.." gives ".." and "../a/../b" gives
  // "../b". Path rules can therefore recognise an escape from the project by a leading "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {".", "."},      {"a/./b", "a/b"}, {"a//b", "a/b"}, {"a/", "a"},         {"/a/../..", "/"},
      {"a/../..", ".."}, {"../a/../b", "../b"}, {"./dist/../index.js", "index.js"}, {"/", "/"}};
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(Parse, HostileInputStaysLinear) {
  // Many keys in one mapping or list: the duplicate at the end is found
  // through the keyed set, whose hash outside text cannot make collide.
  // Bounded by a count of key comparisons, not a clock.
  constexpr int kKeys = 20000;
  // Three ways to hold 20000 distinct entries: top-level keys, dependency names and file patterns.
  // The two lists end in ", " so that a case can add its repeated entry and close the bracket.
  std::string wide, uses, files;
  for (int i = 0; i < kKeys; i++) {
    wide += "k" + std::to_string(i) + ": v\n";
    uses += "{name: l" + std::to_string(i) + "}, ";
    files += "f" + std::to_string(i) + ", ";
  }
  // The repeat comes last, so all the earlier entries are already stored when it is checked. They
  // occupy positions 0 to 19999, which puts the repeat at index kKeys. The first input has no
  // known field at all and must still report the duplicate.
  const std::pair<std::string, std::string> cases[] = {
      {wide + "k7: again\n", "manifest: duplicate field \"k7\""},
      {kBase + "uses: [" + uses + "{name: l7}]\n",
       fmt::format("manifest uses[{}] duplicates \"l7\"", kKeys)},
      {kBase + "detection: {files: [" + files + "f7]}\n",
       fmt::format("manifest detection.files[{}] duplicates \"f7\"", kKeys)},
  };
  for (const auto& [yaml, err] : cases) {
    // A larger text would be turned away for its size and never reach the duplicate check.
    ASSERT_LE(yaml.size(), kMaxManifestBytes);
    // The counter keeps running across calls, so the cost of one parse is the difference between
    // two readings.
    const auto before = base::internal::KeyComparisons();
    EXPECT_EQ(ParseError(yaml), err);
    const auto compared = base::internal::KeyComparisons() - before;
    // Finding the repeat takes at least one comparison of equal keys; a count of 0 would mean that
    // the set being measured was not used, and the upper bound would prove nothing.
    EXPECT_GE(compared, 1u) << err;
    // Allows 40000 comparisons. Checking each entry against all earlier ones would take about 200
    // million, so a return to that method fails clearly whatever the speed of the machine.
    EXPECT_LE(compared, 2u * kKeys) << err;
  }
  // The text is exactly as long as allowed, so it passes the size check and has to be stopped by a
  // limit on nesting depth, reported as an ordinary decode error.
  EXPECT_EQ(ParseError(std::string(kMaxManifestBytes, '[')), "decode manifest YAML: yaml: line 1: document nested too deeply");
}

}  // namespace
}  // namespace velmor::manifest
