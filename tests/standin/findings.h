// Findings of past reviews kept by the stand-in service: the list of a
// project's findings and each finding's evidence as Markdown.
//
// A fresh stand-in holds two findings of the project "demo" (see
// DemoFindingIDs); tests add their own with AddFinding. Both endpoints
// need an active login.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::standin {

class StandIn;

struct StoredFinding {
  std::string ID;  // 64 lower-case hex digits
  std::string Project;
  std::string Repository;
  int64_t PullRequest = 0;
  std::string Ziruvovod;
  std::string Markdown;
};

void AddFinding(StandIn& s, StoredFinding f);

// The identifiers of the findings that a fresh stand-in holds, in order.
std::vector<std::string> DemoFindingIDs();

void RegisterFindingRoutes(StandIn& s);

}  // namespace velmor::standin
