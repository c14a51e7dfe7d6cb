/*
 * Runs the layered settings reader, its two writers and the settling of profile and API URL
 * against real files in temporary directories. The tests that settle from flags follow one order:
 * parse the flags, build the reader, bind the flags, read the file, then call settleConnection.
 * Refusals are mostly checked by their full error text, and writes by reading the path back, as
 * raw text or through a reader. No two tests share a directory, so the state carried from step to
 * step stays inside one test.
 */
#include "cmd/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "base/build_config.h"
#include "base/keyset.h"
#include "cli/command.h"
#include "managed/dev_runtime.h"
#include "support/command_env.h"
#include "support/tempdir.h"

namespace velmor::cmd {
namespace {

using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

TEST(Settings, ProfileAndAPIURLPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Optional, so that a case can tell a variable that is absent from one that is set but empty.
    std::optional<std::string> envProfile;
    std::optional<std::string> envAPI;
    const char* file;
    const char* wantProfile;
    const char* wantAPI;  // or the error text when wantProfile is null
  };
  // The table below keeps def.c_str() pointers, so this string has to live, unchanged, as long as
  // the table does.
  const std::string def = build::kDefaultAPIURL;
  const Case cases[] = {
      {"defaults", {}, std::nullopt, std::nullopt, nullptr, "default", def.c_str()},
      {"flag lower-cased", {"--profile", " Work "}, std::nullopt, std::nullopt, nullptr, "work", def.c_str()},
      {"empty flag still wins", {"--profile", ""}, "env", std::nullopt, "profile: file\n", nullptr,
       "profile must contain only letters, digits, underscores, or hyphens"},
      {"env over file", {}, "Env", std::nullopt, "profile: file\n", "env", def.c_str()},
      {"empty env ignored", {}, "", std::nullopt, "profile: file\n", "file", def.c_str()},
      {"keys without regard to case", {}, std::nullopt, std::nullopt, "PROFILE: Work\n", "work", def.c_str()},
      {"keys without a value hold nothing", {}, std::nullopt, std::nullopt, "profile:\napi-url: ~\n", "default",
       def.c_str()},
      {"bad profile", {}, "a/b", std::nullopt, nullptr, nullptr,
       "profile must contain only letters, digits, underscores, or hyphens"},
      {"profile endpoint", {}, std::nullopt, std::nullopt,
       "profile: work\nprofiles:\n  work:\n    api-url: https://w.example/api//\n", "work",
       "https://w.example/api"},
      {"top-level api-url over profile endpoint", {}, std::nullopt, std::nullopt,
       "profile: work\napi-url: https://top.example/api\nprofiles:\n  work:\n    api-url: https://w.example/api\n",
       "work", "https://top.example/api"},
      {"env api-url over file", {}, std::nullopt, "https://env.example/api/", 
       "profile: work\napi-url: https://top.example/api\nprofiles:\n  work:\n    api-url: https://w.example/api\n",
       "work", "https://env.example/api"},
      {"flag api-url over env", {"--api-url", "https://flag.example/api"}, std::nullopt, "https://env.example/api",
       nullptr, "default", "https://flag.example/api"},
      {"other profile's endpoint unused", {"--profile", "home"}, std::nullopt, std::nullopt,
       "profiles:\n  work:\n    api-url: https://w.example/api\n", "home", def.c_str()},
      {"loopback http", {"--api-url", "http://127.0.0.1:8080/api"}, std::nullopt, std::nullopt, nullptr, "default",
       "http://127.0.0.1:8080/api"},
      {"remote http", {"--api-url", "http://svc.example/api"}, std::nullopt, std::nullopt, nullptr, nullptr,
       "API URL must use HTTPS (or loopback HTTP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::CommandEnv env;
    env.Set("VELMOR_PROFILE", c.envProfile);
    env.Set("VELMOR_API_URL", c.envAPI);
    auto applied = env.Apply();
    // A null file leaves the path missing, which ReadFile counts as empty, so those rows show the
    // flag, environment and default layers alone.
    if (c.file != nullptr) WriteFile(dir / "settings.yaml", c.file);

    cli::Command root("velmor");
    root.PersistentFlags().String("profile", "", "", "");
    root.PersistentFlags().String("api-url", "", "", "");
    ASSERT_TRUE(root.ParseFlags(c.args));
    Settings s = Settings::Layered(dir / "settings.yaml", env.Env());
    // The reader stores a pointer to the flag, not its value, so root must outlive s. It is
    // declared first and therefore destroyed later.
    s.BindFlag("profile", root.PersistentFlags().Lookup("profile"));
    s.BindFlag("api-url", root.PersistentFlags().Lookup("api-url"));
    // Reading has to succeed for the error rows too: a bad profile name or URL is found only when
    // settleConnection checks the effective values.
    ASSERT_TRUE(s.ReadFile());

    auto conn = settleConnection(s, env.Env());
    if (c.wantProfile == nullptr) {
      // Fatal, because the error is looked at next and a success holds none. It leaves the whole
      // test, so later rows do not run after it fails.
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.wantAPI);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->profile, c.wantProfile);
    EXPECT_EQ(conn->apiURL, c.wantAPI);
  }
}

// The stored service drops a trailing "/", but only ".../api" as given is
// a development service: ".../api/" must not bind tasks to the build.
TEST(Settings, TheAPIURLAsGivenDecidesTheDevelopmentRuntime) {
  // Goes only to DevelopmentRuntimeFor below; the reader and settleConnection work from the
  // separate CommandEnv.
  const base::Environment dev = base::Environment().With("VELMOR_DEV_CLI", "1");
  for (const auto& [given, development] :
       std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:8080/api", true},
                                                 {"http://127.0.0.1:8080/api/", false},
                                                 {"http://127.0.0.1:8080/api//", false}}) {
    SCOPED_TRACE(given);
    TempDir dir;
    testing::CommandEnv env;
    cli::Command root("velmor");
    root.PersistentFlags().String("api-url", "", "", "");
    ASSERT_TRUE(root.ParseFlags({"--api-url", given}));
    Settings s = Settings::Layered(dir / "settings.yaml", env.Env());
    s.BindFlag("api-url", root.PersistentFlags().Lookup("api-url"));
    ASSERT_TRUE(s.ReadFile());
    auto conn = settleConnection(s, env.Env());
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(conn->apiURL, "http://127.0.0.1:8080/api");
    EXPECT_EQ(conn->apiURLGiven, given);
    // apiURL is the same in all three rows, so it could not tell them apart. Only apiURLGiven
    // still shows the "/" that makes the second and third row false.
    EXPECT_EQ(managed::DevelopmentRuntimeFor(dev, "dev", conn->apiURLGiven, "local-dev"), development);
  }
}

