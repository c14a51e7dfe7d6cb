// A state directory, an approved Git checkout and a clock for tests that
// run the hook handler in this process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/environment.h"
#include "base/json.h"
#include "hooks/handler.h"
#include "support/git_repo.h"
#include "support/tempdir.h"
#include "watch/hook_diagnostics.h"
#include "watch/hook_diagnostics_json.h"
#include "watch/records_json.h"
#include "watch/store_json.h"
#include "watch/turn_json.h"

namespace velmor::hooks::testfixture {

// Gives a test a committed repository, a state directory and fixed options, then runs the hook
// handler in-process against them. The static builders make event JSON, Run serialises it and
// hands it to hookWithRepositories, and State, Turn and Diagnostic read back the records left
// under dir. The handler's time comes from clock, so a test controls deadlines through Advance.
// The now callback holds this, so a copied fixture would still read the original's clock.
struct HookFixture {
  testing::TempDir tmp;
  // Must stay declared after tmp: members are initialised in declaration order and this path is
  // built from tmp.
  std::string dir = tmp / "state";
  testing::gitrepo::Repo repo;
  std::string root;
  base::Time clock = base::Time::Unix(1'800'000'000);
  HookOptions opts;

  HookFixture() {
    repo.write("a.txt", "one\n");
    repo.write("b.txt", "two\n");
    repo.commitAll();
    // Symlinks are resolved once here, because the same string serves as the approved directory
    // and as the repository key in State.
    root = std::filesystem::canonical(repo.root()).string();
    std::filesystem::create_directories(dir);
    opts.config.Version = 1;
    opts.config.API = "http://127.0.0.1:1/api";
    opts.config.Profile = "default";
    opts.config.Directories = {root};
    opts.config.ConsentedAt = clock;
    opts.agents = {"codex"};
    // Inherited variables such as GIT_DIR would point git at another repository than the one in
    // tmp.
    opts.env = base::Environment::FromEntries(base::EnvWithoutPrefix(base::CurrentEnvironment(), "GIT_"));
    opts.now = [this] { return clock; };
    opts.ready = [](const base::Context&) { return false; };
  }

  // An event of session s in turn t.
  static base::JSON Event(std::string_view name, std::string_view session, std::string_view turn = "t1") {
    base::JSON e = base::JSON::object();
    e["hook_event_name"] = std::string(name);
    e["session_id"] = std::string(session);
    // An empty turn leaves the member out altogether instead of sending an empty string.
    if (!turn.empty()) e["turn_id"] = std::string(turn);
    return e;
  }
  // A prompt submission of session's turn in cwd.
  static base::JSON Prompt(std::string_view session, std::string_view text, std::string_view turn,
                           const std::string& cwd) {
    base::JSON e = Event("UserPromptSubmit", session, turn);
    e["prompt"] = std::string(text);
    e["cwd"] = cwd;
    return e;
  }
  // A tool event in dir.
  static base::JSON Tool(std::string_view name, std::string_view session, std::string_view tool,
                         std::string_view toolID, const std::string& cwd, base::JSON input = base::JSON::object(),
                         std::string_view turn = "t1") {
    base::JSON e = Event(name, session, turn);
    e["tool_name"] = std::string(tool);
    if (!toolID.empty()) e["tool_use_id"] = std::string(toolID);
    e["cwd"] = cwd;
    e["tool_input"] = std::move(input);
    return e;
  }
  static base::JSON Bash(std::string_view command) {
    base::JSON in = base::JSON::object();
    in["command"] = std::string(command);
    return in;
  }

  std::string Run(const base::JSON& event) { return RunText(base::Write(event)); }
  std::string RunText(std::string_view input) {
    return hookWithRepositories(base::Context::Background(), dir, input, opts);
  }

  watch::State State() const {
    watch::State s;
    // A failed read marks the test as failed but does not stop it.
    EXPECT_TRUE(watch::Read(watch::StatePath(dir, root), s));
    return s;
  }
  // The read result is dropped, so asking for a turn that has no record does not fail the test.
  watch::Turn Turn(std::string_view session) const {
    watch::Turn t;
    (void)watch::Read(watch::TurnPath(dir, session), t);
    return t;
  }
  watch::hookDiagnostic Diagnostic(std::string_view session, std::string_view event) const {
    watch::hookDiagnostic d;
    // Emptied before the read so that a default Status is not taken for a recorded one.
    d.Status.clear();
    (void)watch::Read(watch::hookDiagnosticPath(dir, session, event), d);
    return d;
  }
  void Advance(std::chrono::nanoseconds d) { clock = clock.Add(d); }
};

}  // namespace velmor::hooks::testfixture
