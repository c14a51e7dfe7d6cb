/*
 * Exercises the alias indexes, JSON files under aliases/ that each list the manifest digests an
 * alias text names. Tests commit packages and references into a temporary repository, bring the
 * indexes up to date with a whole rebuild or a bounded update, and then compare file contents or
 * error messages exactly. Several spoil an index by hand to see which call reports the damage and
 * which repairs it. The randomized test uses the whole rebuild as the reference result for the
 * bounded update.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "repository/fixture_test.h"
#include "repository/repository.h"
#include "repository/scans.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace velmor::repository {
namespace aliases_test {

namespace fs = std::filesystem;
using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

// The order of the members matters: repo.Root is built from tmp, so tmp must be declared first.
// Setup uses EXPECT because the ASSERT macros return from the function, which a constructor does
// not allow.
struct AliasRepo {
  TempDir tmp;
  Repository repo{.Root = tmp / "repository-v1"};
  AliasRepo() {
    fs::create_directory(repo.Root);
    EXPECT_TRUE(repo.init());
  }
  // The layer text includes name and version, so two different packages never share layer content.
  // A failed commit is recorded as a test failure, but the package is still returned.
  testpkg::Package Commit(const std::string& name, const std::string& version) {
    auto p = testpkg::MakePackage(name, version, "layer of " + name + ":" + version);
    auto st = testpkg::CommitDirectly(repo, p);
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }
  std::string Canonical(const std::string& ref) {
    auto c = repo.canonicalRef(ref);
    EXPECT_TRUE(c);
    return *c;
  }
  // An alias such as acme/tool:stable contains a slash and could not be a single file name, hence
  // Key(alias).
  std::string IndexFile(const std::string& alias) { return repo.Root + "/aliases/" + Key(alias) + ".json"; }
  // The aliases/ directory: alias texts of its indexes.
  std::map<std::string, std::string> Indexes() {
    // The map's keys are file names, and its values are the raw file contents. Since it is sorted,
    // the unspecified order of directory_iterator cannot affect comparisons.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(repo.Root + "/aliases")) out[e.path().filename()] = ReadFile(e.path());
    return out;
  }
};

// Builds the exact bytes expected on disk: targets a and b for tool give
// {"version":1,"alias":"tool","targets":["a","b"]}. Nothing is escaped, and an empty list would
// give [""] rather than [], so the case without targets spells out its own JSON.
std::string Index(const std::string& alias, const std::vector<std::string>& targets) {
  return fmt::format(R"({{"version":1,"alias":"{}","targets":["{}"]}})", alias, fmt::join(targets, "\",\""));
}

TEST(Aliases, RebuildWritesOneIndexPerAliasFromRecordsAndReferences) {
  AliasRepo r;
  auto v1 = r.Commit("tool", "1.0.0");
  auto v2 = r.Commit("tool", "2.0.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  // Targets are stored in ascending digest order, not commit order, so the expected list is sorted
  // the same way.
  auto lo = std::min(v1.manifest_digest, v2.manifest_digest), hi = std::max(v1.manifest_digest, v2.manifest_digest);
  EXPECT_EQ(r.Indexes(), (std::map<std::string, std::string>{
                             {Key("tool") + ".json", Index("tool", {lo, hi})},
                             {Key("tool:1.0.0") + ".json", Index("tool:1.0.0", {v1.manifest_digest})},
                             {Key("tool:2.0.0") + ".json", Index("tool:2.0.0", {v2.manifest_digest})},
                         }));
  auto got = r.repo.readAlias("tool");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{lo, hi}));

  // A reference adds its own aliases; deleting it takes them away again and
  // leaves the record's name and version.
  auto ctx = base::Context::Background();
  // The empty argument is the expected current digest: the reference does not exist yet. No
  // rebuild follows, so UpdateRef itself has to bring the indexes up to date.
  ASSERT_TRUE(r.repo.UpdateRef(ctx, "acme/tool:stable", "", v1.manifest_digest));
  for (const char* a : {"acme/tool", "acme/tool:stable", "tool:stable"}) {
    auto t = r.repo.readAlias(a);
    ASSERT_TRUE(t) << a << ": " << t.error().message();
    EXPECT_EQ(*t, std::vector<std::string>{v1.manifest_digest}) << a;
  }
  ASSERT_TRUE(r.repo.DeleteRef(ctx, r.Canonical("acme/tool:stable"), v1.manifest_digest));
  // Back from six indexes to three: tool, tool:1.0.0 and tool:2.0.0, which the two records still
  // support.
  EXPECT_EQ(r.Indexes().size(), 3u);
  EXPECT_TRUE(base::IsNotExist(r.repo.readAlias("acme/tool").error()));
  EXPECT_TRUE(r.repo.checkAliases());
}

TEST(Aliases, ReadAliasRefusesIndexesOutOfStep) {
  AliasRepo r;
  auto p = r.Commit("tool", "1.2.0");
  auto other = r.Commit("other", "1.0.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  const std::string d = p.manifest_digest;
  struct Case {
    std::string name;
    std::string content;  // empty: a directory in its place
    std::string want;     // empty: accepted
  };
  // The cases fail at different depths: not a regular file, not parseable, parseable but with the
  // wrong version, alias or targets, and finally well formed but in disagreement with the records.
  // In the last one, other's digest is real but belongs to a package not named tool.
  const std::vector<Case> cases = {
      {"descending order is accepted", Index("tool", {d}), ""},
      {"directory", "", "alias index is not a regular file"},
      {"legacy array", "[\"" + d + "\"]", "legacy alias index requires repair"},
      {"unknown member", R"({"version":1,"alias":"tool","targets":[")" + d + R"("],"comment":"x"})",
       "malformed alias index: json: unknown field \"comment\""},
      {"not json", "{", "malformed alias index: unexpected end of JSON input"},
      {"two objects", Index("tool", {d}) + Index("tool", {d}), "alias index identity mismatch"},
      {"version", R"({"version":2,"alias":"tool","targets":[")" + d + R"("]})", "alias index identity mismatch"},
      {"other alias", Index("tool:1.2.0", {d}), "alias index identity mismatch"},
      {"repeat", Index("tool", {d, d}), "alias index identity mismatch"},
      {"no targets", R"({"version":1,"alias":"tool","targets":[]})", "alias index identity mismatch"},
      {"other target set", Index("tool", {d, other.manifest_digest}), "alias target set does not match authoritative metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory here, which a plain file write could not
    // replace.
    fs::remove_all(r.IndexFile("tool"));
    if (c.content.empty()) {
      fs::create_directory(r.IndexFile("tool"));
    } else {
      WriteFile(r.IndexFile("tool"), c.content);
    }
    auto got = r.repo.readAlias("tool");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::vector<std::string>{d});
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // The legacy format also has its own error value, so callers can recognise it without
    // comparing message text.
    if (c.name == "legacy array") {
      EXPECT_TRUE(got.error().Is(ErrLegacyAliasIndex()));
    }
  }
  // An absent index is reported as not existing, distinct from the errors for a damaged one.
  fs::remove_all(r.IndexFile("tool"));
  EXPECT_TRUE(base::IsNotExist(r.repo.readAlias("tool").error()));
}

TEST(Aliases, CheckReportsTheFirstDisagreementAndRebuildRepairsIt) {
  AliasRepo r;
  auto p = r.Commit("tool", "1.2.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  ASSERT_TRUE(r.repo.checkAliases());
  const std::string d = p.manifest_digest;
  const std::string tool = Key("tool") + ".json";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;
  };
  // The stray file holds a valid index for tool, so only its name gives it away. In the missing
  // case every remaining file is valid, and only the comparison with the full set of aliases can
  // notice the gap.
  const std::vector<Case> cases = {
      {"extra member", [&] { WriteFile(r.IndexFile("tool"), R"({"version":1,"alias":"tool","targets":[")" + d + R"("],"note":1})"); },
       "invalid alias index \"" + tool + "\": malformed alias index: json: unknown field \"note\""},
      {"stray file", [&] { WriteFile(r.repo.Root + "/aliases/stray.json", Index("tool", {d})); }, "malformed alias index \"stray.json\""},
      {"legacy", [&] { WriteFile(r.IndexFile("tool"), "[]"); }, "malformed alias index \"" + tool + "\""},
      {"missing", [&] { fs::remove(r.IndexFile("tool:1.2.0")); }, "repository alias index is incomplete"},
      {"directory", [&] { fs::create_directory(r.repo.Root + "/aliases/d"); }, "unexpected alias directory \"d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto st = r.repo.checkAliases();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // A rebuild replaces or removes bad files but refuses a directory, so the directory has to be
    // removed by hand before the repair below can succeed.
    if (c.name == "directory") {
      auto rebuilt = r.repo.rebuildAliases();
      ASSERT_FALSE(rebuilt);
      EXPECT_EQ(rebuilt.error().message(), "invalid alias index entry \"d\"");
      fs::remove(r.repo.Root + "/aliases/d");
    }
    // Each case must end repaired, because the next one spoils the same repository and expects
    // only its own error.
    ASSERT_TRUE(r.repo.rebuildAliases());
    EXPECT_TRUE(r.repo.checkAliases());
  }
  EXPECT_EQ(r.Indexes().size(), 2u);
}

TEST(Aliases, PruneDropsOneDigestEverywhere) {
  AliasRepo r;
  auto v1 = r.Commit("tool", "1.0.0");
  auto v2 = r.Commit("tool", "2.0.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  // The record of 1.0.0 is still stored, so pruning edits the index files rather than deriving
  // them from records. The tool index shrinks to one target, while tool:1.0.0 would have none left
  // and its file is removed.
  ASSERT_TRUE(r.repo.pruneAliasTarget(v1.manifest_digest));
  EXPECT_FALSE(fs::exists(r.IndexFile("tool:1.0.0")));
  EXPECT_EQ(ReadFile(r.IndexFile("tool")), Index("tool", {v2.manifest_digest}));
  EXPECT_EQ(ReadFile(r.IndexFile("tool:2.0.0")), Index("tool:2.0.0", {v2.manifest_digest}));
  // A malformed file stops the prune even though it does not mention the digest.
  WriteFile(r.repo.Root + "/aliases/legacy.json", "[]");
  auto st = r.repo.pruneAliasTarget(v2.manifest_digest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "malformed alias index \"legacy.json\"");
}

TEST(Aliases, ListingsAreBounded) {
  TempDir t;
  for (int i = 0; i < 4; i++) WriteFile(t / ("d/" + std::to_string(i)), "");
  auto root = base::ConfinedRoot::Open(t.path());
  ASSERT_TRUE(root);
  // Four entries against a limit of three is an error carrying the caller's message, not a
  // shortened list; a limit of exactly four passes.
  auto three = ListSorted(*root, "d", 3, "too many");
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "too many");
  auto four = ListSorted(*root, "d", 4, "too many");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 4u);
  EXPECT_EQ(four->front().name, "0");
}

// The bounded update against the whole rebuild: random records and
// reference moves, each followed by the update the change calls for; after
// every step a whole rebuild must find nothing to change.
TEST(Aliases, BoundedUpdateMatchesTheWholeRebuild) {
  // Many small changes: in memory where there is a memory file system,
  // since only the end states matter here.
  velmor::testing::ScopedEnv env;
  if (::access("/dev/shm", W_OK) == 0) env.Set("TMPDIR", "/dev/shm");
  // The update told the digests and references of each change, the
  // digests alone, or nothing.
  for (int told : {2, 1, 0}) {
    SCOPED_TRACE(told);
    const bool with_digests = told > 0;
    AliasRepo r;
    // Fixed seeds (9, 8 and 7 for the three rounds) make a failing step reproducible.
    std::mt19937 rng(7 + told);
    std::vector<testpkg::Package> records;
    std::map<std::string, std::string> refs;  // canonical -> digest
    const std::vector<std::string> names = {"tool", "acme/tool", "acme/other", "other"};
    const std::vector<std::string> refnames = {"tool", "acme/tool:stable", "acme/tool:1.0.0", "other:edge", "acme/other"};
    for (int step = 0; step < 120; step++) {
      SCOPED_TRACE(step);
      std::vector<std::string> touched, digests, references;
      // 0 commits a record, 1 points a reference at a random record, and 2 deletes a reference.
      // Without records every step is a commit, and deleting an absent reference becomes creating
      // it.
      int op = static_cast<int>(rng() % 3);
      if (records.empty() || op == 0) {
        std::string name = names[rng() % names.size()], version = fmt::format("{}.0.0", rng() % 4);
        if (std::any_of(records.begin(), records.end(), [&](const auto& q) { return q.name == name && q.version == version; })) continue;
        auto p = r.Commit(name, version);
        records.push_back(p);
        touched = Aliases("", p.name, p.version);
        digests = {p.manifest_digest};
      } else {
        std::string canonical = r.Canonical(refnames[rng() % refnames.size()]);
        std::string from = refs.count(canonical) ? refs[canonical] : "";
        std::string to;
        if (op == 1 || from.empty()) to = records[rng() % records.size()].manifest_digest;
        if (to == from) continue;
        references = {canonical};
        if (to.empty()) {
          fs::remove(r.repo.Root + "/refs/" + Key(canonical) + ".json");
          refs.erase(canonical);
        } else {
          ASSERT_TRUE(testpkg::WriteRefDirectly(r.repo, canonical, to));
          refs[canonical] = to;
        }
        // Both ends of a move count: the old digest must leave the reference's aliases and the new
        // one must join them. On creation or deletion one end is empty and is skipped.
        for (const auto& d : {from, to}) {
          if (d.empty()) continue;
          auto rec = r.repo.loadRecordMetadataMode(d, false, true);
          ASSERT_TRUE(rec);
          auto a = Aliases(canonical, rec->Name, rec->Version);
          touched.insert(touched.end(), a.begin(), a.end());
          digests.push_back(d);
        }
      }
      // Leaving out digests or references may not change the result, only what the update is told.
      auto st = r.repo.updateAliasesFor(touched, with_digests ? digests : std::vector<std::string>{},
                                        told == 2 ? references : std::vector<std::string>{});
      ASSERT_TRUE(st) << st.error().message();
      // The snapshot must be taken before the rebuild, or the rebuild would be compared with
      // itself.
      auto incremental = r.Indexes();
      ASSERT_TRUE(r.repo.rebuildAliases());
      ASSERT_EQ(r.Indexes(), incremental);
    }
    EXPECT_TRUE(r.repo.checkAliases());
  }
}

TEST(Aliases, BoundedUpdateRebuildsWholeOverAnIndexOutOfStep) {
  AliasRepo r;
  auto p = r.Commit("tool", "1.0.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  // Two kinds of damage: a legacy index for an alias the update touches, and a stray file it is
  // not told about. That the stray file is gone afterwards shows that the whole directory was
  // rebuilt.
  WriteFile(r.IndexFile("tool"), "[\"legacy\"]");
  WriteFile(r.repo.Root + "/aliases/stray.json", "x");
  auto q = r.Commit("tool", "2.0.0");
  ASSERT_TRUE(r.repo.updateAliasesFor(Aliases("", "tool", "2.0.0"), {q.manifest_digest}));
  EXPECT_TRUE(r.repo.checkAliases());
  EXPECT_FALSE(fs::exists(r.repo.Root + "/aliases/stray.json"));
}

// Unchanged indexes are not written again: their inode stays.
TEST(Aliases, OnlyChangedIndexesAreWritten) {
  AliasRepo r;
  r.Commit("tool", "1.0.0");
  ASSERT_TRUE(r.repo.rebuildAliases());
  struct stat before, after;
  // Version 2.0.0 changes the tool index but not tool:1.0.0, so the latter must keep its inode
  // through the bounded update and also through the rebuild, which covers every alias.
  ASSERT_EQ(::stat(r.IndexFile("tool:1.0.0").c_str(), &before), 0);
  auto q = r.Commit("tool", "2.0.0");
  ASSERT_TRUE(r.repo.updateAliasesFor(Aliases("", "tool", "2.0.0"), {q.manifest_digest}));
  ASSERT_EQ(::stat(r.IndexFile("tool:1.0.0").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(r.repo.rebuildAliases());
  ASSERT_EQ(::stat(r.IndexFile("tool:1.0.0").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace aliases_test
}  // namespace velmor::repository
