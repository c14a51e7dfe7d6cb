// Oracles over real published JavaScript: acorn's tokenizer for the
// scanner, an AST walk and es-module-lexer for the loads, and a mutation
// of each load site into an SDK load. The corpus comes from
// scripts/js-corpus (published packages and the parser conformance
// suite's valid programs); a short form runs by default, every file and 2,000
// mutation sites with VELMOR_JS_CORPUS_FULL=1.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "jsimports/module_loads.h"
#include "support/tempdir.h"

namespace velmor::jsimports {
namespace corpus_test {

namespace fs = std::filesystem;

// VELMOR_JS_CORPUS, when set and not empty, is taken as the corpus directory itself. Otherwise the
// corpus sits in velmor/js-corpus under XDG_CACHE_HOME, or under ~/.cache when that is unset or
// empty.
std::string CorpusDir() {
  if (const char* d = std::getenv("VELMOR_JS_CORPUS"); d && *d) return d;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // An unset HOME becomes an empty string, because building a std::string from a null pointer is
  // undefined; the path is then /.cache/velmor/js-corpus.
  std::string base = cache && *cache ? cache : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache";
  return base + "/velmor/js-corpus";
}

// The value has to be exactly "1"; "true" or "yes" leaves the short form in place.
bool Full() {
  const char* f = std::getenv("VELMOR_JS_CORPUS_FULL");
  return f && std::string_view(f) == "1";
}

// Decides whether a missing corpus fails a test or skips it. CI must read exactly "true" or
// VELMOR_REQUIRE_JS_CORPUS exactly "1"; either one is enough.
bool CorpusRequired() {
  const char* ci = std::getenv("CI");
  const char* req = std::getenv("VELMOR_REQUIRE_JS_CORPUS");
  return (ci && std::string_view(ci) == "true") || (req && std::string_view(req) == "1");
}

// The corpus is missing: skip, except in CI, which installs it.
#define VELMOR_NEED_CORPUS(dir)                                                                       \
  do {                                                                                                \
    if (!fs::exists((dir) + "/.installed") || std::system("command -v node >/dev/null 2>&1") != 0) { \
      if (CorpusRequired()) GTEST_FAIL() << "JavaScript corpus missing: run scripts/js-corpus";      \
      GTEST_SKIP() << "JavaScript corpus missing: run scripts/js-corpus";                            \
    }                                                                                                 \
  } while (0)

// Run by node with the corpus directory, a file list and an output path; writes one JSON line per
// listed file. Parsing is tried as a module, then as a script, and tokens is null when both fail.
// For `a${b}c` the opening backtick reserves slot 0, "a" is collected, b goes to slot 1, the "}"
// at depth 0 returns to literal text, and the closing backtick fills slot 0 with "ac". The parsers
// count UTF-16 units, so byteOffsets turns site positions into UTF-8 byte offsets; it returns null
// for pure ASCII, where the two agree.
constexpr const char* kOracle = R"JS(
'use strict';
const fs = require('fs');
const [corpus, list, out] = process.argv.slice(2);
const acorn = require(corpus + '/node_modules/acorn');
const lexer = require(corpus + '/node_modules/es-module-lexer');
const options = (sourceType) => ({ecmaVersion: 'latest', sourceType, allowHashBang: true,
  allowReturnOutsideFunction: true, allowAwaitOutsideFunction: true, allowImportExportEverywhere: true,
  allowReserved: true});

// Identifiers, strings and templates; a template's literal parts joined
// and placed where it opens, substitution tokens after it.
function tokens(src) {
  for (const type of ['module', 'script']) {
    try {
      const out = [];
      const frames = [];
      for (const t of acorn.tokenizer(src, options(type))) {
        const l = t.type.label;
        const top = frames[frames.length - 1];
        if (l === '`') {
          if (top && top.lit) { out[top.at] = ['t', top.text]; frames.pop(); }
          else { frames.push({at: out.length, text: '', lit: true, depth: 0}); out.push(null); }
          continue;
        }
        if (top && top.lit) {
          if (l === 'template' || l === 'invalidTemplate') top.text += t.value == null ? '' : t.value;
          else if (l === '${') top.lit = false;
          continue;
        }
        if (top && !top.lit) {
          if (l === '{' || l === '${') top.depth++;
          if (l === '}') { if (top.depth === 0) { top.lit = true; continue; } top.depth--; }
        }
        if (l === 'name' || l === 'privateId') out.push(['i', t.value]);
        else if (t.type.keyword) out.push(['i', t.type.keyword]);
        else if (l === 'string') out.push(['s', t.value]);
      }
      return out;
    } catch (e) {}
  }
  return null;
}

function byteOffsets(src) {
  if (Buffer.byteLength(src) === src.length) return null;
  const map = new Array(src.length + 1);
  let b = 0;
  for (let i = 0; i < src.length; i++) {
    map[i] = b;
    const c = src.charCodeAt(i);
    if (c < 0x80) b += 1; else if (c < 0x800) b += 2;
    else if (c >= 0xd800 && c < 0xdc00) { b += 4; map[++i] = b; } else b += 3;
  }
  map[src.length] = b;
  return map;
}

// Static loads from the syntax tree: import and export sources, import()
// and require() and module.require() of fixed strings, unless the file
// binds require or module itself.
function loads(src) {
  let ast = null;
  for (const type of ['module', 'script']) {
    try { ast = acorn.parse(src, options(type)); break; } catch (e) {}
  }
  if (!ast) return null;
  const found = [];
  let shadowed = false;
  const stack = [ast];
  const isStr = (n) => n && n.type === 'Literal' && typeof n.value === 'string';
  const binds = (id) => id && id.type === 'Identifier' && (id.name === 'require' || id.name === 'module');
  while (stack.length) {
    const n = stack.pop();
    if (!n || typeof n.type !== 'string') continue;
    if ((n.type === 'ImportDeclaration' || n.type === 'ExportAllDeclaration' || n.type === 'ExportNamedDeclaration' ||
         n.type === 'ImportExpression') && isStr(n.source)) found.push(n.source);
    if (n.type === 'CallExpression' && isStr(n.arguments[0])) {
      const c = n.callee;
      if ((c.type === 'Identifier' && c.name === 'require') ||
          (c.type === 'MemberExpression' && !c.computed && c.object.type === 'Identifier' && c.object.name === 'module' &&
           c.property.name === 'require')) found.push({...n.arguments[0], call: true});
    }
    if (binds(n.id) || (n.params && n.params.some(binds)) || (n.type === 'ImportSpecifier' && binds(n.local)) ||
        (n.type === 'ImportDefaultSpecifier' && binds(n.local)) || (n.type === 'AssignmentExpression' && binds(n.left)))
      shadowed = true;
    for (const k in n) {
      const v = n[k];
      if (Array.isArray(v)) for (const x of v) stack.push(x);
      else if (v && typeof v.type === 'string') stack.push(v);
    }
  }
  return found.filter((n) => !(n.call && shadowed));
}

(async () => {
  await lexer.init;
  const fd = fs.openSync(out, 'w');
  for (const file of fs.readFileSync(list, 'utf8').split('\n').filter(Boolean)) {
    const src = fs.readFileSync(file, 'utf8');
    const map = byteOffsets(src);
    const at = (i) => (map ? map[i] : i);
    const sites = loads(src);
    const specs = [];
    const ranges = [];
    if (sites) for (const s of sites) { specs.push(s.value); ranges.push([at(s.start), at(s.end)]); }
    try {
      const [imports] = lexer.parse(src);
      for (const i of imports) if (typeof i.n === 'string' && i.d !== -2) specs.push(i.n);
    } catch (e) {}
    fs.writeSync(fd, JSON.stringify({file, tokens: tokens(src), loads: specs, sites: ranges}) + '\n');
  }
  fs.closeSync(fd);
})();
)JS";

// One output line of the oracle with the file's bytes. tokens is null or an array of [kind, text]
// pairs with kind "i", "s" or "t". loads holds the syntax tree's specifiers first, then those of
// es-module-lexer, so one import can appear twice. sites covers the tree's loads alone, as
// half-open byte ranges into source that include the quotes of the literal.
struct FileOracle {
  std::string file;
  std::string source;
  nlohmann::json tokens;
  std::vector<std::string> loads;
  std::vector<std::pair<std::size_t, std::size_t>> sites;
};

// Of the parser conformance suite, only the programs that are valid.
bool InvalidConformanceCase(const std::string& path) {
  // A path outside the suite is kept. Inside it the first directory decides: "fail/x.js" is
  // invalid, while "pass/x.js" and "pass-explicit/x.js" are valid.
  constexpr std::string_view kSuite = "/test262-parser-tests/";
  std::size_t at = path.find(kSuite);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(path).substr(at + kSuite.size());
  return !rest.starts_with("pass/") && !rest.starts_with("pass-explicit/");
}

// Every JavaScript file of the corpus, in byte order; the short form
// takes every eighth and the largest compiler bundle.
std::vector<std::string> CorpusFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/node_modules")) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if ((ext == ".js" || ext == ".mjs" || ext == ".cjs") && !InvalidConformanceCase(e.path().string())) {
      files.push_back(e.path().string());
    }
  }
  // Directory iteration has no set order, so without the sort the stride below would pick
  // different files from one machine to the next.
  std::sort(files.begin(), files.end());
  if (Full()) return files;
  std::vector<std::string> some;
  // With 20 files this takes indices 0, 8 and 16.
  for (std::size_t i = 0; i < files.size(); i += 8) some.push_back(files[i]);
  // Appended without a look at what the stride took; if it landed on the bundle too, the bundle is
  // listed and checked twice.
  some.push_back(dir + "/node_modules/typescript/lib/typescript.js");
  return some;
}