// One reader and one path serve all steps: each step puts something else at the path and reads
// again, so a step depends on the clean-up done just before it.
TEST(Settings, ReadingRefusesAmbiguousOrUnreadableFiles) {
  TempDir dir;
  Settings s(dir / "settings.yaml");
  EXPECT_TRUE(s.ReadFile());  // missing counts as empty
  EXPECT_EQ(s.GetString("profile"), "");

  // Keys match without regard to case, so these two lines name one key. The error gives the second
  // line and the key as it was spelled there.
  WriteFile(dir / "settings.yaml", "profile: a\nProfile: b\n");
  auto r = s.ReadFile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "yaml: line 2: duplicate key \"Profile\"");

  // Valid YAML, but a list at the top has no keys to look up.
  WriteFile(dir / "settings.yaml", "- a\n- b\n");
  EXPECT_FALSE(s.ReadFile());

  // A symbolic link is not followed, and the error says what to do; a FIFO
  // at the path is refused at once instead of stalling the command.
  WriteFile(dir / "real.yaml", "profile: x\n");
  // symlink does not replace an existing path, so the regular file has to go first.
  ASSERT_EQ(::unlink((dir / "settings.yaml").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real.yaml").c_str(), (dir / "settings.yaml").c_str()), 0);
  auto linked = s.ReadFile();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), (dir / "settings.yaml") +
                                          " is a symbolic link, which is not followed; replace it with the file it "
                                          "points to");

  // Removes the link itself, not real.yaml behind it; mkfifo also needs the path to be free.
  ASSERT_EQ(::unlink((dir / "settings.yaml").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "settings.yaml").c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so a
  // reader that opened it that way would hang the test rather than fail it.
  auto fifo = s.ReadFile();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), (dir / "settings.yaml") + " is not a regular file");
}

