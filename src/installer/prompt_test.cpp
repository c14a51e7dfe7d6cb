#include "installer/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"

namespace velmor::installer {
namespace {

using namespace std::chrono_literals;

// A real pseudo-terminal: the prompt reads and draws on its terminal side
// in a thread of its own while the test types on the other side and reads
// what was drawn.
class terminal {
 public:
  terminal() {
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    master_ = base::UniqueFd(m);
    slave_ = base::UniqueFd(::open(::ptsname(m), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_TRUE(slave_.valid());
  }
  // A prompt still waiting (a failed test) ends at the hang-up.
  ~terminal() {
    hangUp();
    if (thread_.joinable()) thread_.join();
  }

  int side() const { return slave_.get(); }

  // Runs the prompt on the terminal side.
  void run(std::function<void(promptReader&, int)> prompt) {
    thread_ = std::thread([this, prompt = std::move(prompt)] {
      promptReader in(slave_.get());
      prompt(in, slave_.get());
    });
  }
  // Reads what was drawn until text has appeared count times (keys typed
  // before the menu is in raw mode would meet the line discipline).
  void awaitDrawn(std::string_view text, int count = 1) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (occurrences(text) < count && std::chrono::steady_clock::now() < deadline) pump(50);
    ASSERT_GE(occurrences(text), count) << "not drawn: " << text << "\n" << drawn_;
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_.get(), keys.data(), keys.size()), ssize_t(keys.size())); }
  void hangUp() { master_ = base::UniqueFd(); }
  // Waits for the prompt to end and collects the rest of the drawing.
  const std::string& finish() {
    if (thread_.joinable()) thread_.join();
    if (master_.valid()) pump(0);
    return drawn_;
  }

 private:
  int occurrences(std::string_view text) const {
    int n = 0;
    for (auto at = drawn_.find(text); at != std::string::npos; at = drawn_.find(text, at + 1)) n++;
    return n;
  }
  void pump(int waitMs) {
    pollfd p{.fd = master_.get(), .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, waitMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return;
      drawn_.append(buf, static_cast<std::size_t>(n));
      waitMs = 0;
    }
  }

