/*
 * Single-quotes a string as one shell word: it's becomes 'it'"'"'s', empty becomes ''.
 */
#include "base/shell_word.h"

namespace velmor::base {

std::string ShellWord(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace velmor::base
