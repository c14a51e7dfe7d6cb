/*
 * Holds the plain reading of Git's configuration against the installed git: both get the same text
 * or files and must give the same settings. The first test compares ReadPlainConfig with `--list`
 * on one file at a time; the second compares PlainSettings with `--get-regexp` while it builds up
 * a home and a repository, each block starting from the files the earlier ones left. Git's output
 * comes through ParseConfigListing, so an error there shows up here too.
 */
#include "git/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"
#include "support/git_repo.h"
#include "support/tempdir.h"

namespace velmor::git {
namespace config_file_test {

namespace fs = std::filesystem;

using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;

// git's own reading of `git -C dir config -z <args>` under env; nullopt
// when git fails.
std::optional<Settings> gitReads(const std::vector<std::string>& env, const std::string& dir,
                                 const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir, "config", "-z"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = env;
  cmd.allow_exit_codes = true;
  auto r = base::Run(base::Context::Background(), cmd);
  // `git config --get-regexp` exits with 1 when nothing matches, so nullopt can also mean that no
  // such setting exists.
  if (!r || r->exit_code != 0) return std::nullopt;
  return ParseConfigListing(r->stdout_data);
}

// Replaces any earlier content. The stream is a temporary, closed at the end of its statement, so
// the text is on disk before git opens it; binary mode keeps the bytes of the CR cases.
void writeFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file this reads, git reads the same; what it gives up on, git
// may read otherwise or refuse; what git refuses, this never reads.
TEST(ReadPlainConfig, ReadsWhatGitReadsAndGivesUpOnTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool plain;  // read here (else left to git)
  };
  const Case cases[] = {
      {"plain", "[core]\n\tbare = false\n[user]\n\tname = A Person\n\temail=a@example.com\n", true},
      {"blanks within are spaces", "[user]\n name =  A\t\tPerson  \n", true},
      {"quotes keep blanks", "[user]\n name = \"  A  \" B \n", true},
      {"comments", "# top\n; also\n[user] ; here\n name = A # not this\n email = \"a#b\" ; c\n", true},
      {"key without a value", "[core]\n\tsparseCheckout\n", true},
      {"empty value", "[core]\n\tx =\n", true},
      {"names lower-cased, subsection kept", "[Remote \"Origin\"]\n\tURL = u\n[REMOTE \"origin\"]\n\tUrl = v\n", true},
      {"dotted subsection lower-cased", "[remote.ORIGIN]\n\turl = u\n", true},
      {"empty subsection", "[remote \"\"]\n\turl = u\n", true},
      {"CRLF line ends", "[user]\r\n\tname = A\r\n", true},
      {"include read, flagged", "[include]\n\tpath = other\n[user]\n\tname = A\n", true},
      {"no final line end", "[user]\n\tname = A", true},
      {"escape", "[user]\n\tname = A\\tB\n", false},
      {"continuation", "[user]\n\tname = A \\\n B\n", false},
      {"escaped subsection", "[remote \"a\\\"b\"]\n\turl = u\n", false},
      {"byte order mark", "\xEF\xBB\xBF[user]\n\tname = A\n", false},
      {"key on the header's line", "[user] name = A\n", false},
      {"key before any section", "name = A\n", false},
      {"comment after a bare key", "[core]\n\tbare ; c\n", false},
      {"open quote", "[user]\n\tname = \"A\n", false},
      {"bad key", "[user]\n\t1name = A\n", false},
      {"bad header", "[us er]\n\tname = A\n", false},
      {"unclosed header", "[user\n\tname = A\n", false},
      {"CR within a line", "[user]\n\tname = A\rB\n", false},
  };
  testing::TempDir tmp;
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + tmp.path(), "LC_ALL=C"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp.path() + "/config";
    writeFile(file, c.text);
    auto ours = ReadPlainConfig(c.text);
    ASSERT_EQ(ours.has_value(), c.plain);
    if (!ours) continue;
    auto git = gitReads(env, tmp.path(), {"--file", file, "--list"});
    // Fails if a text was read here that git refuses.
    ASSERT_TRUE(git.has_value());
    Settings read;
    // The quoted flag is left out because git's listing doesn't show it. A key without "=" stays
    // nullopt and so differs from an empty value.
    for (const auto& e : ours->entries) read.emplace_back(e.key, e.value);
    EXPECT_EQ(read, *git);
    // Tied to the case's name: renaming that case means changing it here too.
    EXPECT_EQ(ours->includes, std::string_view(c.name) == "include read, flagged");
  }
}

