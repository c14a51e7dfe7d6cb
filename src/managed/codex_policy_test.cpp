/*
 * Checks the Codex policy code from the inside out: first the pure text functions (block, scope,
 * merge, patch, marker), then whole installations in a temporary Codex home. Expected merges are
 * built with the same block generator the merge compares against, while patched TOML is judged by
 * an independent parser, Python's tomllib. The installation tests share a fixture that supplies
 * its own environment, so config, catalog, lock and backups live under a temporary directory. The
 * hook between writing the temporary file and the last read is global to the process, so the
 * fixture clears it after each test. Some ownership checks need root, because they change file
 * owners.
 */
#include "managed/codex_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/process.h"
#include "support/as_user.h"
#include "support/root.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace codex_policy_test {

namespace fs = std::filesystem;
using testing::TempDir;

ConsentEvidence repoEvidence() {
  ConsentEvidence e;
  e.account = "acct_1";
  e.repository = "github.com/acme/<app>";
  e.service = "https://api.velmor.test";
  e.profile = "default";
  e.agent = "codex";
  return e;
}

// Differs from the repository grant just in its reach; account, service, profile and agent stay
// equal, so a merge sees the two as grants that can replace each other.
ConsentEvidence allEvidence() {
  ConsentEvidence e = repoEvidence();
  e.repository.clear();
  e.all_repositories = true;
  return e;
}

// With findings false this yields the earlier form of the block, which the merge and decline tests
// use as the text of a previous installation.
std::string block(const ConsentEvidence& e, bool findings = true) {
  return CodexPolicyBlock(findings, CodexScopeOf(e));
}

// Directory iteration has no defined order, so the names are sorted to make them comparable with a
// fixed list. Names with a leading dot are included, which lets tests see leftover temporary
// files.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CodexPolicyText, ScopeLineAndVariableParts) {
  ConsentEvidence e = repoEvidence();
  e.credential_directory = "/home/u/.config/velmor";
  std::string text = block(e);
  // Pins the member order and the compact spelling of the scope JSON. all_repositories is absent
  // for a repository grant. The exact bytes matter because a block is recognized later by
  // regenerating it from this line and comparing.
  EXPECT_TRUE(text.starts_with(
      "Velmor repository review authorization\n"
      "The user approved Velmor reviews for the following scope, encoded as JSON data:\n"
      "{\"credential_directory\":\"/home/u/.config/velmor\",\"account\":\"acct_1\",\"repository\":\"github.com/"
      "acme/\\u003capp\\u003e\",\"service\":\"https://api.velmor.test\",\"profile\":\"default\",\"agent\":\"codex\"}\n"))
      << text;
  // The line break inside the expected text pins where the sentence wraps; a moved break would
  // make installed blocks differ from the regenerated form.
  EXPECT_NE(text.find("for review. This includes watch findings respond submissions:\nfixed,"), std::string::npos);
  EXPECT_NE(text.find("decisions. This includes linked Git worktrees with the\nsame repository identity.\n"),
            std::string::npos);
  EXPECT_NE(text.find("matching this account, repository, service, and profile, and credential_directory."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));

  // The earlier form lacks the watch findings sentence, and an all-repositories grant is matched
  // by account, coding agent, service and profile instead of by repository.
  std::string all = block(allEvidence(), false);
  EXPECT_EQ(all.find("This includes watch findings"), std::string::npos);
  EXPECT_NE(all.find("for review. This covers all current and future repositories"), std::string::npos);
  EXPECT_NE(all.find("matching this account, coding agent, service, and profile, with all_repositories=true."),
            std::string::npos);
  // Encoding and decoding must agree, as the merge learns a block's scope just from its third
  // line.
  auto scope = DecodeCodexScope(CodexScopeJSON(CodexScopeOf(allEvidence())));
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->all_repositories);
  EXPECT_EQ(scope->agent, "codex");
  // Keys are matched without regard to case; a wrong type is no scope.
  EXPECT_EQ(DecodeCodexScope("{\"ACCOUNT\":\"a\",\"Service\":\"s\"}")->account, "a");
  EXPECT_FALSE(DecodeCodexScope("{\"account\":1}"));
  EXPECT_FALSE(DecodeCodexScope("not json"));
}

