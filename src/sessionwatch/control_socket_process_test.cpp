// The control socket between real processes: rival watchers for one key,
// and a second operating-system user (uid 65534 through setpriv when the
// tests run as root) on either side.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "sessionwatch/control_client.h"
#include "sessionwatch/control_server_fixture.h"
#include "sessionwatch/control_socket.h"
#include "support/child_body.h"
#include "support/tempdir.h"

namespace velmor::sessionwatch {
namespace control_socket_process_test {

using control_server_fixture::FreshKey;
using control_server_fixture::ServedSocket;

constexpr uid_t kNobody = 65534;

struct Process {
  base::Child child;

  explicit Process(base::ChildOptions opts) {
    auto c = base::Child::Start(base::Context::Background(), opts);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) child = std::move(*c);
  }
  ~Process() {
    if (child.Running()) {
      (void)child.Take(base::Stream::kStdin);  // its end of input: it stops serving
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      if (!child.Wait(ctx)) child.Kill();
      cancel();
    }
  }

  void Send(const std::string& command) {
    ASSERT_TRUE(base::WriteAll(child.Fd(base::Stream::kStdin), command + "\n"));
  }

  // The next line the process says.
  std::string Line() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto more = child.ReadSome(ctx, base::Stream::kStdout, 256);
      if (!more || more->empty()) break;
      line += *more;
    }
    cancel();
    return line.substr(0, line.find('\n'));
  }
};

// The options that run body as the ordinary user. The test child
// executable may sit where that user cannot reach it (a build tree under
// a 0700 home), so a copy in a directory it can reach runs instead.
base::ChildOptions AsNobody(std::string_view body, std::vector<std::string> args) {
  static velmor::testing::TempDir dir;
  static const std::string copy = [] {
    ::chmod(dir.path().c_str(), 0755);
    std::string path = dir / "sessionwatch_test_child";
    std::filesystem::copy_file(velmor::testing::ChildExecutablePath(), path);
    ::chmod(path.c_str(), 0755);
    return path;
  }();
  auto opts = velmor::testing::ChildBodyOptions(body, std::move(args));
  opts.argv[0] = copy;
  opts.argv.insert(opts.argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return opts;
}

TEST(ControlSocketProcesses, OfTwoWatchersForOneKeyExactlyOneServesAndTheLoserLeavesItsSocket) {
  Process a(velmor::testing::ChildBodyOptions("control-watcher", {}));
  Process b(velmor::testing::ChildBodyOptions("control-watcher", {}));
  const int rounds = std::getenv("VELMOR_SESSIONWATCH_FULL") ? 100 : 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string key = FreshKey();
    // Every other round a killed watcher's socket is in the way: both see
    // it dead, and neither may remove what the other put there since.
    if (round % 2 == 1) {
      ASSERT_TRUE(control_server_fixture::LeaveDeadSocket(endpoint(key)));
    }
    a.Send("listen " + key);
    b.Send("listen " + key);
    std::vector<std::string> said = {a.Line(), b.Line()};
    const std::string lost = "error: listen unix " + endpoint(key) + ": bind: address already in use";
    ASSERT_TRUE((said[0] == "serving" && said[1] == lost) || (said[1] == "serving" && said[0] == lost))
        << said[0] << " / " << said[1];
    auto [ready, status] = control_server_fixture::AvailableSoon(key);
    EXPECT_TRUE(ready);
    EXPECT_EQ(status.API, "api");
    // The winner's socket goes with it, and only then.
    Process& winner = said[0] == "serving" ? a : b;
    Process& loser = said[0] == "serving" ? b : a;
    loser.Send("close");
    ASSERT_EQ(loser.Line(), "closed");
    EXPECT_TRUE(control_server_fixture::AvailableSoon(key).first);
    winner.Send("close");
    ASSERT_EQ(winner.Line(), "closed");
    struct stat st {};
    EXPECT_NE(::lstat(endpoint(key).c_str(), &st), 0);
  }
}

TEST(ControlSocketProcesses, AConnectionOfAnotherUserIsClosedBeforeAByteIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  ServedSocket s;
  ASSERT_EQ(::chmod(s.path().c_str(), 0666), 0);
  Process foreign(AsNobody("control-raw-status", {s.path(), s.key()}));
  EXPECT_EQ(foreign.Line(), "unread");
  EXPECT_EQ(s.loop().taken.load(), 0);

  // Our own user is answered; with a wrong key the request is read first.
  Process own(velmor::testing::ChildBodyOptions("control-raw-status", {s.path(), s.key()}));
  EXPECT_EQ(own.Line(), "reply");
  Process wrongKey(velmor::testing::ChildBodyOptions("control-raw-status", {s.path(), Key("other")}));
  EXPECT_EQ(wrongKey.Line(), "eof");
}

TEST(ControlSocketProcesses, CallRefusesAWatcherOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  const std::string key = FreshKey();
  Process watcher(AsNobody("control-watcher", {}));
  watcher.Send("listen " + key);
  ASSERT_EQ(watcher.Line(), "serving");
  const std::string theirs = fmt::format("/tmp/velmor-{}-{}.sock", kNobody, key.substr(0, 32));
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Their socket where ours would be.
  const std::string ours = endpoint(key);
  ASSERT_EQ(::symlink(theirs.c_str(), ours.c_str()), 0);
  Response r;
  auto called = Call(base::Context::Background(), key, {.Operation = "status"}, r);
  ::unlink(ours.c_str());
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().message(), "watcher belongs to a different operating-system user");
  EXPECT_TRUE(called.error().Is(ErrForeignWatcher()));
}

}  // namespace control_socket_process_test
}  // namespace velmor::sessionwatch