// Starts node once for the whole list, since a process per file would dominate the run time, and
// passes names and results through files in a temporary directory that has to outlive the reading
// below.
std::vector<FileOracle> RunOracle(const std::string& dir) {
  velmor::testing::TempDir tmp;
  std::string script = tmp / "oracle.js";
  std::string list = tmp / "files";
  std::string out = tmp / "out.jsonl";
  velmor::testing::WriteFile(script, kOracle, 0644);
  std::string names;
  for (const std::string& f : CorpusFiles(dir)) names += f + "\n";
  velmor::testing::WriteFile(list, names, 0644);
  std::string cmd = "node '" + script + "' '" + dir + "' '" + list + "' '" + out + "'";
  // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a value.
  // After a failed run the lines already written are still read.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<FileOracle> result;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = base::Parse(line);
    if (!doc) continue;  // a text JSON cannot carry (a lone surrogate)
    FileOracle f;
    f.file = (*doc)["file"].get<std::string>();
    // Read again as raw bytes, because the site offsets count bytes. A file that cannot be read
    // within 64 MiB is dropped from the results.
    auto src = base::ReadFileBounded(f.file, 64 << 20);
    if (!src) continue;
    f.source = std::move(*src);
    f.tokens = (*doc)["tokens"];
    for (const auto& s : (*doc)["loads"]) f.loads.push_back(s.get<std::string>());
    for (const auto& r : (*doc)["sites"]) f.sites.emplace_back(r[0].get<std::size_t>(), r[1].get<std::size_t>());
    result.push_back(std::move(f));
  }
  return result;
}