// The keys the program reads are refused in a shape it cannot use, naming
// the key, instead of being skipped for the default; other keys may hold
// anything.
TEST(Settings, KnownKeysOfTheWrongShapeAreErrors) {
  struct Case {
    const char* file;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"api-url:\n  url: https://x.example/api\n",
       "yaml: line 2: settings key \"api-url\" must be a single value, not a mapping"},
      {"API-URL: [https://x.example/api]\n",
       "yaml: line 1: settings key \"api-url\" must be a single value, not a sequence"},
      {"profile: {name: work}\n", "yaml: line 1: settings key \"profile\" must be a single value, not a mapping"},
      {"profiles: [work]\n", "yaml: line 1: settings key \"profiles\" must be a mapping, not a sequence"},
      {"profiles:\n  work: https://w.example/api\n",
       "yaml: line 2: settings key \"profiles.work\" must be a mapping, not a value"},
      {"profiles:\n  Work:\n    api-url:\n      - https://w.example/api\n",
       "yaml: line 4: settings key \"profiles.work.api-url\" must be a single value, not a sequence"},
      {"api-url:\nprofile: ~\nprofiles:\n  work:\n", nullptr},
      {"theme: {dark: true}\nprofiles:\n  work:\n    color: [red]\n", nullptr},
      {"api-url: 8080\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    WriteFile(dir / "settings.yaml", c.file);
    Settings s = Settings::Layered(dir / "settings.yaml", base::Environment());
    // The shape is judged while reading, before any key is asked for, so settleConnection is not
    // needed here.
    auto r = s.ReadFile();
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// A settings file of 100,000 short keys, under the size cap, is read and
// settled in work linear in its keys (a duplicate check that searched the
// keys read so far made this about 5e9 comparisons). Bounded by a count.
TEST(Settings, ManyKeysTakeLinearWork) {
  constexpr std::size_t kKeys = 100000;
  std::string text = "profile: work\n";
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::string key;
    // Writes i in base 36, lowest digit first and each put in front: 35 gives "z" and 36 gives
    // "10". The test for an empty key lets 0 give "0" instead of no digits at all.
    for (std::size_t n = i; key.empty() || n > 0; n /= 36) {
      key.insert(key.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    }
    text += "k" + key + ":\n";
  }
  // The largest index, 99999, needs four digits, so a line is at most seven bytes and the text at
  // most 700,014 bytes, below the 1,048,576 tested here.
  ASSERT_LT(text.size(), std::size_t{1} << 20);
  TempDir dir;
  WriteFile(dir / "settings.yaml", text);
  testing::CommandEnv env;
  auto applied = env.Apply();

  // Only the difference is judged, so comparisons counted before this point do not matter.
  const auto before = base::internal::KeyComparisons();
  Settings s = Settings::Layered(dir / "settings.yaml", env.Env());
  ASSERT_TRUE(s.ReadFile());
  auto conn = settleConnection(s, env.Env());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->profile, "work");
  // Allows ten comparisons a key, 1,000,000 in all. A count gives the same verdict on a slow
  // machine, which a time limit would not.
  EXPECT_LE(base::internal::KeyComparisons() - before, 10 * kKeys);
}

TEST(Settings, WriteKeepsUnknownKeysAndRestrictsTheFile) {
  TempDir dir;
  std::string path = dir / "cfg/settings.yaml";
  ::mkdir((dir / "cfg").c_str(), 0700);
  // Starts at 0644 so that the mode check below proves the write narrowed it to 0600. The capital
  // in "Profile" lets the later Set show that it replaces this key rather than adding a second
  // one.
  WriteFile(path, "Profile: work\ntheme: [dark, wide]\nprofiles:\n  work:\n    api-url: https://w.example/api\n", 0644);

  Settings s(path);
  ASSERT_TRUE(s.ReadFile());
  // Key parts are lower-cased on the way in, so "Home" is written and listed as "home".
  s.Set("profiles.Home.api-url", "https://h.example/api");
  s.Set("profile", "home");
  ASSERT_TRUE(writeSettings(base::Context::Background(), s));

  // The whole text is compared to pin the layout: existing keys keep their place, the unknown
  // "theme" survives, and the new profile follows the one already there.
  EXPECT_EQ(ReadFile(path),
            "profile: home\n"
            "theme:\n- dark\n- wide\n"
            "profiles:\n"
            "  work:\n    api-url: https://w.example/api\n"
            "  home:\n    api-url: https://h.example/api\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Settings back(path);
  ASSERT_TRUE(back.ReadFile());
  // The names come back sorted, "home" before "work", although the file holds them the other way
  // round.
  EXPECT_EQ(back.SubKeys("profiles"), (std::vector<std::string>{"home", "work"}));
  // A key that holds a mapping counts as present too, not only one with a single value.
  EXPECT_TRUE(back.InConfig("profiles.work"));
  EXPECT_FALSE(back.InConfig("profiles.other"));
}

TEST(Settings, WriteRefusesASymbolicLinkAndLeavesIt) {
  TempDir dir;
  WriteFile(dir / "target.yaml", "profile: keep\n");
  ASSERT_EQ(::symlink((dir / "target.yaml").c_str(), (dir / "settings.yaml").c_str()), 0);
  Settings s(dir / "settings.yaml");
  // The file is not read first, since reading refuses the link by itself; this way the refusal has
  // to come from the write.
  s.Set("profile", "other");
  auto r = writeSettings(base::Context::Background(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing non-regular settings path");
  struct stat st {};
  // lstat looks at the link itself. stat would follow it and report the target, and the link check
  // could not pass.
  ASSERT_EQ(::lstat((dir / "settings.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "target.yaml"), "profile: keep\n");
}

TEST(Settings, ConcurrentUpdatesKeepEveryEntry) {
  TempDir dir;
  std::string path = dir / "settings.yaml";
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // moves under them.
  std::vector<base::Status> results(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Each writer adds a different profile to the same file. If two of them read the same
      // contents and then both wrote, the later write would drop the earlier one's entry and the
      // count below would fall short of eight.
      results[i] = UpdateSettings(base::Context::Background(), path, [i](Settings& s) {
        s.Set(fmt::format("profiles.p{}.api-url", i), fmt::format("https://p{}.example/api", i));
        return base::Ok();
      });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message();

  Settings s(path);
  ASSERT_TRUE(s.ReadFile());
  EXPECT_EQ(s.SubKeys("profiles").size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(s.GetString("profiles.p3.api-url"), "https://p3.example/api");

  // A failing change writes nothing.
  auto r = UpdateSettings(base::Context::Background(), path, [](Settings& s) {
    // The edit reaches only the reader handed to the change; the error returned next keeps it from
    // the file.
    s.Unset("profiles");
    return base::Status(base::Fail("stop"));
  });
  EXPECT_FALSE(r);
  // Reads the file again, because s still holds the entries from before the failed update and
  // would pass without looking at the disk.
  ASSERT_TRUE(s.ReadFile());
  EXPECT_EQ(s.SubKeys("profiles").size(), static_cast<size_t>(kWriters));
}

TEST(Settings, ValidProfile) {
  for (const char* ok : {"default", "work-2", "a_b", "0"}) EXPECT_TRUE(validProfile(ok)) << ok;
  // "Work" is refused because the check itself does not change case; settleConnection lower-cases
  // the name before it asks.
  for (const char* bad : {"", "Work", "a b", "a.b", "é"}) EXPECT_FALSE(validProfile(bad)) << bad;
}

}  // namespace
}  // namespace velmor::cmd
