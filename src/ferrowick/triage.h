// Quick-review triage: the diff of a quick review goes to the service,
// whole when small, else in acknowledged 32 KiB parts and a completion,
// and the areas worth a closer look come back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

struct WorkspaceReviewArea {
  std::string ID;
  std::string Path;
  int64_t Line = 0;
  std::string Category;
  std::string Question;
  double Score = 0;
};

template <class V, base::RecordOf<WorkspaceReviewArea> R>
void JSONFields(V& v, R& a) {
  v("id", a.ID);
  v("path", a.Path);
  v("line", a.Line);
  v("category", a.Category);
  v("question", a.Question);
  v("score", a.Score);
}

// Diffs above this many bytes are refused without a request.
inline constexpr size_t kTriageMaxDiffBytes = size_t(4) << 20;

base::Result<std::vector<WorkspaceReviewArea>> TriageWorkspace(const Client& c, const base::Context& ctx,
                                                               std::string_view token, std::string_view reviewID,
                                                               std::string_view diff);

}  // namespace velmor::ferrowick
