// Whether a review page link given by the service may be shown to the
// user.
#pragma once

#include <string>
#include <string_view>

namespace velmor::ferrowick {

// The review's page URL in its normalised form when it is a quick-review
// or review page of the service's web origin (the API base URL without a
// final "/api"), or any HTTPS page while that origin is a local
// development service; "" otherwise. Never fails.
std::string WorkspaceLink(std::string_view apiBaseURL, std::string_view reviewURL);

}  // namespace velmor::ferrowick