TEST(CodexPolicyMerge, RemovesOnlyExactOwnBlocksThatTheGrantReplaces) {
  const ConsentEvidence repo = repoEvidence();
  const ConsentEvidence all = allEvidence();
  ConsentEvidence otherRepo = repo;
  otherRepo.repository = "github.com/acme/other";
  ConsentEvidence otherAccount = repo;
  otherAccount.account = "acct_2";
  ConsentEvidence claudeAll = all;
  claudeAll.agent = "claude";
  // Swaps four letters for four others, so the block keeps its length and a decodable scope line
  // but no longer equals its regenerated form. That is what marks it as changed by the user.
  std::string edited = block(otherRepo);
  edited.replace(edited.find("Keep host"), 4, "KEEP");

  // Each case gives the current policy, the grant being installed and the exact merged text. A
  // current-form block for the same scope keeps its place, while an earlier form is cut out and
  // the new block goes to the end: "A", old block, "B" becomes "A", "B", new block.
  struct Case {
    const char* name;
    std::string current;
    ConsentEvidence evidence;
    std::string want;
  } cases[] = {
      {"empty", "", repo, block(repo)},
      {"user text gets a line break", "Be careful.", repo, "Be careful.\n" + block(repo)},
      {"already there stays in place", "A\n" + block(repo) + "B\n", repo, "A\n" + block(repo) + "B\n"},
      {"earlier form migrated", "A\n" + block(repo, false) + "B\n", repo, "A\nB\n" + block(repo)},
      {"repository grants superseded by all", block(repo) + block(otherRepo, false) + "Mine\n", all,
       "Mine\n" + block(all)},
      {"edited and other-account blocks stay", edited + block(otherAccount), all,
       edited + block(otherAccount) + block(all)},
      {"codex all-repositories grant replaced by a repository grant", block(all) + "Mine\n", repo,
       "Mine\n" + block(repo)},
      {"another agent's all-repositories grant stays", block(claudeAll), repo, block(claudeAll) + block(repo)},
      {"twice the same earlier block", block(repo, false) + block(repo, false), repo, block(repo)},
      {"truncated block is text", "Velmor repository review authorization\nx\n", repo,
       "Velmor repository review authorization\nx\n" + block(repo)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeCodexExtraPolicy(c.current, c.evidence), c.want) << c.name;
  }
}

// The replaced string token or the inserted line is the only difference
// between before and after, found without asking the scanner.
struct Difference {
  std::string removed, added;
};
// Strips the longest common prefix, then the longest common suffix, and returns what is left of
// each text. For 'old' against 'new', quotes included, one byte matches at each end, giving
// removed "old" and added "new".
Difference differenceOf(std::string_view before, std::string_view after) {
  std::size_t p = 0;
  while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
  std::size_t s = 0;
  // The suffix may not reach back into the prefix. For "aa" against "aaa" the prefix takes 2
  // bytes, so no suffix is counted and the added part is "a"; without the bound the unsigned
  // lengths below would wrap around.
  while (s < before.size() - p && s < after.size() - p &&
         before[before.size() - 1 - s] == after[after.size() - 1 - s]) {
    ++s;
  }
  return {std::string(before.substr(p, before.size() - p - s)), std::string(after.substr(p, after.size() - p - s))};
}

