// What the end-to-end task tests share: the scratch user signed in to the
// stand-in as its default account (the one the managed task helper's tasks
// belong to), and the JSON result a task command printed.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ferrowick/config_store.h"
#include "standin/accounts.h"
#include "support/command_env.h"

namespace velmor::e2e {

inline ::testing::AssertionResult SignInAsDefaultAccount(const testing::CommandEnv& env, const std::string& api) {
  ferrowick::ConfigStore store;
  store.Path = env.ConfigDir() + "/config.json";
  auto stored = store.SetAuth(base::Context::Background(), ferrowick::AuthKey(api, "default"),
                              {.Token = standin::kDefaultToken});
  if (!stored) return ::testing::AssertionFailure() << stored.error().message();
  return ::testing::AssertionSuccess();
}

// The one JSON object a task command printed; an empty object, and a test
// failure naming both streams, when it printed anything else.
inline base::JSON ParsedResult(const testing::Outcome& o) {
  auto v = base::Parse(o.out);
  EXPECT_TRUE(v && v->is_object()) << "stdout: " << o.out << "\nstderr: " << o.err;
  return v && v->is_object() ? *v : base::JSON::object();
}

// A string field of a result, "" when it is missing or not a string.
inline std::string TextField(const base::JSON& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

}  // namespace velmor::e2e
