// What the review commands print: the terminal layout of a workspace
// review, the plain layout of an older review submission's status, and the
// JSON output envelope of both. Every text from the service passes
// through review::reviewText or review::reviewLine first.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ferrowick/submissions.h"
#include "ferrowick/workspace.h"
#include "review/diffstats.h"

namespace velmor::cmd {

// Bold and hyperlinks only where a person reads them: fd is a terminal and
// term (the TERM variable) is not exactly "dumb". fd is -1 when the writer
// is no file.
bool reviewTerminal(int fd, std::string_view term);

// "Review link unavailable" unless link is an http(s) URL with a host, no
// user information and no control character; on a terminal a hyperlink
// labelled "Open review ↗", elsewhere "Open review: <link>".
std::string reviewLinkLabel(std::string_view link, bool terminal);

// The whole text layout; fails (and nothing may be written) when a deep
// review finding is not valid JSON.
base::Result<std::string> workspaceReviewText(std::string_view link, bool terminal,
                                              const ferrowick::WorkspaceReview& review);

// format "json": the envelope with command "review" (url, and diff when
// stats are given, after the review's members); otherwise the text layout,
// in one write, with bold and hyperlinks when terminal (reviewTerminal).
base::Status writeWorkspaceReview(std::ostream& w, bool terminal, std::string_view format, std::string_view link,
                                  const std::optional<review::reviewDiffStats>& stats,
                                  const ferrowick::WorkspaceReview& review);

// format "json": the envelope with the given command name; otherwise the
// older plain layout, written piece by piece. The re-encoded findings of
// that layout can hold C1 controls (the encoder escapes only C0 ones), so
// on a terminal they are filtered like every other service text.
base::Status writeReviewStatus(std::ostream& w, bool terminal, std::string_view command, std::string_view format,
                               const ferrowick::ReviewStatus& status);

}  // namespace velmor::cmd
