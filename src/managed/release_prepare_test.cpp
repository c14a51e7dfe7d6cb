// The release selection's refusals that come before any catalog or
// install: a wrapper whose policy changed since the task began, and a
// second selection for the same wrapper; and a release installed from the
// stand-in's catalog that answers another managed protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "managed/release_prepare.h"
#include "managed/store_open.h"
#include "managed/wrapper.h"
#include "managed/selection.h"
#include "publock/publock.h"
#include "standin/downloads.h"
#include "standin/server.h"
#include "support/tempdir.h"

namespace velmor::managed {
namespace {

// The second call still carries the mismatched policy yet reports busy, which shows that the lock
// is taken before the wrapper's policy is compared.
TEST(PrepareReleaseTest, RefusesAChangedPolicyAndABusyWrapper) {
  testing::TempDir dir;
  Store store{.root = dir.path() + "/managed", .now = [] { return base::Time::Unix(1'800'000'000); }};
  ASSERT_TRUE(store.Init());
  const std::string wrapper = dir.path() + "/repo/" + std::string(kAgentsBootstrapPath);
  std::filesystem::create_directories(std::filesystem::path(wrapper).parent_path());
  // The wrapper on disk says "stable" while the task below remembers "manual"; that difference
  // alone triggers the first refusal.
  auto text = BootstrapTextForScope({.bootstrap_protocol = 2, .update_policy = "stable"}, kProjectScope);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, *text));

  Task t = NewTask();
  t.handle = NewHandle().value();
  t.bootstrap = {.path = wrapper, .scope = std::string(kProjectScope), .policy = {.bootstrap_protocol = 2, .update_policy = "manual"}};
  ReleaseSteps steps;
  // Neither call gets as far as this fetch, so its error showing up would mean a check had moved
  // behind the catalog.
  steps.fetch_catalog = [](const base::Context&) -> base::Result<Catalog> { return base::Fail("no catalog here"); };
  auto changed = PrepareRelease(base::Context::Background(), base::Environment(), store, t, false, dir.path(), steps);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrPolicyChanged())) << changed.error().message();

  // Must be built exactly as PrepareRelease builds its lock name. The lock stays held to the end
  // of the test, so the next call cannot get it.
  auto held = TryLock(store.root, "release-" + base::Sha256Hex(wrapper));
  ASSERT_TRUE(held);
  auto busy = PrepareRelease(base::Context::Background(), base::Environment(), store, t, false, dir.path(), steps);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(publock::Busy(busy.error()));
}

// Prepares one wrapper twice: first with a release answering protocol 2, which is recorded, then
// with a newer one answering 1. The second is installed and verified before it is refused, so the
// test covers the stretch between installation and the write of the selection.
TEST(PrepareReleaseTest, AReleaseOfAnotherManagedProtocolIsRefusedAndTheSelectionKept) {
  testing::TempDir dir;
  auto srv = standin::StandIn::Start().value();
  Store store{.root = dir.path() + "/managed"};
  ASSERT_TRUE(store.Init());
  const std::string wrapper = dir.path() + "/repo/" + std::string(kAgentsBootstrapPath);
  std::filesystem::create_directories(std::filesystem::path(wrapper).parent_path());
  const Policy stable{.bootstrap_protocol = 2, .update_policy = "stable"};
  auto text = BootstrapTextForScope(stable, kProjectScope);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, *text));
  // Each call gives a task with its own handle but the same wrapper and policy, so both tasks
  // share one recorded selection, as two tasks in a checkout would.
  auto newTask = [&] {
    Task t = NewTask();
    t.handle = NewHandle().value();
    t.bootstrap = {.path = wrapper, .scope = std::string(kProjectScope), .policy = stable};
    return t;
  };

  // The releases' runtime-info is played by the executables' contents.
  constexpr const char* kFirst = "2026.1.10.1";
  constexpr const char* kSecond = "2026.1.15.1";
  standin::PublishRelease(*srv, kFirst, "#!/bin/sh\necho protocol 2\n");
  ReleaseSteps steps;
  steps.fetch_catalog = [&](const base::Context& ctx) {
    http::Client client(http::NewNetworkTransport(), {.Timeout = std::chrono::seconds(15)});
    return FetchCatalog(ctx, client, {standin::DownloadsURL(*srv), standin::CatalogKey(*srv)});
  };
  steps.updater.base_url = standin::DownloadsURL(*srv);
  // Accepts whatever is installed, leaving the protocol answer as the only reason to refuse.
  steps.updater.supports = [](const base::Context&, const selfupdate::Verified&) { return base::Ok(); };
  // Reads the installed file instead of running it: the first script ends in "protocol 2" and
  // gives 2, the second ends in "protocol 1" and gives 1.
  steps.protocol = [](const base::Context&, const selfupdate::Verified& release) -> base::Result<int64_t> {
    VELMOR_ASSIGN(std::string bytes, base::ReadFile(release.status.path));
    return bytes.ends_with("protocol 2\n") ? 2 : 1;
  };

  Task first = newTask();
  // Updates are allowed here, so the prepare does not stop to ask for permission. It leaves the
  // first version as the selection's release, with no previous one.
  auto ready = PrepareRelease(base::Context::Background(), base::Environment(), store, first, true, dir.path(), steps);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(first.release, kFirst);

  // 2026.1.15.1 is newer than the recorded 2026.1.10.1, so the stable policy moves the candidate
  // to it and the refusal concerns the new release.
  standin::PublishRelease(*srv, kSecond, "#!/bin/sh\necho protocol 1\n");
  Task second = newTask();
  auto refused = PrepareRelease(base::Context::Background(), base::Environment(), store, second, true, dir.path(), steps);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrManagedProtocol())) << refused.error().message();
  EXPECT_EQ(refused.error().message(), "release does not implement managed protocol 2");
  // The task's release is set only after the protocol check, so the refused task still has none.
  EXPECT_EQ(second.release, "");
  Selection kept = ReadSelection(store.root, wrapper).value();
  EXPECT_EQ(kept.release.version, kFirst);
  // A completed switch would have moved the first version into previous; blank shows that the
  // selection was not rewritten halfway.
  EXPECT_EQ(kept.previous.version, "");
}

}  // namespace
}  // namespace velmor::managed
