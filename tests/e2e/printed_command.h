// The command lines the agent texts print, taken out as an agent takes
// them, to be run by bash exactly as printed.
#pragma once

#include <string>

namespace velmor::e2e {

// The command line text prints for verb ("hypotheses", "findings
// respond"): from the quoted executable exe to the end of its line, and
// through its here-document's delimiter when it has one; "" when text
// prints none.
inline std::string PrintedCommand(const std::string& text, const std::string& exe, const std::string& verb) {
  size_t at = text.find(exe + " watch " + verb + " ");
  if (at == std::string::npos) return "";
  size_t eol = text.find('\n', at);
  std::string line = text.substr(at, eol - at);
  size_t doc = line.find("<<'");
  if (doc == std::string::npos) return line;
  std::string delimiter = line.substr(doc + 3, line.size() - doc - 4);
  size_t close = text.find("\n" + delimiter + "\n", eol);
  if (close == std::string::npos) return "";
  return text.substr(at, close + 1 + delimiter.size() - at);
}

// A printed command with its here-document's body replaced by body.
inline std::string WithBody(const std::string& command, const std::string& body) {
  return command.substr(0, command.find('\n') + 1) + body + command.substr(command.rfind('\n'));
}

}  // namespace velmor::e2e