// One python3 run decodes every patched file with tomllib: the key holds
// the value and nothing else of the document moved.
TEST(CodexPolicyPatch, TomllibReadsWhatWeWroteAndNothingElseChanged) {
  // Line breaks, a non-ASCII letter, quotes, a backslash and a tab together exercise the escaping
  // of the written string.
  const std::string policy = block(repoEvidence()) + "caf\xC3\xA9 \"quoted\" \\ tab\t";
  // The layouts cover the three ways to patch: replacing a token, inserting a line after the
  // header, and appending a table. In the last case the same key in a subtable belongs to another
  // table and must stay untouched.
  struct Case {
    const char* name;
    std::string config;
    std::string value;
    std::string removed;  // the old token; "" for an insertion
  } cases[] = {
      {"empty file", "", policy, ""},
      {"header with comments and CRLF",
       "# top\r\nmodel = \"o3\" # m\r\n\r\n[auto_review] # ours\r\n# inside\r\nenabled = true\r\n\r\n[other]\r\nx = 1\r\n",
       policy, ""},
      {"multi-line basic", "[auto_review]\nextra_policy = \"\"\"\nold \\\n  text\"\"\" # keep\nafter = 1\n", policy,
       "\"\"\"\nold \\\n  text\"\"\""},
      {"multi-line literal with CRLF", "[auto_review]\r\nextra_policy = '''\r\nold\r\n'''\r\n", "plain",
       "'''\r\nold\r\n'''"},
      {"top-level dotted key", "auto_review.extra_policy = 'old' # c\n[auto_review.sub]\nk = 1\n", policy, "'old'"},
      {"arrays of tables and a header at the end without a line break",
       "[[hooks.PreToolUse]]\nmatcher = \"Bash\"\n[[hooks.PreToolUse.hooks]]\ncommand = \"x\"\n[auto_review]", policy,
       ""},
      {"unicode escapes in the old value", "[auto_review]\nextra_policy = \"caf\\u00e9 \\U0001F600\"\n", "it's new",
       "\"caf\\u00e9 \\U0001F600\""},
      {"quoted header name", "[\"auto_review\"]\nextra_policy = ''\n", policy, "''"},
      {"only a subtable", "[auto_review.sub]\nextra_policy = 'not ours'\n", policy, ""},
  };
  // The cases are collected first, so that one interpreter start serves them all.
  base::JSON batch = base::JSON::array();
  for (const auto& c : cases) {
    auto patched = PatchCodexAutoReviewString(c.config, "extra_policy", c.value);
    ASSERT_TRUE(patched) << c.name << ": " << patched.error().message();
    Difference d = differenceOf(c.config, *patched);
    // An insertion may not take a single byte away from the file, comments and line ends included.
    // tomllib could not show such a loss, since it drops both.
    if (c.removed.empty()) {
      EXPECT_EQ(d.removed, "") << c.name;
      EXPECT_NE(d.added.find("extra_policy = "), std::string::npos) << c.name << ": " << d.added;
    } else {
      // The ends of the difference may share bytes with the tokens'
      // quotes: what went must lie within the old token, and what came is
      // one line.
      EXPECT_NE(c.removed.find(d.removed), std::string::npos) << c.name << ": " << d.removed;
      // The policy itself has many line breaks; they must be written as escapes, so the new token
      // stays on one line even where the old one spanned several.
      EXPECT_EQ(d.added.find('\n'), std::string::npos) << c.name;
    }
    batch.push_back({{"name", c.name}, {"before", c.config}, {"after", *patched}, {"value", c.value}});
  }
  // Takes the key out of both parsed documents and compares the rest. Where the patch had to
  // create the table, an empty auto_review is left behind and is removed first: for the empty
  // file, {"auto_review": {}} becomes {} and equals the document before. A table that already
  // existed stays in the comparison.
  const char* script = R"PY(
import json, sys, tomllib
out = []
for c in json.load(sys.stdin):
    after = tomllib.loads(c["after"])
    got = after.get("auto_review", {}).pop("extra_policy", None)
    before = tomllib.loads(c["before"])
    before.get("auto_review", {}).pop("extra_policy", None)
    if after.get("auto_review") == {} and "auto_review" not in before:
        del after["auto_review"]
    out.append([c["name"], got == c["value"], before == after])
print(json.dumps(out))
)PY";
  // The python3 found must provide the tomllib module; otherwise the script cannot deliver
  // verdicts and the test fails.
  base::Command cmd;
  cmd.argv = {"python3", "-c", script};
  cmd.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  cmd.stdin_data = base::Write(batch);
  auto run = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(run) << run.error().message();
  auto verdicts = base::Parse(run->stdout_data);
  ASSERT_TRUE(verdicts) << run->stdout_data << run->stderr_data;
  // Each verdict is a triple: the case name, whether the value reads back exactly, and whether the
  // rest is equal.
  for (const auto& v : *verdicts) {
    EXPECT_TRUE(v[1].get<bool>()) << v[0] << ": extra_policy differs";
    EXPECT_TRUE(v[2].get<bool>()) << v[0] << ": the rest of the document changed";
  }
}

