/*
 * Draws a small menu on a terminal, reads single keys in raw mode and turns them into a chosen
 * value. choose is the engine: it holds rawMode for its whole run, so the terminal is restored
 * whichever way it returns. The agent picker adds a callback that toggles ticks, and the
 * permission question runs the menu again after showing its details. Keys arrive through
 * promptReader, which can also wait for a limited time, as choose needs to tell the Escape key
 * from an arrow.
 */
#include "installer/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/poller.h"

namespace velmor::installer {

namespace prompt {

// How long an Escape waits for the rest of an arrow key's sequence. Over a
// slow link the terminal's three bytes may arrive in two reads.
constexpr int kEscapeWaitMs = 50;

// Raw mode on a terminal for the guard's life: no echo, no line editing,
// no signal keys, no output processing.
class rawMode {
 public:
  // fd_ is set only once the new mode is in force, so a guard dropped after an earlier failure has
  // nothing to restore.
  static base::Result<rawMode> enter(int fd) {
    rawMode m;
    if (::tcgetattr(fd, &m.saved_) != 0) return base::Fail(base::Error::Errno("tcgetattr", errno));
    termios raw = m.saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::Fail(base::Error::Errno("tcsetattr", errno));
    m.fd_ = fd;
    return m;
  }
  // The source gives up its descriptor; otherwise destroying the moved-from guard would end raw
  // mode while the new one is still in use.
  rawMode(rawMode&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}
  rawMode& operator=(rawMode&&) = delete;
  ~rawMode() {
    if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);  // nothing better to do if the terminal is gone
  }

