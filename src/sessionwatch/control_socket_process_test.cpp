// The control socket between real processes: rival watchers for one key,
// a second operating-system user (uid 65534 through setpriv when the tests
// run as root) on either side, and what another user leaves in /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

// The options that run body as user. The test child executable may sit
// where that user cannot reach it (a build tree under a 0700 home), so a
// copy in a directory it can reach runs instead.
base::ChildOptions AsUser(uid_t user, std::string_view body, std::vector<std::string> args) {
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
  opts.argv.insert(opts.argv.begin(), {"setpriv", fmt::format("--reuid={}", user), fmt::format("--regid={}", user),
                                       "--clear-groups"});
  return opts;
}

base::ChildOptions AsNobody(std::string_view body, std::vector<std::string> args) {
  return AsUser(kNobody, body, std::move(args));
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

// Whatever another user (or an old umask) left at a fixed name under /tmp,
// such as the directory where sockets were once staged, a watcher starts
// beside it and neither needs nor touches it.
TEST(ControlSocketProcesses, NothingAtAFixedNameInTmpStopsAWatcherOrIsTouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
  // A user of this test alone: no other watcher on the machine looks there.
  const uid_t user = 70000 + static_cast<uid_t>(::getpid() % 20000);
  const std::string old = fmt::format("/tmp/velmor-{}.d", user);
  auto clear = [old] {
    std::error_code ec;
    std::filesystem::remove_all(old, ec);
  };
  struct ClearAtEnd {
    std::function<void()> clear;
    ~ClearAtEnd() { clear(); }
  } clearAtEnd{clear};
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"another user's directory",
       [&] { ASSERT_TRUE(::mkdir(old.c_str(), 0700) == 0 && ::chown(old.c_str(), kNobody, kNobody) == 0); }},
      {"another user's link",
       [&] { ASSERT_TRUE(::symlink("/tmp", old.c_str()) == 0 && ::lchown(old.c_str(), kNobody, kNobody) == 0); }},
      {"the user's own directory made 0755",
       [&] { ASSERT_TRUE(::mkdir(old.c_str(), 0755) == 0 && ::chmod(old.c_str(), 0755) == 0 && ::chown(old.c_str(), user, user) == 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(old.c_str(), &before), 0);

    const std::string key = FreshKey();
    Process watcher(AsUser(user, "control-watcher", {}));
    watcher.Send("listen " + key);
    EXPECT_EQ(watcher.Line(), "serving");
    const std::string socket = fmt::format("/tmp/velmor-{}-{}.sock", user, key.substr(0, 32));
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0) {
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_uid, user);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      ADD_FAILURE() << "no socket at " << socket;
    }
    watcher.Send("close");
    EXPECT_EQ(watcher.Line(), "closed");
    EXPECT_NE(::lstat(socket.c_str(), &st), 0);

    struct stat after {};
    ASSERT_EQ(::lstat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISDIR(after.st_mode)) {
      EXPECT_TRUE(std::filesystem::is_empty(old));
    }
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
