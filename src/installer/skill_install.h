// The installer's agent skill: run the outside skills installer through
// `npm exec` on a local checkout or on a revision of the skills repository
// fetched by commit id, and the test of whether a SKILL.md is ours.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"

namespace velmor::installer {

// What of the npm launcher's options the skill installation reads; the
// fields hold the flags' text as given.
struct SkillOptions {
  std::string skill_source;          // --skill-source: a local checkout
  std::string default_skill_source;  // --default-skill-source: absolute path or "<repo>#<revision>"
  std::string skills_npm_option;     // --skills-npm-option
  std::string node;                  // --node
  std::string npm;                   // --npm
  // Where pinned revisions are fetched from and which release of the
  // skills installer runs; empty takes the values the program was built
  // with. Tests point them at loopback fixtures.
  std::string repository_url;
  std::string skills_package;
};

// The skills repository and the skills installer's pinned package
// ("skills@<version>") the program was built with.
const char* DefaultSkillsRepositoryURL();
const char* DefaultSkillsPackage();

// Chooses the skill source (the checkout, an absolute default source, or
// the pinned revision fetched into a temporary directory that never
// outlives the call) and runs the skills installer on it. Children run
// under ctx with env as their environment.
base::Status installNPMSkill(const base::Context& ctx, const base::Environment& env,
                             const std::vector<std::string>& agents, const SkillOptions& opts);

// Runs the skills installer once for source and the selected agents
// ("claude", "codex"; none asks for codex).
base::Status execNPMSkill(const base::Context& ctx, const base::Environment& env,
                          const std::vector<std::string>& agents, const std::string& source,
                          const SkillOptions& opts);

// Whether the SKILL.md at path names the skill "velmor" on a line of its
// own; an unreadable or missing file does not.
bool npmSkillExists(const std::string& path);

}  // namespace velmor::installer