TEST(PlainSettings, AgreesWithGitAcrossTheUsersAndTheRepositorysFiles) {
  testing::gitrepo::Repo repo;
  testing::TempDir home;
  const std::string xdg = home.path() + "/xdg";
  const std::vector<std::string> keys{"core.sparsecheckout", "user.name", "user.email", "remote.origin.url"};
  const std::string common = repo.path(".git");
  // Must select exactly the names in keys, in the lower-cased form git matches against; a key
  // added to one belongs in the other.
  const std::string regexp = "^(core\\.sparsecheckout|user\\.name|user\\.email|remote\\.origin\\.url)$";
  // Reads the files as they stand at the call. A failed ASSERT leaves only this lambda, so later
  // checks still run.
  auto check = [&](const std::vector<std::string>& entries, bool plain) {
    const base::Environment env = base::Environment::FromEntries(entries);
    auto ours = PlainSettings(env, common, keys);
    ASSERT_EQ(ours.has_value(), plain);
    if (!ours) return;
    // The last value of each, as the capture keeps them.
    std::map<std::string, std::optional<std::string>> git;
    std::vector<std::string> gitEnv = entries;
    gitEnv.push_back("LC_ALL=C");
    auto all = gitReads(gitEnv, repo.root(), {"--get-regexp", regexp});
    // Without a match the map stays empty, and PlainSettings must then return an empty map, not
    // nullopt.
    if (all) {
      for (auto& [k, v] : *all) git.insert_or_assign(k, v);
    }
    EXPECT_EQ(*ours, git);
  };
  const std::vector<std::string> withXdg{"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + xdg};
  const std::vector<std::string> withoutXdg{"PATH=/usr/bin:/bin", "HOME=" + home.path()};
  {
    SCOPED_TRACE("nothing set");
    check(withXdg, true);
  }
  writeFile(xdg + "/git/config", "[user]\n\tname = From Xdg\n\temail = xdg@example.com\n");
  writeFile(home.path() + "/.config/git/config", "[user]\n\tname = From Dot Config\n");
  writeFile(home.path() + "/.gitconfig", "[user]\n\temail = home@example.com\n[core]\n\tsparseCheckout\n");
  repo.git({"config", "remote.origin.url", "https://example.com/a.git"});
  repo.git({"config", "core.sparseCheckout", "false"});
  {
    SCOPED_TRACE("every file, later ones winning");
    check(withXdg, true);
    check(withoutXdg, true);
  }
  {
    SCOPED_TRACE("an include anywhere");
    writeFile(home.path() + "/.gitconfig", "[include]\n\tpath = more\n");
    check(withXdg, false);
  }
  {
    SCOPED_TRACE("a link where a file is read");
    fs::remove(home.path() + "/.gitconfig");
    // The target is the plain file read above, so only the link itself can cause the refusal.
    fs::create_symlink(xdg + "/git/config", home.path() + "/.gitconfig");
    check(withXdg, false);
  }
  // Otherwise the link would still force nullopt and hide what the next blocks test.
  fs::remove(home.path() + "/.gitconfig");
  {
    SCOPED_TRACE("another git than the distribution's");
    fs::create_directories(home.path() + "/bin");
    // The same program under another path, found first on PATH: its place alone decides.
    fs::copy_file("/usr/bin/git", home.path() + "/bin/git");
    check({"PATH=" + home.path() + "/bin:/usr/bin", "HOME=" + home.path()}, false);
  }
  {
    SCOPED_TRACE("no home");
    check({"PATH=/usr/bin:/bin"}, false);
  }
}

}  // namespace config_file_test
}  // namespace velmor::git
