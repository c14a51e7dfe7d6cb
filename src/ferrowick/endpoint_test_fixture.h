// A stand-in service with its endpoint families and a client for it, for
// the tests of the endpoint operations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowick/client.h"
#include "ferrowick/response_error.h"
#include "standin/server.h"

namespace velmor::ferrowick {

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::StandIn::Start();
    ASSERT_TRUE(s.has_value()) << s.error().message();
    srv = std::move(*s);
    client = NewClientWithBaseURL(srv->BaseURL());
  }

  // The one request recorded for path (a copy).
  standin::RecordedRequest only(std::string_view path) {
    auto reqs = srv->Requests(path);
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? standin::RecordedRequest{} : reqs.front();
  }

  std::unique_ptr<standin::StandIn> srv;
  Client client;
  base::Context ctx = base::Context::Background();
};

inline const ResponseError* responseErrorOf(const base::Error& e) { return e.As<ResponseError>(); }

// The message of a call that must fail; a success fails the test that
// expected the refusal instead of reading an error that is not there.
template <class T>
std::string refusalOf(const base::Result<T>& r) {
  EXPECT_FALSE(r.has_value()) << "succeeded where a refusal was expected";
  return r ? std::string() : r.error().message();
}

}  // namespace velmor::ferrowick
