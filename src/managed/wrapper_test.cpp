/*
 * Exercises skill wrappers end to end: policy checks, reading from disk, choosing the wrapper that
 * governs a repository, range evaluation and rendering. Put and Wrapper build the input files, and
 * tables of cases compare each outcome with the expected policy, value or error text. Rendered
 * text is read twice, by ReadBootstrap and by LibyamlMetadata, so a quoting mistake in the encoder
 * cannot hide behind a matching one in the project's own reader. ResolvesTheGoverningWrapper
 * builds up its directories step by step, so its steps depend on their order; the other tests
 * start from fresh inputs.
 */
#include "managed/wrapper.h"

#include <unistd.h>
#include <yaml.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "managed/agent_text_build_values.h"
#include "managed/catalog.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace wrapper_test {

using testing::TempDir;

// Creates the parent directories first, so a test can name a nested wrapper path under an empty
// temporary directory. Calling it again with the same path replaces the content, which the tables
// rely on when they reuse one SKILL.md.
void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFile(path, content);
}

// metadata is pasted in as it stands: its lines must already be indented by two spaces, and the
// last one must have no newline, because the closing "---" line brings its own. A different name
// lets a test reach the name check with an otherwise good file.
std::string Wrapper(const std::string& metadata, const std::string& name = "velmor-review") {
  return "---\nname: " + name + "\ndescription: d\nmetadata:\n" + metadata + "\n---\n# body\n";
}

// Ends without a newline, so a case adds a field by appending "\n  key: value". The protocol is
// quoted here and plain in other cases; both spellings must read as 2.
const std::string kStableMeta = "  velmor-protocol: \"2\"\n  velmor-update-policy: stable";

// The metadata mapping of a rendered wrapper as libyaml reads it: the
// encoder's quoting must make every value read back as the text written.
std::map<std::string, std::string> LibyamlMetadata(const std::string& text) {
  // Skips the four bytes of the opening "---\n" and keeps the newline that ends the last metadata
  // line. For "---\na: 1\n---\n" the match is at 8, so 5 bytes from offset 4 give "a: 1\n".
  std::string front = text.substr(4, text.find("\n---\n") - 3);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  // libyaml keeps a pointer into front rather than a copy, so front has to stay alive and
  // unchanged until the parser is deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(front.data()), front.size());
  std::map<std::string, std::string> out;
  // The top entry tells whether the next scalar in the innermost mapping is a key (true) or a
  // value (false). This works for front matter made of mappings and scalars, which is what the
  // wrappers hold.
  std::vector<bool> want_key;  // one per open mapping
  std::string key;
  bool in_meta = false;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      // ADD_FAILURE records the failure without returning, so the break still reaches
      // yaml_parser_delete and the caller gets the pairs read so far.
      ADD_FAILURE() << "libyaml: " << parser.problem;
      break;
    }
    if (ev.type == YAML_MAPPING_START_EVENT) {
      // Must be worked out before the push: a size of 1 means that just the root mapping is open,
      // and key still holds the name this mapping belongs to. A mapping called "metadata" at a
      // deeper level is therefore not taken for the real one.
      in_meta = want_key.size() == 1 && key == "metadata";
      want_key.push_back(true);
    } else if (ev.type == YAML_MAPPING_END_EVENT) {
      want_key.pop_back();
      // The mapping that just closed was the value of a key in its parent, so the parent expects a
      // key next.
      if (!want_key.empty()) want_key.back() = true;
      in_meta = false;
    } else if (ev.type == YAML_SCALAR_EVENT && !want_key.empty()) {
      // Copied by length, since a scalar may contain a NUL byte, and copied now, since the event's
      // memory is released at the end of this pass.
      std::string v(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      if (want_key.back()) {
        key = v;
      } else if (in_meta) {
        // A plain value must not resolve as a number.
        if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          // Fails for a plain value made of digits alone, such as 48, which YAML would resolve as
          // an integer, and for an empty plain value, which would be null. A dotted revision such
          // as 2026.11.10.3 passes because of its dots.
          EXPECT_NE(v.find_first_not_of("0123456789"), std::string::npos) << v;
        }
        out[key] = v;
      }
      want_key.back() = !want_key.back();
    } else if (ev.type == YAML_STREAM_END_EVENT) {
      // Sets a flag instead of breaking out, so the stream end event is deleted like the ones
      // before it.
      done = true;
    }
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return out;
}