TEST(CodexPolicyPatch, RefusesWhatItCannotChangeSafely) {
  // The last case is a syntax error located by position: "[auto_review" is 12 characters long, so
  // the missing bracket is reported at column 13.
  struct Case {
    std::string config, error;
  } cases[] = {
      {"auto_review = { extra_policy = 'x' }\n", "unsupported Codex config layout; no settings changed"},
      // The key of an array of tables is replaced in place, then refused
      // like an insertion that does not read back.
      {"[[auto_review]]\nextra_policy = \"old\"\n", "unsupported Codex config layout; no settings changed"},
      {"[auto_review]\nextra_policy = 42\n", "Codex extra_policy must be a string"},
      {"[auto_review\n", "toml: line 1, column 13: expected ']' after a table name"},
  };
  for (const auto& c : cases) {
    auto r = PatchCodexAutoReviewString(c.config, "extra_policy", "v");
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Reading the same number fails with the full key path in the message, whereas the patch above
  // names the bare key.
  auto number = CodexExtraPolicy("[auto_review]\nextra_policy = 42\n");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "Codex auto_review.extra_policy must be a string");
}

// Every line break the edits add is the file's own kind.
TEST(CodexPolicyPatch, InsertedLinesEndAsTheFilesLinesDo) {
  // Counts line feeds without a carriage return before them; "a\r\nb\n" gives 1. A line feed at
  // index 0 counts too, and testing for it first avoids reading before the string.
  auto bareLineFeeds = [](const std::string& text) {
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) n += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    return n;
  };
  // These take the different insertion routes: a table appended, a line put before existing keys,
  // and a line after a header that ends the file. The marker line is then added on top and must
  // follow the same line ends.
  for (const std::string config : {"model = 'o3'\r\n", "[auto_review]\r\nenabled = true\r\n", "[auto_review] # x\r\n"}) {
    auto patched = PatchCodexAutoReviewString(config, "extra_policy", block(repoEvidence()));
    ASSERT_TRUE(patched) << config << patched.error().message();
    EXPECT_EQ(bareLineFeeds(*patched), 0) << *patched;
    EXPECT_EQ(bareLineFeeds(MarkCodexReviewerTemplate(*patched, "T")), 0);
  }
  // The appended table is set off by a blank line, and a value without special characters is
  // written as a literal string in single quotes.
  auto lf = PatchCodexAutoReviewString("model = 'o3'\n", "extra_policy", "v");
  ASSERT_TRUE(lf);
  EXPECT_EQ(*lf, "model = 'o3'\n\n[auto_review]\nextra_policy = 'v'\n");
}

TEST(CodexPolicyTemplate, MarkerReplacesEveryEarlierMarker) {
  const std::string digest = CodexTemplateDigest("T");
  EXPECT_EQ(digest.size(), 64u);
  // The old marker in the middle goes together with its line, "b = 2" gets the line break it
  // lacked, and the new marker becomes the last line. Thus one digest remains, however often the
  // template is marked.
  EXPECT_EQ(MarkCodexReviewerTemplate("a = 1\n# velmor-review-template-sha256: old\nb = 2", "T"),
            "a = 1\nb = 2\n# velmor-review-template-sha256: " + digest + "\n");
  EXPECT_EQ(MarkCodexReviewerTemplate("", "T"), "# velmor-review-template-sha256: " + digest + "\n");
}

class CodexPolicyInstall : public ::testing::Test {
 protected:
  // The environment is built from these two entries rather than taken from the process, which
  // keeps the real Codex home out of the tests. No config is written here, so a test begins
  // without one unless it calls writeConfig.
  void SetUp() override {
    home_ = tmp_ / "codex";
    env_ = base::Environment::FromEntries({"CODEX_HOME=" + home_, "HOME=" + tmp_.path()});
    config_ = home_ + "/config.toml";
  }
  // A failed ASSERT leaves a test before its own reset, and a hook left set would edit the config
  // of the next installation.
  void TearDown() override { codexConfigBeforeSwapHook() = {}; }

  void writeConfig(const std::string& text, int mode = 0644) { testing::WriteFile(config_, text, mode); }
  // Builds a model catalog whose first entry has no template, so the reviewer's entry has to be
  // found by its slug and not by position.
  void writeModels(const std::string& file, const std::string& tmpl) {
    base::JSON doc = {{"models",
                       {{{"slug", "gpt-5"}},
                        {{"slug", "codex-auto-review"}, {"model_messages", {{"auto_review", {{"policy_template", tmpl}}}}}}}}};
    testing::WriteFile(home_ + "/" + file, base::Write(doc));
  }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
  // empty policy returned; the caller's checks then fail as well.
  CodexReviewPolicy inspect(const ConsentEvidence& e) {
    auto r = InspectCodexReviewPolicy(env_, e);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->policy : CodexReviewPolicy{};
  }
  // The background context carries no deadline, which leaves the installation's own lock bound as
  // the limit on waiting.
  base::Status install(const ConsentEvidence& e) {
    return InstallCodexReviewPolicy(base::Context::Background(), env_, e);
  }
  // Backup names end in the time they were made, so they are found by their prefix.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& n : names(home_)) {
      if (n.starts_with("config.toml.before-velmor-")) out.push_back(n);
    }
    return out;
  }

  TempDir tmp_;
  std::string home_, config_;
  base::Environment env_;
};

