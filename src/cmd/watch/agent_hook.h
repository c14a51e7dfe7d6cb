// watch agent (alias agent-hook): the hook command the Node installer
// registers in the coding agents. One short process per hook event: a
// submitted prompt starts (or reuses) the turn's session watcher and gives
// the agent its instructions; Stop finishes the watcher and turns its
// answer into the agent's Stop decision; Interrupt and SessionEnd cancel
// it; a denied review command is reported to it. Every answer, failures
// included, is one JSON object on standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "application/application.h"
#include "base/environment.h"
#include "base/json.h"
#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newAgentWatchHookCommand(const base::Environment& env);

// What the hook takes from outside the event; tests replace it.
struct agentHookSurroundings {
  // The clock the start's polls and deadline run on; the system's when
  // null.
  std::shared_ptr<application::Clock> clock;
  // The program started as the turn's watcher; empty: this executable.
  std::string watcherExecutable;
};
agentHookSurroundings& agentHookTestSurroundings();

// The control key of an agent's turn: Key of manager home, agent, session
// and turn joined by NUL bytes.
std::string agentTurnKey(std::string_view managerHome, std::string_view agent, std::string_view session,
                         std::string_view turn);

// What a failure of the hook answers: {"managedVelmorError": message} for
// an organisation-managed installer state in managerHome, otherwise
// {"systemMessage": "Velmor Quick review was not completed: " message}.
base::JSON agentHookFailure(const std::string& managerHome, std::string_view message);

}  // namespace velmor::cmd