TEST(Wrapper, ValidatesPolicies) {
  struct Case {
    Policy policy;
    std::string want;  // "" valid
  };
  // The fields of a policy are protocol, policy name, version and delay in hours. The delay is
  // tried at both edges: 8760 passes, while 8761 and 0 fail. A pinned version with a leading zero
  // ("08") is not exact, and a stray delay on a pinned policy gives the same message as a bad
  // version. The unknown name comes back quoted, with its newline escaped.
  std::vector<Case> cases = {
      {{2, "stable", "", 0}, ""},
      {{2, "manual", "", 0}, ""},
      {{2, "pinned", "2026.11.8.1", 0}, ""},
      {{2, "delayed", "", 8760}, ""},
      {{1, "stable", "", 0}, "bootstrap protocol 1 is unsupported; expected 2"},
      {{2, "stable", "2026.11.8.1", 0}, "stable policy cannot specify version or delay-hours"},
      {{2, "manual", "", 3}, "manual policy cannot specify version or delay-hours"},
      {{2, "pinned", "2026.11.08.1", 0}, "pinned policy requires an exact stable version"},
      {{2, "pinned", "2026.11.8.1", 2}, "pinned policy requires an exact stable version"},
      {{2, "delayed", "", 8761}, "delayed policy requires delay-hours between 1 and 8760"},
      {{2, "delayed", "", 0}, "delayed policy requires delay-hours between 1 and 8760"},
      {{2, "nightly\n", "", 0}, "unknown update-policy \"nightly\\n\""},
  };
  for (const Case& c : cases) {
    auto st = ValidatePolicy(c.policy);
    // Compares the whole message, so changing the wording of an error means changing this table
    // too.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.policy.update_policy;
  }
}

TEST(Wrapper, ReadsWrapperFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // "" reads
    Policy policy = {};
  };
  // Fills the file up to exactly 65536 bytes. The padding lands after the closing line, in the
  // body, so size is the one thing that separates the accepted case from the one with a further
  // "x".
  const std::string pad(65536 - Wrapper(kStableMeta).size(), 'x');
  // Covers line endings, the size limit, the frontmatter delimiters and each metadata field. An
  // empty delay counts as 0, so a stable policy carrying one is still valid. A range is checked
  // here for its form alone: one that asks for a version far in the future reads without error,
  // and whether it holds is left to BootstrapSupports.
  std::vector<Case> cases = {
      {"crlf", "---\r\nname: velmor-review\r\nmetadata:\r\n  velmor-protocol: 2\r\n  velmor-update-policy: pinned\r\n"
               "  velmor-version: 2026.11.20.1\r\n---\r\nbody\r\n",
       "", {2, "pinned", "2026.11.20.1", 0}},
      {"65536 bytes", Wrapper(kStableMeta) + pad, "", {2, "stable", "", 0}},
      {"65537 bytes", Wrapper(kStableMeta) + pad + "x", "bootstrap exceeds 64 KiB"},
      {"no closing line", "---\nname: velmor-review\nmetadata:\n  velmor-protocol: 2\n", "bootstrap requires YAML frontmatter"},
      {"not at the start", "\n" + Wrapper(kStableMeta), "bootstrap requires YAML frontmatter"},
      {"empty delay", Wrapper(kStableMeta + "\n  velmor-delay-hours: ''"), "", {2, "stable", "", 0}},
      {"delayed", Wrapper("  velmor-protocol: 2\n  velmor-update-policy: delayed\n  velmor-delay-hours: 48"), "",
       {2, "delayed", "", 48}},
      {"no protocol", Wrapper("  velmor-update-policy: stable"), "invalid velmor-protocol metadata"},
      {"bad delay", Wrapper(kStableMeta + "\n  velmor-delay-hours: 1.5"), "invalid velmor-delay-hours metadata"},
      {"other name", Wrapper(kStableMeta, "other"), "unexpected bootstrap name"},
      {"bad revision", Wrapper(kStableMeta + "\n  velmor-bootstrap-version: 2026.11.10"),
       "invalid velmor-bootstrap-version metadata"},
      {"bad range", Wrapper(kStableMeta + "\n  velmor-cli-range: '>=2026.11'"), "invalid velmor-cli-range comparison"},
      {"unsatisfiable range is read", Wrapper(kStableMeta + "\n  velmor-cli-range: '>=2099.1.1.1'"), "",
       {2, "stable", "", 0}},
      {"policy checked", Wrapper("  velmor-protocol: 2\n  velmor-update-policy: weekly"), "unknown update-policy \"weekly\""},
      {"nested metadata", Wrapper("  velmor-protocol: [2]"), "yaml: line 4: metadata must be a mapping of text to text"},
      {"duplicate key", Wrapper(kStableMeta + "\n  velmor-protocol: 2"), "duplicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(dir / "SKILL.md", c.content);
    Bootstrap b;
    auto st = ReadBootstrap(dir / "SKILL.md", "project", b);
    // Path and scope are checked before the status because they must be filled in even when
    // reading fails, so that an error can be tied to the file it came from.
    EXPECT_EQ(b.path, dir / "SKILL.md");
    EXPECT_EQ(b.scope, "project");
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(b.policy, c.policy);
    } else {
      ASSERT_FALSE(st);
      // A substring match, unlike the policy table, so a case may give just the telling part of a
      // longer message, as "duplicate" does.
      EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    }
  }

  // A link to a good wrapper is not followed; a missing one is not-exist.
  Put(dir / "real.md", Wrapper(kStableMeta));
  ASSERT_EQ(::symlink((dir / "real.md").c_str(), (dir / "link.md").c_str()), 0);
  Bootstrap b;
  EXPECT_FALSE(ReadBootstrap(dir / "link.md", "project", b));
  auto missing = ReadBootstrap(dir / "none.md", "project", b);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