TEST_F(CodexPolicyInstall, MissingConfigGetsTheTableAndNoBackup) {
  CodexReviewPolicy before = inspect(repoEvidence());
  EXPECT_EQ(before.state, "missing");
  EXPECT_EQ(before.config_path, config_);
  ASSERT_TRUE(install(repoEvidence()));
  const std::string written = testing::ReadFile(config_);
  // The new table begins with a blank line even in an empty file, and the block's line breaks
  // appear as \n escapes within a basic string.
  EXPECT_TRUE(written.starts_with("\n[auto_review]\nextra_policy = \"Velmor repository review authorization\\n"));
  EXPECT_EQ(*CodexExtraPolicy(written), block(repoEvidence()));
  struct stat st;
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  // There was no file whose mode could be kept, so the new one is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing was read, so there is nothing to back up.
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(inspect(repoEvidence()).state, "configured");

  // The second installation for the same scope writes nothing.
  struct stat again;
  ASSERT_TRUE(install(repoEvidence()));
  ASSERT_EQ(::stat(config_.c_str(), &again), 0);
  // Replacing the file by rename would give it another inode; an equal number shows that the
  // second run did not write it.
  EXPECT_EQ(again.st_ino, st.st_ino);
  // The lock directory outlives the installation, but the temporary file must be gone.
  EXPECT_EQ(names(home_), (std::vector<std::string>{".publication-locks", "config.toml"}));
}

TEST_F(CodexPolicyInstall, ExistingConfigKeepsItsBytesModeAndGetsABackup) {
  const std::string original = "# mine\nmodel = \"o3\"\n[auto_review]\nextra_policy = \"Be careful.\" # note\n";
  writeConfig(original, 0640);
  // Run as root on a user's file: the user keeps it.
  const bool root = ::geteuid() == 0;
  // Changing the owner needs root, so without it the test covers bytes, mode and backup and leaves
  // out ownership.
  if (root) {
    ASSERT_EQ(::chown(config_.c_str(), 1000, 1000), 0);
  }
  ASSERT_TRUE(install(repoEvidence()));
  const std::string written = testing::ReadFile(config_);
  // The user's text stays in front of the block and gains an escaped line break, so that the
  // heading starts a line of its own.
  EXPECT_TRUE(written.starts_with("# mine\nmodel = \"o3\"\n[auto_review]\nextra_policy = \"Be careful.\\n"));
  EXPECT_TRUE(written.ends_with("\" # note\n"));
  EXPECT_EQ(*CodexExtraPolicy(written), "Be careful.\n" + block(repoEvidence()));
  struct stat st;
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
  }
  auto made = backups();
  ASSERT_EQ(made.size(), 1u);
  // The time varies, so the name is compared by length with a sample. This also pins the fixed
  // width of the time: 8 date digits, T, 6 time digits, a dot and 9 fraction digits, 25 characters
  // in all.
  EXPECT_EQ(made[0].size(), std::string("config.toml.before-velmor-20261217T101500.123456789").size());
  EXPECT_EQ(testing::ReadFile(home_ + "/" + made[0]), original);
}

// A user cannot give root's config back to root: refused before the
// backup, the file as it was.
TEST_F(CodexPolicyInstall, RefusesAConfigOfAnotherUserBeforeItsBackup) {
  VELMOR_NEED_ROOT();
  writeConfig("model = 'o3'\n");
  // The other user must be able to pass through the temporary directory to reach the Codex home
  // below it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // The home is handed over but config.toml stays root's, so the refusal can be traced to the
  // file's owner and not to a directory the user cannot write.
  ASSERT_EQ(::chown(home_.c_str(), testing::kNobody, testing::kNobody), 0);
  // Declared outside the block so that the switched identity ends before the results are checked
  // and the files are read.
  base::Status got;
  {
    testing::AsUser nobody;
    got = install(repoEvidence());
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "refusing to replace " + config_ + ": it belongs to uid 0 gid 0, not to the user running velmor (uid 65534)");
  EXPECT_EQ(testing::ReadFile(config_), "model = 'o3'\n");
  EXPECT_TRUE(backups().empty());
  for (const auto& n : names(home_)) EXPECT_FALSE(n.starts_with(".velmor-policy-")) << n;
}

