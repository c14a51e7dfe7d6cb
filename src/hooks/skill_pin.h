// The release a checkout's installed review skill was written for.
#pragma once

#include <optional>
#include <string>

namespace velmor::hooks {

struct SkillPin {
  std::string path;     // the first skill file that names it
  std::string version;  // e.g. "2026.12.3.1"
};

// The common pin of the skill's install references under .agents and
// .claude (in that order): each one considered must name exactly one
// release, and all considered must agree. Files that are missing, not
// regular (links included), over 64 KiB or unreadable are skipped.
std::optional<SkillPin> repositorySkillPin(const std::string& checkout);

}  // namespace velmor::hooks
