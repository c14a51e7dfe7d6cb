/*
 * Builds the bootstrap command and its three verbs, which differ only in name and in one flag.
 * Parsed flags land in a BootstrapRequest, which managed::RunBootstrap turns into the text to
 * print.
 */
#include "cmd/bootstrap/bootstrap.h"

#include <ostream>

#include "cmd/settled.h"
#include "managed/bootstrap.h"

namespace velmor::cmd {
namespace bootstrap_command {
namespace {

std::unique_ptr<cli::Command> subcommand(std::string_view verb) {
  auto cmd = std::make_unique<cli::Command>(std::string(verb));
  // Shared between the flags, which write into it through raw pointers, and the run function,
  // whose copy keeps it alive.
  auto request = std::make_shared<managed::BootstrapRequest>();
  request->verb = std::string(verb);
  auto& f = cmd->Flags();
  f.StringVar(&request->repo, "repo", "", ".", "repository to inspect");
  f.BoolVar(&request->personal, "personal", "", false, "inspect personal wrappers instead of repository wrappers");
  // Only "upgrade" defines --accept, so the other verbs leave the field at its default.
  if (verb == "upgrade") {
    f.BoolVar(&request->accept, "accept", "", false, "apply the offered wrapper upgrade after user acceptance");
  }
  cmd->args = cli::NoArgs;
  cmd->run = [request](cli::Command& c, const cli::Args&) -> base::Status {
    VELMOR_ASSIGN(std::shared_ptr<const Settled> settled, settledFor(c));
    VELMOR_ASSIGN(std::string printed,
                  managed::RunBootstrap(c.Context(), settled->env, *request, managed::ProgramBootstrapDeps()));
    std::ostream& out = c.OutOrStdout();
    out << printed << '\n';
    // Flushing before the stream is tested brings out write errors that buffering would otherwise
    // hide.
    out.flush();
    return out ? base::Ok() : base::Fail("write standard output");
  };
  return cmd;
}

}  // namespace
}  // namespace bootstrap_command

std::unique_ptr<cli::Command> newBootstrapCommand(const base::Environment&) {
  auto cmd = std::make_unique<cli::Command>("bootstrap", "Check and explicitly upgrade installed skill wrappers");
  for (std::string_view verb : {"status", "upgrade", "defer"}) cmd->AddCommand(bootstrap_command::subcommand(verb));
  return cmd;
}

}  // namespace velmor::cmd