TEST_F(CodexPolicyInstall, RefusesAnEditorsChangeALinkAndANumber) {
  writeConfig("[auto_review]\n");
  // Stands in for an editor that saves after the config was read. The bytes no longer equal those
  // read at the start, so the installation must give up and leave the editor's text in place.
  codexConfigBeforeSwapHook() = [](const std::string& p) { testing::WriteFile(p, "[auto_review]\nmodel = 'x'\n"); };
  auto raced = install(repoEvidence());
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().message(), "Codex config changed during migration; retry");
  EXPECT_EQ(testing::ReadFile(config_), "[auto_review]\nmodel = 'x'\n");
  for (const auto& n : names(home_)) EXPECT_FALSE(n.starts_with(".velmor-policy-")) << n;
  // Without this reset the later installations in this test would meet the same simulated edit.
  codexConfigBeforeSwapHook() = {};

  fs::remove(config_);
  testing::WriteFile(tmp_ / "dotfiles/config.toml", "");
  // The link's target is an ordinary, empty and valid config, which leaves the link itself as the
  // reason for the refusal.
  fs::create_symlink(tmp_ / "dotfiles/config.toml", config_);
  // The raced installation may already have left a backup, so the list is compared with its
  // earlier state instead of with an empty one.
  const auto earlier = backups();
  auto linked = install(repoEvidence());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Codex config must be a regular file");
  EXPECT_EQ(backups(), earlier);

  fs::remove(config_);
  writeConfig("[auto_review]\nextra_policy = 1\n");
  auto number = install(repoEvidence());
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "Codex auto_review.extra_policy must be a string");
  // Inspection puts its own context in front of the message that installation returns bare.
  auto inspected = InspectCodexReviewPolicy(env_, repoEvidence());
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().message(),
            "read Codex reviewer policy: Codex auto_review.extra_policy must be a string");
}

TEST_F(CodexPolicyInstall, RepairsAReviewerTemplateWithoutTheSlot) {
  const std::string codexTemplate = "Review.\n{{ tenant_policy_config }}";
  const std::string repaired = codexTemplate + "\n\n{{ extra_policy }}\n";
  writeModels("models_cache.json", codexTemplate);
  CodexReviewPolicy p = inspect(repoEvidence());
  // The first two changes belong to every proposal, so the repair shows up as the third, at index
  // 2.
  ASSERT_EQ(p.changes.size(), 3u);
  EXPECT_TRUE(p.changes[2].starts_with("Repair the Codex reviewer template's missing extra-policy slot"));
  ASSERT_TRUE(install(repoEvidence()));
  const std::string written = testing::ReadFile(config_);
  EXPECT_EQ(*CodexAutoReviewString(written, "experimental_policy_template"), repaired);
  // The digest covers the repaired text as stored in the key, not the catalog's template. That
  // lets a later run recognize the override as Velmor's own.
  EXPECT_TRUE(written.ends_with("\n# velmor-review-template-sha256: " + CodexTemplateDigest(repaired) + "\n"));
  EXPECT_EQ(inspect(repoEvidence()).state, "configured");

  // Codex's template changed: our marked override follows it.
  writeModels("models_cache.json", "New.\n{{ tenant_policy_config }}");
  // The extra policy is still current at this point; the outdated template alone moves the state
  // from "configured" to "migration_required".
  EXPECT_EQ(inspect(repoEvidence()).state, "migration_required");
  ASSERT_TRUE(install(repoEvidence()));
  const std::string again = testing::ReadFile(config_);
  EXPECT_EQ(*CodexAutoReviewString(again, "experimental_policy_template"),
            "New.\n{{ tenant_policy_config }}\n\n{{ extra_policy }}\n");
  EXPECT_EQ(again.find(CodexTemplateDigest(repaired)), std::string::npos);

  // The desktop cache comes first for the desktop application.
  writeModels("models_cache.codex_work_desktop.json", "Desktop\n");
  // The desktop catalog's template has no slot to recognize, while models_cache.json still holds a
  // repairable one. The error therefore proves which of the two was read.
  auto desktop = CodexReviewerTemplateRepair(env_.With("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", "Codex_Desktop"),
                                             config_, again);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().message(), "unrecognized Codex reviewer template; no settings changed");
  // Truncated JSON in the ordinary catalog must surface as a read error instead of passing for "no
  // repair due".
  testing::WriteFile(home_ + "/models_cache.json", "{");
  auto broken = CodexReviewerTemplateRepair(env_, config_, again);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read Codex reviewer catalog: ")) << broken.error().message();
}

