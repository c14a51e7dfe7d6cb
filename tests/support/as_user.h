// Code of a root test run with the effective ids of an ordinary user (uid
// and gid 65534, no supplementary groups) until the scope ends, in this
// process: for the checks that look at who runs them. The real and saved
// ids stay root's, so the destructor takes root back. Paths the code opens
// must be reachable by that user.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace velmor::testing {

inline constexpr uid_t kNobody = 65534;

class AsUser {
 public:
  AsUser() {
    int n = ::getgroups(0, nullptr);
    groups_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      EXPECT_EQ(::getgroups(n, groups_.data()), n);
    }
    EXPECT_EQ(::setgroups(0, nullptr), 0);
    EXPECT_EQ(::setegid(kNobody), 0);
    EXPECT_EQ(::seteuid(kNobody), 0);
  }
  ~AsUser() {
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    EXPECT_EQ(::setgroups(groups_.size(), groups_.data()), 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  std::vector<gid_t> groups_;
};

}  // namespace velmor::testing