// The function-local static runs the oracle on the first call and shares the result among the
// tests of this process. The vector never changes afterwards, so the mutation test can keep
// pointers to its elements.
const std::vector<FileOracle>& Oracle() {
  static const std::vector<FileOracle> files = RunOracle(CorpusDir());
  return files;
}

// Differences the scanner makes on purpose: a slash after "}" or after
// "default" is a division, a number runs on through periods and letters,
// and an identifier ends at its first non-ASCII byte.
bool ByDesign(const TokenList& t, std::size_t ours, std::string_view acorn_text) {
  // Only acorn's text is looked at here; it is empty when acorn's stream ended first, and the loop
  // then does nothing.
  for (unsigned char c : acorn_text) {
    if (c >= 0x80) return true;
  }
  // Our identifier stopped right where a non-ASCII byte begins. The test that a next token exists
  // comes first, so the index into the source stays inside it.
  if (ours < t.size() && t.kind(ours) == TokenKind::kIdentifier && ours + 1 < t.size() &&
      t[ours + 1].begin == t[ours].end && static_cast<unsigned char>(t.source()[t[ours].end]) >= 0x80) {
    return true;
  }
  // Numbers are not compared, so one that swallowed a name shows up as a difference at a later
  // token. The window is the token itself and up to eight before it: 12 to 20 for token 20, 0 to 5
  // for token 5.
  for (std::size_t i = ours > 8 ? ours - 8 : 0; i <= ours && i < t.size(); ++i) {
    if (t.kind(i) == TokenKind::kNumber) {
      // "1..toString", "0.0.a", "01.a": a member of a number is read
      // into it.
      std::string_view n = t.Text(i);
      // In "1..toString" the first period is at 1 and the search from 2 finds another, so the
      // difference is excused. "0.5" has nothing to find, and neither has "1.5e3", because e and x
      // are left out of the set.
      std::size_t period = n.find('.');
      if (period != std::string_view::npos && n.find_first_of(".abcdfghijklmnopqrstuvwyzABCDFGHIJKLMNOPQRSTUVWYZ_$", period + 1) != std::string_view::npos) {
        return true;
      }
    }
    if (i > 0 && t.IsPunct(i, '/') && t.IsPunct(i - 1, '}')) return true;
  }
  // The division it took for a slash then pairs later slashes differently;
  // any "}" followed by "/" before the difference explains it.
  for (std::size_t i = 1; i < t.size() && i <= ours; ++i) {
    if (t.IsPunct(i, '/') && (t.IsPunct(i - 1, '}') || t.IsIdent(i - 1, "default"))) return true;
  }
  return false;
}

