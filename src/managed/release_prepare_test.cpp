// The release selection's refusals that come before any catalog or
// install: a wrapper whose policy changed since the task began, and a
// second selection for the same wrapper.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "managed/release_prepare.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "publock/publock.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace {

TEST(PrepareReleaseTest, RefusesAChangedPolicyAndABusyWrapper) {
  testing::TempDir dir;
  Store store{.root = dir.path() + "/managed", .now = [] { return base::Time::Unix(1'800'000'000); }};
  ASSERT_TRUE(store.Init());
  const std::string wrapper = dir.path() + "/repo/" + std::string(kAgentsBootstrapPath);
  std::filesystem::create_directories(std::filesystem::path(wrapper).parent_path());
  auto text = BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, kProjectScope);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, *text));

  Task t = NewTask();
  t.handle = NewHandle().value();
  t.bootstrap = {.path = wrapper, .scope = std::string(kProjectScope), .policy = {.bootstrap_protocol = 2, .update_policy = "manual"}};
  ReleaseSteps steps;
  steps.fetch_catalog = [](const base::Context&) -> base::Result<Catalog> { return base::Fail("no catalog here"); };
  auto changed = PrepareRelease(base::Context::Background(), base::Environment(), store, t, false, dir.path(), steps);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrPolicyChanged())) << changed.error().message();

  auto held = TryLock(store.root, "release-" + base::Sha256Hex(wrapper));
  ASSERT_TRUE(held);
  auto busy = PrepareRelease(base::Context::Background(), base::Environment(), store, t, false, dir.path(), steps);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(publock::Busy(busy.error()));
}

}  // namespace
}  // namespace velmor::managed