TEST(Wrapper, ResolvesTheGoverningWrapper) {
  TempDir repo, home;
  // Differs from kStableMeta in the policy name, which makes the result show which of two files
  // was read.
  const std::string manual = "  velmor-protocol: 2\n  velmor-update-policy: manual";
  Bootstrap b;
  EXPECT_EQ(ResolveBootstrap(repo.path(), home.path(), "gemini", b).error().message(), "agent must be codex or claude");

  // No wrapper anywhere: the personal not-exist error comes back.
  auto none = ResolveBootstrap(repo.path(), home.path(), "codex", b);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::IsNotExist(none.error()));

  // Personal: claude reads .claude and ignores .agents.
  Put(home / std::string(kAgentsBootstrapPath), Wrapper(kStableMeta));
  Put(home / std::string(kClaudeBootstrapPath), Wrapper(manual));
  ASSERT_TRUE(ResolveBootstrap(repo.path(), home.path(), "claude", b));
  EXPECT_EQ(b.scope, "personal");
  EXPECT_EQ(b.policy.update_policy, "manual");
  // The same home directory now gives the other policy: codex takes the .agents copy and claude
  // the .claude one.
  ASSERT_TRUE(ResolveBootstrap(repo.path(), home.path(), "codex", b));
  EXPECT_EQ(b.policy.update_policy, "stable");

  // Project copies: the .claude copy alone, then both agreeing (the .agents
  // one wins whatever its revision), then disagreeing.
  Put(repo / std::string(kClaudeBootstrapPath), Wrapper(kStableMeta + "\n  velmor-bootstrap-version: 2026.11.9.6"));
  // The personal wrappers written above are still there, and the personal .claude one says manual,
  // so a project scope here shows that the repository goes first.
  ASSERT_TRUE(ResolveBootstrap(repo.path(), home.path(), "claude", b));
  EXPECT_EQ(b.path, repo / std::string(kClaudeBootstrapPath));
  EXPECT_EQ(b.scope, "project");
  Put(repo / std::string(kAgentsBootstrapPath), Wrapper(kStableMeta + "\n  velmor-bootstrap-version: 2026.11.10.3"));
  // Agreement is judged on the policy and not on the revision: both copies say stable but carry
  // different revisions, and claude is given the .agents copy.
  ASSERT_TRUE(ResolveBootstrap(repo.path(), home.path(), "claude", b));
  EXPECT_EQ(b.path, repo / std::string(kAgentsBootstrapPath));
  EXPECT_EQ(b.revision, "2026.11.10.3");
  Put(repo / std::string(kClaudeBootstrapPath), Wrapper(manual));
  // codex is refused because of the .claude copy, so both project files are read whichever agent
  // asks.
  EXPECT_EQ(ResolveBootstrap(repo.path(), home.path(), "codex", b).error().message(),
            "repository bootstrap policies disagree");

  // A broken project wrapper fails the whole resolution.
  Put(repo / std::string(kAgentsBootstrapPath), Wrapper("  velmor-update-policy: stable"));
  // There is no fallback to the .claude copy or to the personal wrapper, although both are
  // readable. The reading error also comes ahead of the disagreement that would otherwise be
  // reported.
  EXPECT_EQ(ResolveBootstrap(repo.path(), home.path(), "codex", b).error().message(),
            "invalid velmor-protocol metadata");
}

