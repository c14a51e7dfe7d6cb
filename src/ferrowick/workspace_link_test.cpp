/*
 * Runs a table of API base and link pairs through WorkspaceLink and expects either the link back
 * unchanged or an empty string. The rows vary scheme, host, port, user, path shape and escapes
 * around the accepted forms, then try the origin rule with a local API base.
 */
#include "ferrowick/workspace_link.h"

#include <gtest/gtest.h>

namespace velmor::ferrowick {
namespace {

TEST(WorkspaceLink, AcceptsOnlyReviewPagesOfTheServiceOrigin) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* api;
    std::string url;
    // True wants the very same text back, so accepted rows have to be in normalised form already.
    bool ok;
  };
  // The rows with %0A, %2E and %5C fit the review pattern while escaped; only the check of decoded
  // segments rejects them. The 63-digit and upper-case rows fail the quick-review pattern by
  // length and by case.
  const Case cases[] = {
      {"https://h/api", "https://h/review/o/r/pr/12", true},
      {"https://h/api/", "https://h/review/o/r/x/commit/abc", true},
      {"https://h/api", "https://h/review/o/r/x/branch/main", true},
      {"https://h/api", "https://h/scrutin/o/r/" + hex64, true},
      {"https://h/api", "http://h/review/o/r/pr/12", false},
      {"https://h/api", "https://other/review/o/r/pr/12", false},
      {"https://h/api", "https://h:8443/review/o/r/pr/12", false},
      {"https://h/api", "https://h/scrutin/o/r/" + std::string(63, 'a'), false},
      {"https://h/api", "https://h/scrutin/o/r/" + std::string(64, 'A'), false},
      {"https://h/api", "https://user@h/review/o/r/pr/12", false},
      {"https://h/api", "https://h/review/o/r/x/0", false},
      {"https://h/api", "https://h/review/o/r/x/tag/v1", false},
      {"https://h/api", "https://h/review/o/r/x/commit/a%0Ab", false},
      {"https://h/api", "https://h/review/o/%2E/x/3", false},
      {"https://h/api", "https://h/review/o/%2e%2e/x/3", false},
      {"https://h/api", "https://h/review/o/a%5Cb/x/3", false},
      {"https://h/api", "https://h/other/o/r/x/3", false},
      {"https://h/api", "not a url\x7f", false},
      // A local development service links to its hosted pages over HTTPS.
      {"http://localhost:3000/api", "https://other/review/o/r/x/3", true},
      {"http://127.0.0.1:3000/api", "https://other/review/o/r/x/3", true},
      {"http://localhost:3000/api", "http://other/review/o/r/x/3", false},
      {"http://LOCALHOST:3000/api", "https://other/review/o/r/x/3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceLink(c.api, c.url), c.ok ? c.url : "") << c.api << " " << c.url;
  }
}

}  // namespace
}  // namespace velmor::ferrowick