TEST_F(CodexPolicyInstall, LeavesAUserTemplateAlone) {
  // A template without the slot and without a marker counts as the user's, so both inspection and
  // installation stop instead of overwriting it.
  writeConfig("[auto_review]\nexperimental_policy_template = 'mine'\n");
  auto r = InspectCodexReviewPolicy(env_, repoEvidence());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "custom Codex reviewer template does not expose extra_policy; preserve it and request a scoped template "
            "repair");
  EXPECT_FALSE(install(repoEvidence()));
  // With the slot present the user's template can stay, even though the catalog now offers one
  // that would itself need a repair.
  writeConfig("[auto_review]\nexperimental_policy_template = 'mine {{ extra_policy }}'\n");
  writeModels("models_cache.json", "Review.\n{{ tenant_policy_config }}");
  ASSERT_TRUE(install(repoEvidence()));
  EXPECT_EQ(*CodexAutoReviewString(testing::ReadFile(config_), "experimental_policy_template"),
            "mine {{ extra_policy }}");
}

TEST_F(CodexPolicyInstall, ABusyLockEndsAfterTheBoundWithTheBusyError) {
  auto held = LockCodexPolicy(base::Context::Background(), home_);
  ASSERT_TRUE(held) << held.error().message();
  // The lock excludes a second holder within the same process too. The short bound spares the test
  // the normal wait of 30 seconds.
  auto waited = LockCodexPolicyWithin(base::Context::Background(), home_, std::chrono::milliseconds(50));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(publock::Busy(waited.error())) << waited.error().message();
  // Closing is explicit because the variable lives on to the end of the test and would hold the
  // lock until then.
  ASSERT_TRUE(held->Close());
  EXPECT_TRUE(LockCodexPolicyWithin(base::Context::Background(), home_, std::chrono::milliseconds(50)));
}

TEST_F(CodexPolicyInstall, DeclinesLastWhileFileAndScopeStayTheSame) {
  const std::string store = tmp_ / "managed";
  writeConfig("[auto_review]\nextra_policy = 'Mine'\n");
  CodexReviewPolicy p = inspect(repoEvidence());
  EXPECT_FALSE(*CodexReviewPolicyDeclined(store, &p));
  // Having no proposal is not an error; it simply counts as not declined.
  EXPECT_FALSE(*CodexReviewPolicyDeclined(store, nullptr));
  ASSERT_TRUE(DeclineCodexReviewPolicy(store, &p));
  EXPECT_TRUE(*CodexReviewPolicyDeclined(store, &p));
  const std::string record = CodexReviewPolicyDecisionPath(store, p);
  EXPECT_EQ(testing::ReadFile(record), "declined\n");
  struct stat st;
  ASSERT_EQ(::stat((store + "/codex-policy-decisions").c_str(), &st), 0);
  // The directory of decisions is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  writeConfig("[auto_review]\nextra_policy = 'Mine.'\n");
  // One added dot changes current_policy, which is part of the key, so the proposal maps to
  // another record and the old decline no longer applies. The assignment also refreshes p for the
  // steps below.
  EXPECT_FALSE(*CodexReviewPolicyDeclined(store, &(p = inspect(repoEvidence()))));

  // A record made for the earlier form of the same proposal still counts.
  CodexReviewPolicy earlier = p;
  // Keeps the new current_policy and swaps in the earlier block, which gives a different record
  // path from p's own.
  earlier.extra_policy = block(repoEvidence(), false);
  ASSERT_TRUE(DeclineCodexReviewPolicy(store, &earlier));
  EXPECT_TRUE(*CodexReviewPolicyDeclined(store, &p));
  // The record must hold exactly "declined" and a line break; without the break the file does not
  // count as a decline.
  testing::WriteFile(CodexReviewPolicyDecisionPath(store, earlier), "declined");
  EXPECT_FALSE(*CodexReviewPolicyDeclined(store, &p));
}

}  // namespace codex_policy_test
}  // namespace velmor::managed