TEST(Wrapper, EvaluatesCLIRanges) {
  struct Case {
    std::string range, version;
    std::string want;  // "true", "false" or the error
  };
  // Parts compare as numbers, and a bare version means equality. 18446744073709551617 is 2^64 + 1
  // and would wrap to 1 in 64 bits, making ">=" true for 2026.1.1.2; it must be an error in the
  // range and a plain false in the version. The "bogus" case fails although its first comparison
  // is already false, so the whole range is parsed before an answer is given. A -dev version
  // satisfies no range here, even above the bound.
  std::vector<Case> cases = {
      {">=2026.11.10.3", "2026.11.10.3", "true"},
      {">=2026.11.10.3", "2026.11.10.2", "false"},
      {">=2026.11.10.3 <2027.1.1.1", "2026.12.1.1", "true"},
      {">=2026.11.10.3 <2027.1.1.1", "2027.1.1.1", "false"},
      {">2026.11.10.3", "2026.11.10.3", "false"},
      {"<=2026.11.10.3", "2026.11.10.3", "true"},
      {"2026.11.10.3", "2026.11.10.3", "true"},
      {"=2026.11.10.3", "2026.11.10.4", "false"},
      {">=2026.11.10.3", "2026.12.1.1-dev", "false"},
      {">=2026.1.1.18446744073709551617", "2026.1.1.2", "invalid velmor-cli-range comparison"},
      {">=2026.1.1.1", "2026.1.1.18446744073709551617", "false"},
      {">=2027.1.1.1 bogus", "2026.11.10.3", "invalid velmor-cli-range comparison"},
      {"=>2026.11.10.3", "2026.11.10.3", "invalid velmor-cli-range comparison"},
      {" \t ", "2026.11.10.3", "empty velmor-cli-range"},
  };
  for (const Case& c : cases) {
    auto got = BootstrapSupports(c.range, c.version);
    // Folds three outcomes into one string; the value is dereferenced once the result is known to
    // hold one.
    EXPECT_EQ(got ? (*got ? "true" : "false") : got.error().message(), c.want) << c.range << " " << c.version;
  }
}