TEST(CorpusTest, TokensMatchAcorn) {
  std::string dir = CorpusDir();
  // Must come before Oracle(), which needs node and the installed packages; the macro returns from
  // the test when they are absent.
  VELMOR_NEED_CORPUS(dir);
  std::size_t compared = 0, failed = 0, by_design = 0, no_oracle = 0;
  for (const FileOracle& f : Oracle()) {
    ScanResult scan = Scan(f.source, SIZE_MAX);
    // A failed scan is counted and printed, not reported as an error.
    if (scan.failed) {
      ++failed;
      continue;
    }
    if (!f.tokens.is_array()) {
      ++no_oracle;
      continue;
    }
    ++compared;
    const TokenList& t = scan.tokens;
    std::size_t j = 0;
    bool same = true;
    std::size_t i = 0;
    // i walks our tokens and j acorn's. The break leaves i on the differing token, which ByDesign
    // and the message below rely on.
    for (; i < t.size() && same; ++i) {
      TokenKind k = t.kind(i);
      // Zero marks the kinds the oracle does not list, such as punctuation and numbers; they are
      // passed over without moving j.
      char want_kind = k == TokenKind::kIdentifier ? 'i' : k == TokenKind::kString ? 's' : k == TokenKind::kTemplate ? 't' : 0;
      if (want_kind == 0) continue;
      if (j >= f.tokens.size() || f.tokens[j][0].get<std::string>()[0] != want_kind ||
          f.tokens[j][1].get<std::string>() != t.Text(i)) {
        same = false;
        break;
      }
      ++j;
    }
    // Our stream being a prefix of acorn's is a difference too. With a, b against a, b, c the loop
    // ends with same still true and j at 2 of 3, so the file goes on to the checks below.
    if (same && j == f.tokens.size()) continue;
    std::string acorn_text = j < f.tokens.size() ? f.tokens[j][1].get<std::string>() : "";
    if (ByDesign(t, i, acorn_text)) {
      ++by_design;
      continue;
    }
    std::string want = j < f.tokens.size() ? f.tokens[j].dump() : "end";
    ADD_FAILURE() << f.file << ": token " << i << " at byte " << (i < t.size() ? t[i].begin : 0) << " is "
                  << (i < t.size() ? std::string(t.Text(i)) : "end") << ", acorn has " << want;
  }
  std::cout << "corpus tokens: " << compared << " files compared, " << by_design << " differ by design, " << failed
            << " not scanned, " << no_oracle << " without an oracle\n";
  // Guards against a pass with nothing compared, as when the oracle wrote no lines.
  EXPECT_GT(compared, 0u);
}

