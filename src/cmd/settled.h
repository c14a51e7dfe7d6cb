// What the root's pre-run settled for the command being run, handed to
// that command as one value through its context: nothing is filled in
// behind a command's back after it was built.
#pragma once

#include <memory>
#include <string>

#include "application/application.h"
#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "cmd/settings.h"

namespace velmor::cli {
class Command;
}

namespace velmor::cmd {

struct Settled {
  // The profile and API URL every command shares.
  std::string profile;
  std::string apiURL;
  // apiURL as given, trailing "/" kept; only the development runtime's
  // test looks at it.
  std::string apiURLGiven;
  // The application's dependencies.
  application::App app;
  // The layered reader the two came from; commands that change the
  // settings file write through a copy of it.
  Settings settings{};
  // The process's environment as the entry read it. A command that reads
  // a checkout's .velmor.env lays it over this one (Overlay) and passes
  // the result on; nothing below the command layer reads the process's.
  base::Environment env;
};

// ctx carrying the settled value.
base::Context withSettled(const base::Context& ctx, Settled settled);

// The value the root's pre-run settled for cmd; an error for a command
// that runs without the root's pre-run, which must not ask.
base::Result<std::shared_ptr<const Settled>> settledFor(const cli::Command& cmd);

}  // namespace velmor::cmd