  base::UniqueFd master_;
  base::UniqueFd slave_;
  std::thread thread_;
  std::string drawn_;
};

const std::vector<promptOption> kThree{{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};

// The chosen value, "!canceled", or "!" and the error.
std::string outcome(const base::Result<std::string>& r) {
  if (r) return *r;
  return r.error().Is(ErrSetupCanceled()) ? "!canceled" : "!" + r.error().message();
}

TEST(Prompt, MenuKeys) {
  struct Case {
    std::string name;
    std::size_t initial;
    std::vector<std::string> writes;  // each one write, 20 ms apart
    std::string want;
  };
  const Case cases[] = {
      {"down twice, enter", 0, {"\x1b[B\x1b[B\r"}, "c"},
      {"line feed confirms", 1, {"\n"}, "b"},
      {"up on the first wraps to the last", 0, {"\x1b[A\r"}, "c"},
      {"down on the last wraps to the first", 2, {"\x1b[B\r"}, "a"},
      {"space without a callback is ignored", 1, {"  \r"}, "b"},
      {"left and right are ignored", 0, {"\x1b[C\x1b[D\x1b[B\r"}, "b"},
      {"other bytes are ignored", 0, {"xq\x1b[B\r"}, "b"},
      {"arrow split over two writes", 0, {"\x1b", "[B", "\r"}, "b"},
      {"ctrl-c", 0, {"\x1b[B\x03"}, "!canceled"},
      {"ctrl-d", 0, {"\x04"}, "!canceled"},
      {"lone escape", 0, {"\x1b"}, "!canceled"},
      {"escape and another byte", 0, {"\x1bx\r"}, "!canceled"},
  };
  for (const auto& c : cases) {
    terminal term;
    std::string got;
    term.run([&](promptReader& in, int out) {
      got = outcome(choose(base::Context::Background(), in, out, "Pick one", kThree, c.initial));
    });
    term.awaitDrawn("Gamma\r\n");
    for (std::size_t i = 0; i < c.writes.size(); i++) {
      if (i > 0) std::this_thread::sleep_for(20ms);
      term.type(c.writes[i]);
    }
    term.finish();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Prompt, DrawingAndTerminalMode) {
  terminal term;
  termios before{};
  ASSERT_EQ(::tcgetattr(term.side(), &before), 0);
  std::string got;
  term.run([&](promptReader& in, int out) {
    got = outcome(choose(base::Context::Background(), in, out, "Pick one", kThree, 0));
  });
  term.awaitDrawn("Gamma\r\n");
  termios during{};
  ASSERT_EQ(::tcgetattr(term.side(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(during.c_oflag & OPOST, 0u);
  term.type("\x1b[B\x1b[B");
  term.awaitDrawn("› Gamma");
  term.type("\x03");
  const std::string& drawn = term.finish();
  EXPECT_EQ(got, "!canceled");
  const std::string first = "\r\nPick one\r\n› Alpha\r\n  Beta\r\n  Gamma\r\n";
  EXPECT_EQ(drawn, first + "\x1b[5A\r\x1b[J\r\nPick one\r\n  Alpha\r\n› Beta\r\n  Gamma\r\n" +
                       "\x1b[5A\r\x1b[J\r\nPick one\r\n  Alpha\r\n  Beta\r\n› Gamma\r\n");

  // Cancelled as after a choice, the terminal is as it was.
  termios after{};
  ASSERT_EQ(::tcgetattr(term.side(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST(Prompt, EndOfInputCancels) {
  terminal term;
  std::string got;
  term.run([&](promptReader& in, int out) {
    got = outcome(choose(base::Context::Background(), in, out, "Pick one", kThree, 0));
  });
  term.awaitDrawn("Gamma\r\n");
  term.hangUp();
  term.finish();
  EXPECT_EQ(got, "!canceled");
}

TEST(Prompt, NotATerminalFails) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd r(p[0]), w(p[1]);
  promptReader in(r.get());
  auto got = choose(base::Context::Background(), in, w.get(), "Pick one", kThree, 0);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(ErrSetupCanceled()));
}

TEST(Prompt, AgentPicker) {
  struct Case {
    std::string name;
    std::vector<std::string> preselected;
    std::string keys;
    std::string want;  // agents joined by ",", or "!canceled"
  };
  const Case cases[] = {
      {"continue keeps the preselection", {"claude", "codex"}, "\r", "claude,codex"},
      {"space on continue does nothing", {"claude"}, "  \r", "claude"},
      // Enter on an agent toggles it; the new one goes at the end.
      {"enter and space toggle", {"claude"}, "\x1b[A \x1b[A\r\x1b[B\x1b[B\r", "codex"},
      {"added at the end", {"claude"}, "\x1b[B\r\x1b[B\x1b[B\r", "claude,codex"},
      {"everything unticked", {"codex", "claude"}, "\x1b[A\r\x1b[A\r\x1b[A\r", ""},
      {"cancel", {"claude"}, "\x03", "!canceled"},
  };
  for (const auto& c : cases) {
    terminal term;
    std::string got;
    term.run([&](promptReader& in, int out) {
      auto agents = pickNPMSetupAgents(base::Context::Background(), c.preselected, in, out);
      if (!agents) {
        got = agents.error().Is(ErrSetupCanceled()) ? "!canceled" : agents.error().message();
        return;
      }
      for (const auto& a : *agents) got += (got.empty() ? "" : ",") + a;
    });
    term.awaitDrawn("Continue\r\n");
    term.type(c.keys);
    term.finish();
    EXPECT_EQ(got, c.want) << c.name;
  }

  terminal term;
  term.run([](promptReader& in, int out) {
    (void)pickNPMSetupAgents(base::Context::Background(), {"claude"}, in, out);  // the drawing is checked
  });
  term.awaitDrawn("Continue\r\n");
  term.type("\x1b[A\x1b[A ");
  term.awaitDrawn("[✓] Codex");
  term.type("\x03");
  const std::string& drawn = term.finish();
  EXPECT_EQ(drawn.substr(0, drawn.find("\x1b[")),
            "\r\nWhich agents should Velmor set up? (↑↓ move, Space toggles, Enter confirms)\r\n"
            "  [ ] Codex\r\n  [✓] Claude Code\r\n› Continue\r\n");
  EXPECT_NE(drawn.find("› [✓] Codex\r\n  [✓] Claude Code\r\n  Continue\r\n"), std::string::npos) << drawn;
}

TEST(Prompt, PermissionQuestion) {
  struct Case {
    std::string name;
    std::string keys;
    std::string want;
  };
  const Case cases[] = {
      {"allow", "\r", "allow"},
      {"not now", "\x1b[B\r", ""},
      {"don't ask again", "\x1b[B\x1b[B\r", "decline"},
      {"cancel counts as not now", "\x04", ""},
  };
  for (const auto& c : cases) {
    terminal term;
    std::string got = "unset";
    term.run([&](promptReader& in, int out) {
      got = outcome(npmAskPermission(base::Context::Background(), in, out, "Allow it?", "Yes, allow", "details"));
    });
    term.awaitDrawn("View exact changes\r\n");
    term.type(c.keys);
    term.finish();
    EXPECT_EQ(got, c.want) << c.name;
  }

  // The details come below the menu, and the same question again below them.
  terminal term;
  std::string got;
  term.run([&](promptReader& in, int out) {
    got = outcome(npmAskPermission(base::Context::Background(), in, out, "Allow it?", "Yes, allow",
                                   "line one\nline two"));
  });
  term.awaitDrawn("View exact changes\r\n");
  term.type("\x1b[A");
  term.awaitDrawn("› View exact changes");
  term.type("\r");
  // The menu drawn again for the arrow holds the question too: the second
  // question is the third drawing, and a key typed before it would be
  // echoed by the terminal between the two menus.
  term.awaitDrawn("line two\r\n");
  term.awaitDrawn("Allow it?", 3);
  term.awaitDrawn("View exact changes\r\n", 3);
  term.type("\r");
  const std::string& drawn = term.finish();
  EXPECT_EQ(got, "allow");
  const auto details = drawn.find("line one\r\nline two\r\n");
  ASSERT_NE(details, std::string::npos) << drawn;
  EXPECT_EQ(drawn.substr(details + std::string("line one\r\nline two\r\n").size()),
            "\r\nAllow it?\r\n› Yes, allow\r\n  Not now\r\n  Don’t ask again\r\n  View exact changes\r\n");
}

}  // namespace
}  // namespace velmor::installer
