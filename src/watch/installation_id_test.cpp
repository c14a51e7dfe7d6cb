/*
 * Checks that an identity is created once, that a malformed one is refused without being changed,
 * and that a held lock makes the call fail. The tests look at the file itself as well as at the
 * returned value.
 */
#include "watch/installation_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "publock/publock.h"
#include "support/tempdir.h"

namespace velmor::watch {
namespace {

bool lowerHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InstallationID, MadeOnceAndKept) {
  testing::TempDir dir;
  auto first = EnsureInstallationID(dir / "consent");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(lowerHex64(*first)) << *first;
  // The file holds a JSON string, so the quotes are part of its content.
  EXPECT_EQ(testing::ReadFile(dir / "consent/installation-id.json"), "\"" + *first + "\"");
  auto again = EnsureInstallationID(dir / "consent");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  std::set<std::string> attempts;
  for (int i = 0; i < 4; ++i) {
    auto a = NewInstallationAttemptID();
    ASSERT_TRUE(a);
    EXPECT_TRUE(lowerHex64(*a)) << *a;
    attempts.insert(*a);
  }
  // A set drops duplicates, so four entries mean four different identifiers.
  EXPECT_EQ(attempts.size(), 4u);
}

TEST(InstallationID, MalformedIdentityRefusedAndLeftAlone) {
  testing::TempDir dir;
  // Upper-case digits, one digit too few, and a JSON number instead of a string.
  for (const std::string& stored :
       {"\"" + std::string(64, 'A') + "\"", "\"" + std::string(63, 'a') + "\"", std::string("17")}) {
    SCOPED_TRACE(stored);
    testing::WriteFile(dir / "installation-id.json", stored);
    auto id = EnsureInstallationID(dir.path());
    ASSERT_FALSE(id);
    // The number already fails when read as a string, before the form check, so its message
    // differs.
    if (stored != "17") {
      EXPECT_EQ(id.error().message(), "invalid argument");
    }
    EXPECT_EQ(testing::ReadFile(dir / "installation-id.json"), stored);
  }
}

TEST(InstallationID, BusyLockFailsAtOnce) {
  testing::TempDir dir;
  auto held = publock::TryAcquire(dir.path(), "installation-identity");
  ASSERT_TRUE(held);
  auto id = EnsureInstallationID(dir.path());
  ASSERT_FALSE(id);
  EXPECT_TRUE(publock::Busy(id.error())) << id.error().message();
  // The failed call must not have created an identity without holding the lock.
  EXPECT_NE(::access((dir / "installation-id.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmor::watch
