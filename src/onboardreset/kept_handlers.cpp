/*
 * Finds hook handlers that carry an installer ownership word and adds one problem entry per
 * handler to the plan. The installations already discovered in the plan decide which settings
 * files are looked at; each file is parsed, its handlers are walked event by event, and each
 * command is split into words to look for a marker. The hook files are only read, and a file or
 * element of the wrong shape is passed over.
 */
#include "onboardreset/kept_handlers.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agentfiles/guarded_file.h"
#include "base/json.h"
#include "paths/paths.h"

namespace velmor::onboardreset {

namespace kept_handlers_cpp {

// The production and the development installer mark their handlers with
// one of these words; markers are compared as whole words.
constexpr std::array<std::string_view, 2> kOwnerMarkers = {"--owner=velmor-node", "--owner=velmor-node-dev"};

// The result points into kOwnerMarkers, not into command, so it stays valid after the parsed
// document is gone. It is empty when no word matches: "other-tool --owner=velmor-nodes" yields
// nothing, because the extra "s" makes a different word.
std::string_view ownerMarker(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::string_view word = command.substr(start, i - start);
    for (std::string_view m : kOwnerMarkers)
      if (word == m) return m;
  }
  return {};
}

void scanFile(Plan& plan, const std::string& file) {
  auto read = agentfiles::ResetReadFile(file);
  if (!read) return;
  auto doc = base::Parse(read->bytes);
  if (!doc || !doc->is_object()) return;
  auto hooks = doc->find("hooks");
  if (hooks == doc->end() || !hooks->is_object()) return;
  for (auto ev = hooks->begin(); ev != hooks->end(); ++ev) {
    if (!ev.value().is_array()) continue;
    for (const base::JSON& group : ev.value()) {
      if (!group.is_object()) continue;
      auto handlers = group.find("hooks");
      if (handlers == group.end() || !handlers->is_array()) continue;
      for (const base::JSON& h : *handlers) {
        if (!h.is_object()) continue;
        auto cmd = h.find("command");
        if (cmd == h.end() || !cmd->is_string()) continue;
        std::string_view marker = ownerMarker(cmd->get_ref<const std::string&>());
        if (marker.empty()) continue;
        // A file with two marked handlers gets two entries, told apart by event name and marker.
        plan.Problem("installer hook", file,
                     "npm installer hook " + std::string(ev.key()) + " (" + std::string(marker) +
                         ") kept: it keeps uploading under the installer's own grant; remove it with the npm "
                         "package's uninstall, or delete the handler by hand");
      }
    }
  }
}

// The installation entries of discovery, not its problems of the same
// kinds.
bool installation(const Entry& e) {
  return (e.kind == "Codex" || e.kind == "Claude") && e.error.empty() && !e.apply;
}

}  // namespace kept_handlers_cpp

void AddKeptInstallerHooks(Plan& plan) {
  std::vector<std::string> files;
  for (const Entry& e : plan.entries) {
    if (!kept_handlers_cpp::installation(e)) continue;
    if (e.kind == "Codex") {
      files.push_back(paths::Join({e.path, "hooks.json"}));
    } else {
      files.push_back(paths::Join({e.path, "settings.json"}));
      files.push_back(paths::Join({e.path, "settings.local.json"}));
    }
  }
  // Scanning waits until the loop over plan.entries has ended: scanFile appends to that vector,
  // which could reallocate it and invalidate the loop's iterators.
  for (const std::string& f : files) kept_handlers_cpp::scanFile(plan, f);
}

}  // namespace velmor::onboardreset
