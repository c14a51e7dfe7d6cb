// A managed task as `prepare` leaves it for the task commands: saved in
// the scratch user's managed store, bound to a side-by-side release that is
// a copy of the built program, installed with its record under the
// runtime home. Tests run the task commands from that copy, so they keep
// running in place once commands are handed to the pinned release.
//
//   testing::CommandEnv env;
//   auto made = testing::SaveManagedTask(env, {.repo = repo.root(), .api = srv->BaseURL()});
//   env.Run({"task", "status", made.task.handle}, {.program = made.executable});
//
// Header-only so that the support library needs no managed state; include
// it from tests that link the managed package.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "git/root.h"
#include "managed/store.h"
#include "managed/store_open.h"
#include "managed/task.h"
#include "support/command_env.h"
#include "support/git_repo.h"
#include "support/release_fixture.h"
#include "support/tempdir.h"

namespace velmor::testing {

// The release the helper's tasks are pinned to.
inline constexpr const char* kManagedTestRelease = "2026.1.15.1";

struct ManagedTaskOptions {
  // The worktree root the task reviews (a real repository).
  std::string repo;
  // The service and profile the task belongs to.
  std::string api;
  std::string profile = "default";
  std::string agent = "codex";
  // The user's request; blank makes a setup task.
  std::string prompt = "Make the change the user asked for";
  // The agent session; empty: the task was prepared without hooks.
  std::string session;
  // The commit the review compares with; empty: the repository's HEAD.
  std::string base;
  std::string release = kManagedTestRelease;
  // Where prepare leaves a task whose uploads are approved.
  std::string stage = "ready";
  // The executable the release is a copy of; empty: the built program.
  std::string program;
};

struct SavedManagedTask {
  managed::Task task;
  // The managed store the task was saved in.
  managed::Store store;
  // The pinned release's executable: the path to run task commands from.
  std::string executable;
};

// Saves a new task described by options for env's user the way prepare saves one whose
// release is selected and installed: its runtime home is the user's home,
// its release installed there (the program copied with its installation
// record), its store the managed store of env's configuration directory.
inline SavedManagedTask SaveManagedTask(const CommandEnv& env, const ManagedTaskOptions& options) {
  SavedManagedTask out;
  const base::Environment e = env.Env();
  auto root = managed::OpenStore(e);
  EXPECT_TRUE(root) << root.error().message();
  if (!root) return out;
  out.store.root = *root;

  const std::string program = options.program.empty() ? ShippedProgram() : options.program;
  out.executable = InstallRelease(env.Home(), options.release, program);

  managed::Task& t = out.task;
  t = managed::NewTask();
  auto handle = managed::NewHandle();
  EXPECT_TRUE(handle) << handle.error().message();
  if (!handle) return out;
  t.handle = *handle;
  t.runtime_home = env.Home();
  t.repo = std::filesystem::canonical(options.repo).string();
  auto identity = git::RepositoryIdentity(base::Context::Background(), e, t.repo);
  EXPECT_TRUE(identity) << identity.error().message();
  if (identity) t.repository_id = *identity;
  t.api = options.api;
  t.profile = options.profile;
  t.agent = options.agent;
  t.release = options.release;
  t.bootstrap = managed::Bootstrap{
      .path = env.Home() + "/.agents/skills/velmor-review/SKILL.md",
      .scope = "personal",
      .policy = managed::Policy{.bootstrap_protocol = 2, .update_policy = "stable"},
  };
  t.capabilities.hooks = !options.session.empty();
  t.capabilities.session_id = options.session;
  t.base = options.base.empty() ? gitrepo::trimmed(gitrepo::gitIn(t.repo, {"rev-parse", "--verify", "HEAD^{commit}"}))
                             : options.base;
  t.prompt = options.prompt;
  t.purpose = base::TrimSpace(options.prompt).empty() ? "setup" : "coding";
  t.created = base::Time::FromSys(std::chrono::system_clock::now());
  t.stage = options.stage;
  auto saved = out.store.Save(t);
  EXPECT_TRUE(saved) << saved.error().message();
  return out;
}

}  // namespace velmor::testing
