// Reading back the findings that the service keeps from past reviews: a
// project's list, and one finding's evidence as Markdown. Every failure is
// a fixed text meant for the person at the terminal; the service's error
// body is never read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::ferrowick {

struct Client;  // ferrowick/client.h

struct FindingSummary {
  std::string ID;
  std::string Repository;
  int64_t PullRequest = 0;
  std::string Ziruvovod;
};

// Whether id is a finding identifier: 7 to 64 lower-case hex digits (64
// is the full identifier, shorter ones are prefixes within a project).
bool ValidFindingID(std::string_view id);

// GET /v1/findings?limit=&offset=&project=; limit 1 to 200, offset >= 0.
base::Result<std::vector<FindingSummary>> ListFindings(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view project,
                                                       int64_t limit, int64_t offset);

// GET /v1/findings/{id}/detail as Markdown; project is needed for a short
// identifier.
base::Result<std::string> FindingDetail(const Client& c, const base::Context& ctx, std::string_view token,
                                        std::string_view id, std::string_view project = {});

}  // namespace velmor::ferrowick