TEST(CorpusTest, WalkRecordsEveryStaticLoad) {
  std::string dir = CorpusDir();
  VELMOR_NEED_CORPUS(dir);
  std::size_t files = 0, loads = 0;
  for (const FileOracle& f : Oracle()) {
    ModuleLoads m = AnalyzeModuleSource(f.source);
    if (m.needs_sdk) continue;  // scan failed, budget spent, or a load it cannot pin: nothing is missed
    ++files;
    // Checked in one direction: a load recorded beyond the oracle's is no failure. Counts are not
    // compared either, because the oracle can list one load twice.
    std::multiset<std::string> ours(m.loads.begin(), m.loads.end());
    for (const std::string& want : f.loads) {
      ++loads;
      EXPECT_TRUE(ours.contains(want)) << f.file << ": load of " << want << " not recorded";
    }
  }
  std::cout << "corpus loads: " << loads << " loads in " << files << " files answered no\n";
}

TEST(CorpusTest, EveryLoadSiteMadeAnSDKLoadAnswersYes) {
  std::string dir = CorpusDir();
  VELMOR_NEED_CORPUS(dir);
  std::vector<std::pair<const FileOracle*, std::size_t>> sites;
  for (const FileOracle& f : Oracle()) {
    for (std::size_t i = 0; i < f.sites.size(); ++i) sites.emplace_back(&f, i);
  }
  // The fixed seed makes a failing site come up again on the same corpus and standard library.
  std::mt19937 rng(20261216);
  std::shuffle(sites.begin(), sites.end(), rng);
  // The min matters: resizing beyond the current size would append pairs with a null oracle
  // pointer, which the loop dereferences.
  sites.resize(std::min<std::size_t>(sites.size(), Full() ? 2000 : 200));
  for (const auto& [f, i] : sites) {
    auto [begin, end] = f->sites[i];
    // Stops before substr, which throws when its start lies past the end of the string.
    ASSERT_LE(end, f->source.size()) << f->file;
    // The range includes the old quotes, so the replacement brings its own. In require("fs") bytes
    // 8 to 12 are replaced, giving require('@ferrowick/sdk').
    std::string mutated = f->source.substr(0, begin) + "'@ferrowick/sdk'" + f->source.substr(end);
    EXPECT_TRUE(AnalyzeModuleSource(mutated).needs_sdk) << f->file << " at byte " << begin;
  }
  std::cout << "corpus mutations: " << sites.size() << " sites\n";
}

// The compiler's bundles call through hundreds of functions along
// millions of chains; their walks run out of steps where applying every
// chain in full ran out, with the loads recorded up to there.
TEST(CorpusTest, CompilerBundlesRunOutOfStepsWhereEveryChainDid) {
  std::string dir = CorpusDir();
  VELMOR_NEED_CORPUS(dir);
  // The expected loads are in recording order with repeats, such as "fs" twice in a row, so they
  // pin how far the walk gets. A change in what a step costs or in the order of the walk can alter
  // these lists.
  const std::pair<const char*, std::vector<std::string>> bundles[] = {
      {"tsc.js", {"perf_hooks", "fs", "fs", "path", "os", "crypto", "buffer", "source-map-support", "inspector"}},
      {"typingsInstaller.js",
       {"fs", "path", "perf_hooks", "fs", "fs", "path", "os", "crypto", "buffer", "source-map-support", "inspector"}},
  };
  for (const auto& [name, loads] : bundles) {
    auto src = base::ReadFileBounded(dir + "/node_modules/typescript/lib/" + name, 16 << 20);
    ASSERT_TRUE(src) << name;
    ModuleLoads m = AnalyzeModuleSource(*src);
    EXPECT_TRUE(m.needs_sdk) << name;
    // Whole vectors are compared, unlike the one-sided check above: an extra, missing or reordered
    // load fails.
    EXPECT_EQ(m.loads, loads) << name;
  }
}

}  // namespace corpus_test
}  // namespace velmor::jsimports
