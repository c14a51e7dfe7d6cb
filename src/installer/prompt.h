// The installer's terminal menus: a cursor moved with the arrow keys over a
// few options, confirmed with Enter, read from standard input in raw mode
// and drawn on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmor::installer {

// "setup canceled": Ctrl-C, Ctrl-D, Escape or the end of input in a menu.
const base::Error& ErrSetupCanceled();

// The run's one buffered reader over standard input, shared by every
// prompt so that bytes read ahead by one are seen by the next.
class promptReader {
 public:
  explicit promptReader(int fd, std::size_t capacity = 4096) : fd_(fd), capacity_(capacity) {}

  int fd() const { return fd_; }
  // The next byte; nullopt at the end of input. Waits within ctx.
  base::Result<std::optional<uint8_t>> readByte(const base::Context& ctx);
  // How many bytes are already read ahead.
  std::size_t buffered() const { return buf_.size() - pos_; }
  // Waits up to waitMs for input when none is buffered; whether some is
  // (or the input ended) afterwards.
  bool waitBuffered(const base::Context& ctx, int waitMs);

 private:
  base::Status fill(const base::Context& ctx);

  int fd_;
  std::size_t capacity_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

struct promptOption {
  std::string value;
  std::string label;
};

// Called with the selected index on Enter or Space; true when it handled
// the key (the menu redraws, with the options as the callback left them,
// and goes on).
using promptActivate = std::function<bool(std::size_t selected, std::vector<promptOption>& options)>;

// The menu on the terminal of in's descriptor, drawn on out. The chosen
// option's value, or ErrSetupCanceled.
base::Result<std::string> choose(const base::Context& ctx, promptReader& in, int out, std::string_view title,
                                 std::vector<promptOption> options, std::size_t initial,
                                 const promptActivate& activate = {});

// The agent multi-select: "codex" and "claude" ticked from preselected,
// confirmed on "Continue". The selection in toggle order, possibly empty.
base::Result<std::vector<std::string>> pickNPMSetupAgents(const base::Context& ctx,
                                                          const std::vector<std::string>& preselected,
                                                          promptReader& in, int out);

// "allow", "decline", or empty for "Not now" and a cancelled menu;
// "View exact changes" writes details and asks again.
base::Result<std::string> npmAskPermission(const base::Context& ctx, promptReader& in, int out,
                                           std::string_view question, std::string_view allowLabel,
                                           std::string_view details);

}  // namespace velmor::installer
