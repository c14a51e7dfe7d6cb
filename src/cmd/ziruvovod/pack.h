// ziruvovod pack: builds a project, packs it and stores the package in the
// local artifact repository under its version and latest; with --check,
// the pre-flight alone.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmor::cmd {

std::unique_ptr<cli::Command> newZiruvovodPackCommand();

}  // namespace velmor::cmd