TEST(Wrapper, RendersWrappersThatReadBack) {
  TempDir dir;
  std::vector<Policy> policies = {{2, "stable", "", 0}, {2, "manual", "", 0}, {2, "pinned", "2026.11.20.1", 0},
                                  {2, "delayed", "", 48}};
  for (const Policy& p : policies) {
    for (std::string_view scope : {kProjectScope, kPersonalScope}) {
      SCOPED_TRACE(p.update_policy + " " + std::string(scope));
      auto text = BootstrapTextForScope(p, scope);
      ASSERT_TRUE(text) << text.error().message();
      // A "{{" left in the text would mean a placeholder that nothing filled in.
      EXPECT_EQ(text->find("{{"), std::string::npos);
      Put(dir / "SKILL.md", *text);
      Bootstrap b;
      auto st = ReadBootstrap(dir / "SKILL.md", scope, b);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(b.policy, p);
      EXPECT_EQ(b.revision, kBootstrapRevision);
      EXPECT_EQ(b.cli_range, kBootstrapCLIRange);
      auto meta = LibyamlMetadata(*text);
      // Indexing the map creates an empty entry for an absent key, so a missing field shows up as
      // a mismatch with "" and not as a crash.
      EXPECT_EQ(meta["velmor-protocol"], "2");
      EXPECT_EQ(meta["velmor-cli-range"], ">=2026.11.10.3");
      EXPECT_EQ(meta["velmor-update-policy"], p.update_policy);
    }
  }
  auto delayed = BootstrapTextForScope({2, "delayed", "", 48}, kProjectScope);
  ASSERT_TRUE(delayed);
  // Pins the exact bytes: keys in alphabetical order, "48" and "2" quoted because they would
  // otherwise read as numbers, and the range quoted because a leading ">" starts a folded block in
  // YAML. The dotted revision needs no quotes.
  EXPECT_NE(delayed->find("metadata:\n"
                          "  velmor-bootstrap-version: 2026.11.10.3\n"
                          "  velmor-cli-range: '>=2026.11.10.3'\n"
                          "  velmor-delay-hours: \"48\"\n"
                          "  velmor-protocol: \"2\"\n"
                          "  velmor-update-policy: delayed\n---\n"),
            std::string::npos)
      << *delayed;
  EXPECT_EQ(*delayed, *BootstrapTextForScope({2, "delayed", "", 48}, kPersonalScope));
  // Each search starts at the previous hit, so the parts must appear in this order; moving a
  // section of the template means moving its entry here.
  std::size_t at = 0;
  for (std::string_view part : {"description: >-\n  ", "\n---\n\n# Velmor review\n",
                                "`velmor preflight --agent AGENT --repo .`", "`setup_decision_required`",
                                "`velmor prepare --agent AGENT --repo . --prompt \"USER TASK\"`", "`--session`",
                                "## Browser upload approval", "`policy_resume_command`", "## Permission decisions",
                                "`hook_setup`", "`portable_setup_command`", "## Skill upgrade decisions",
                                "`velmor prepare --task HANDLE`", "`velmor task repair HANDLE`", "`upload_approved=true`",
                                "## Final source review", "SHA-256 equals ", "`velmor onboard reset`"}) {
    std::size_t found = delayed->find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " missing or out of order";
    at = found;
  }
  EXPECT_NE(delayed->find(std::string(build::kSkillGuideURL) + " and check that its SHA-256 equals " +
                          build::kSkillGuideSHA256),
            std::string::npos);
  // Rendering validates its arguments: a delayed policy without a delay and an unknown scope give
  // an error and no text.
  EXPECT_FALSE(BootstrapTextForScope({2, "delayed", "", 0}, kProjectScope));
  EXPECT_FALSE(BootstrapTextForScope({2, "stable", "", 0}, "global"));

  // An earlier template receives the earlier sections and, for the
  // personal scope, the current description.
  std::string earlier = "---\nname: velmor-review\n" + std::string(kEarlierBootstrapDescription) +
                        "\nmetadata:\n{{metadata}}\n---\n{{final_review_rules}}\n";
  auto old = bootstrapText({2, "stable", "", 0}, PersonalBootstrapTemplate(earlier), "", "");
  ASSERT_TRUE(old) << old.error().message();
  // The template was built with the earlier description, so finding the current wording shows that
  // PersonalBootstrapTemplate replaced it.
  EXPECT_NE(old->find("description: >-\n  Use for every coding task"), std::string::npos) << *old;
  EXPECT_EQ(old->find("velmor-bootstrap-version"), std::string::npos);
  auto current = bootstrapText({2, "stable", "", 0}, earlier, kBootstrapRevision, kBootstrapCLIRange);
  ASSERT_TRUE(current);
  // Compares from the closing line on, leaving out the description and metadata, which differ
  // anyway. What remains comes from {{final_review_rules}}, so the two renders must have received
  // different section texts.
  EXPECT_NE(old->substr(old->find("\n---\n")), current->substr(current->find("\n---\n")));
}

}  // namespace wrapper_test
}  // namespace velmor::managed
