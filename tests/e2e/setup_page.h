// What the user's browser does with the stand-in's managed setup page
// ("<origin>/cli/setup#request=<request>"): shows it, then sends the
// user's decision on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <httplib.h>

#include "base/url.h"
#include "standin/server.h"

namespace velmor::testing {

inline void DecideOnSetupPage(const standin::StandIn& srv, const std::string& page, const std::string& decision) {
  const std::string prefix = srv.Origin() + "/cli/setup#request=";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  auto origin = base::ParseURL(srv.Origin());
  ASSERT_TRUE(origin);
  httplib::Client browser(origin->Hostname(), std::stoi(origin->Port()));
  auto shown = browser.Get("/cli/setup");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  auto decided = browser.Get("/cli/setup/decide?request=" + page.substr(prefix.size()) + "&decision=" + decision);
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->status, 200);
}

}  // namespace velmor::testing
