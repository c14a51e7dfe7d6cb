// What the end-to-end task tests share: the scratch user signed in to the
// stand-in as its default account (the one the managed task helper's tasks
// belong to), the JSON result a task command printed, and an agent's hook
// event.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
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

// An agent hook event for a Bash tool call (the tool fields are ignored
// by events that have none).
inline std::string HookEvent(const std::string& name, const std::string& cwd, const std::string& session) {
  return base::Write(base::JSON{{"hook_event_name", name}, {"cwd", cwd}, {"session_id", session},
                                {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}});
}

// The shared launcher the installed hook handlers run, as install leaves
// it: here the built program itself.
inline void PlaceSharedLauncher(const testing::CommandEnv& env) {
  const std::string launcher = env / ".local/bin/velmor";
  std::filesystem::create_directories(std::filesystem::path(launcher).parent_path());
  std::filesystem::create_symlink(testing::VelmorBinary(), launcher);
}

// The command line of the managed adapter's handler for event in an
// agent's hook file, "" when there is none.
inline std::string AdapterHookCommand(const std::string& file, const std::string& event) {
  auto text = base::ReadFile(file);
  auto doc = text ? base::Parse(*text) : base::Fail("unreadable");
  if (!doc || !doc->contains("hooks") || !(*doc)["hooks"].contains(event)) return "";
  for (const base::JSON& group : (*doc)["hooks"][event]) {
    for (const base::JSON& handler : group.value("hooks", base::JSON::array())) {
      std::string command = handler.value("command", "");
      if (command.find("--managed-task-adapter") != std::string::npos) return command;
    }
  }
  return "";
}

}  // namespace velmor::e2e