 private:
  rawMode() = default;
  int fd_ = -1;
  termios saved_{};
};

void put(int fd, std::string_view text) {
  // The drawing is a courtesy to the user: the answer is read from the
  // keys whether or not standard error can be written.
  (void)base::WriteAll(fd, text);
}

// Yields options.size() + 2 lines: an empty one, the title and one per option. redraw in choose
// moves up by the same count, so the two must change together. Lines end in \r\n because raw mode
// turns output processing off.
std::string drawing(std::string_view title, const std::vector<promptOption>& options, std::size_t selected) {
  std::string out = "\r\n";
  out += title;
  out += "\r\n";
  for (std::size_t i = 0; i < options.size(); i++) {
    out += i == selected ? "› " : "  ";
    out += options[i].label;
    out += "\r\n";
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace prompt

const base::Error& ErrSetupCanceled() {
  static const base::Error err = base::Error::Sentinel("setup canceled");
  return err;
}

// Drops the consumed bytes, then reads once behind those still unread. The end of input is a
// success with eof_ set, so callers look at buffered() to see whether anything came.
base::Status promptReader::fill(const base::Context& ctx) {
  buf_.erase(0, pos_);
  pos_ = 0;
  const std::size_t have = buf_.size();
  // One free byte is needed even when unread bytes fill the capacity: a read into zero bytes
  // returns 0 and would pass for the end of input.
  buf_.resize(std::max(capacity_, have + 1));
  for (;;) {
    VELMOR_TRY(base::WaitReadable(ctx, fd_));
    ssize_t n = ::read(fd_, buf_.data() + have, buf_.size() - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const int err = errno;
      buf_.resize(have);
      // A terminal whose other side closed reads as EIO: its input ended.
      if (err == EIO) {
        eof_ = true;
        return {};
      }
      return base::Fail(base::Error::Errno("read", err));
    }
    buf_.resize(have + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
    return {};
  }
}

base::Result<std::optional<uint8_t>> promptReader::readByte(const base::Context& ctx) {
  if (buffered() == 0 && !eof_) VELMOR_TRY(fill(ctx));
  if (buffered() == 0) return std::optional<uint8_t>();
  return std::optional<uint8_t>(static_cast<uint8_t>(buf_[pos_++]));
}

bool promptReader::waitBuffered(const base::Context& ctx, int waitMs) {
  if (buffered() > 0) return true;
  if (eof_) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, waitMs);
  } while (n < 0 && errno == EINTR);
  // poll only tells that input or a hang-up is there. The fill after it finds out which, so a
  // closed terminal gives false.
  if (n <= 0) return false;
  if (!fill(ctx)) return false;
  return buffered() > 0;
}

base::Result<std::string> choose(const base::Context& ctx, promptReader& in, int out, std::string_view title,
                                 std::vector<promptOption> options, std::size_t initial,
                                 const promptActivate& activate) {
  // With no options, options.size() - 1 below would wrap around to a huge index.
  if (options.empty()) return base::Fail("menu without options");
  VELMOR_ASSIGN(prompt::rawMode raw, prompt::rawMode::enter(in.fd()));
  std::size_t selected = std::min(initial, options.size() - 1);
  prompt::put(out, prompt::drawing(title, options, selected));
  auto redraw = [&] {
    // With three options this moves up 5 lines to where the drawing began, goes to the first
    // column and clears the rest of the screen.
    prompt::put(out, "\x1b[" + std::to_string(options.size() + 2) + "A\r\x1b[J" +
                         prompt::drawing(title, options, selected));
  };
  const auto canceled = base::Fail(ErrSetupCanceled());
  for (;;) {
    auto byte = in.readByte(ctx);
    if (!byte || !*byte) return canceled;
    switch (**byte) {
      // Ctrl-C and Ctrl-D come in as plain bytes 3 and 4, since raw mode has signal keys and line
      // editing off.
      case 3:
      case 4:
        return canceled;
      case 13:
      case 10:
      case 32:
        // The callback goes first. When it leaves the key alone, Enter confirms the current option
        // and Space does nothing.
        if (activate && activate(selected, options)) {
          redraw();
          break;
        }
        if (**byte != 32) return options[selected].value;
        break;
      case 27: {
        // An arrow is the three bytes 27, '[' and 'A' or 'B'. Silence after the 27 means the
        // Escape key itself, and a byte other than '[' cancels as well.
        if (!in.waitBuffered(ctx, prompt::kEscapeWaitMs)) return canceled;
        auto next = in.readByte(ctx);
        if (!next || !*next || **next != '[') return canceled;
        auto key = in.readByte(ctx);
        if (!key || !*key) return canceled;
        if (**key == 'A') {
          selected = selected == 0 ? options.size() - 1 : selected - 1;
          redraw();
        } else if (**key == 'B') {
          selected = selected + 1 == options.size() ? 0 : selected + 1;
          redraw();
        }
        break;
      }
      default:
        break;
    }
  }
}

base::Result<std::vector<std::string>> pickNPMSetupAgents(const base::Context& ctx,
                                                          const std::vector<std::string>& preselected,
                                                          promptReader& in, int out) {
  std::vector<std::string> selection = preselected;
  auto label = [&](std::string_view agent, std::string_view name) {
    return std::string(prompt::contains(selection, agent) ? "[✓] " : "[ ] ") + std::string(name);
  };
  std::vector<promptOption> options{
      {"codex", label("codex", "Codex")}, {"claude", label("claude", "Claude Code")}, {"continue", "Continue"}};
  auto toggle = [&](std::size_t selected, std::vector<promptOption>& opts) {
    // False hands the key back to choose, which then confirms on Enter. For an agent the result is
    // true, so Enter toggles it and the menu goes on.
    if (opts[selected].value == "continue") return false;
    const std::string& agent = opts[selected].value;
    auto it = std::find(selection.begin(), selection.end(), agent);
    if (it == selection.end()) {
      selection.push_back(agent);
    } else {
      selection.erase(it);
    }
    opts[0].label = label("codex", "Codex");
    opts[1].label = label("claude", "Claude Code");
    return true;
  };
  // Index 2 is Continue, so pressing Enter at once accepts the preselection. The value returned
  // can only be "continue" and is not needed.
  VELMOR_TRY(choose(ctx, in, out, "Which agents should Velmor set up? (↑↓ move, Space toggles, Enter confirms)",
                    std::move(options), 2, toggle));
  return selection;
}

base::Result<std::string> npmAskPermission(const base::Context& ctx, promptReader& in, int out,
                                           std::string_view question, std::string_view allowLabel,
                                           std::string_view details) {
  for (;;) {
    auto chosen = choose(ctx, in, out, question,
                         {{"allow", std::string(allowLabel)},
                          {"defer", "Not now"},
                          {"decline", "Don’t ask again"},
                          {"details", "View exact changes"}},
                         0);
    if (!chosen && chosen.error().Is(ErrSetupCanceled())) return std::string();
    if (!chosen) return chosen;
    if (*chosen == "details") {
      // choose has returned and undone raw mode, so the plain line feeds in details go through the
      // terminal's own output processing.
      prompt::put(out, std::string(details) + "\n");
      continue;
    }
    if (*chosen == "defer") return std::string();
    return chosen;
  }
}

}  // namespace velmor::installer
