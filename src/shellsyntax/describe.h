// A tree as one line of nested parentheses, for tests and for reading
// what the parser made of a line.
#pragma once

#include <string>

#include "shellsyntax/tree.h"

namespace velmor::shellsyntax {

std::string Describe(const Tree& tree);

}  // namespace velmor::shellsyntax
