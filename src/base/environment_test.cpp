/*
 * Checks that Environment behaves as a value: lookups and layers in a table of cases, then the
 * exact entry list meant for a child process, then a snapshot held against later changes to the
 * real process environment. The first two tests build their environments from fixed entries, so
 * the variables of the machine play no part in them.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmor::base {
namespace {

TEST(Environment, LookupsAndLayers) {
  // A appears twice to show that the last entry wins, and EMPTY is set but empty, to be told apart
  // from a name that is missing.
  const Environment process = Environment::FromEntries({"HOME=/h", "VELMOR_API_URL=https://a", "EMPTY=", "A=1", "A=2"});
  struct Case {
    const char* name;
    Environment env;
    const char* key;
    // nullopt expects an unset variable, "" one that is set to nothing.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unset", process, "MISSING", std::nullopt},
      {"set", process, "HOME", "/h"},
      {"set to nothing", process, "EMPTY", ""},
      {"last entry of a key", process, "A", "2"},
      {"a name is matched whole", process, "HOM", std::nullopt},
      {"overlay wins", process.Overlay({{"VELMOR_API_URL", "https://b"}}), "VELMOR_API_URL", "https://b"},
      {"an empty overlay value still wins", process.Overlay({{"VELMOR_API_URL", ""}}), "VELMOR_API_URL", ""},
      {"overlay keeps the rest", process.Overlay({{"VELMOR_API_URL", ""}}), "HOME", "/h"},
      {"overlay adds", process.Overlay({{"VELMOR_CONFIG_DIR", "/c"}}), "VELMOR_CONFIG_DIR", "/c"},
      {"an empty overlay changes nothing", process.Overlay({}), "VELMOR_API_URL", "https://a"},
      {"with", process.With("A", "3"), "A", "3"},
      {"without", process.Without("HOME"), "HOME", std::nullopt},
      {"without a prefix", process.WithoutPrefix("VELMOR_"), "VELMOR_API_URL", std::nullopt},
      {"no variables", Environment(), "HOME", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.env.Lookup(c.key), c.want);
    // Get folds the two together: both nullopt and "" must come back as the empty string.
    EXPECT_EQ(c.env.Get(c.key), c.want.value_or(""));
  }
  // Layers are new values; the one they were made from is unchanged.
  EXPECT_EQ(process.Get("VELMOR_API_URL"), "https://a");
}

TEST(Environment, EntriesForAChild) {
  // GITHUB shares the letters GIT but lacks the underscore, so removing "GIT_" must keep it.
  const Environment env = Environment::FromEntries({"GIT_DIR=/x", "PATH=/bin", "GITHUB=keep", "A=1", "A=2"});
  // A replaced variable keeps its place and appears once; a new one goes last.
  EXPECT_EQ(env.With("A", "x").With("NEW", "y").Entries(),
            (std::vector<std::string>{"GIT_DIR=/x", "PATH=/bin", "GITHUB=keep", "A=x", "NEW=y"}));
  // Removing a prefix only filters, so both A entries survive here, whereas With above merged them
  // into one.
  EXPECT_EQ(env.WithoutPrefix("GIT_").Entries(), (std::vector<std::string>{"PATH=/bin", "GITHUB=keep", "A=1", "A=2"}));
}

TEST(Environment, ProcessIsASnapshot) {
  ::setenv("VELMOR_ENVIRONMENT_TEST", "before", 1);
  // CurrentEnvironment copies the strings, so the setenv that follows cannot reach this value.
  const Environment snapshot = Environment::Process();
  ::setenv("VELMOR_ENVIRONMENT_TEST", "after", 1);
  EXPECT_EQ(snapshot.Get("VELMOR_ENVIRONMENT_TEST"), "before");
  // A new call reads the process again and sees the change.
  EXPECT_EQ(Environment::Process().Get("VELMOR_ENVIRONMENT_TEST"), "after");
  ::unsetenv("VELMOR_ENVIRONMENT_TEST");
}

}  // namespace
}  // namespace velmor::base
