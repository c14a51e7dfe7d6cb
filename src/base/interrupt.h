// Interrupts (SIGINT) cancel a context instead of ending the process, so
// that a command ends through its own error path: temporary files go,
// terminals are restored, children are stopped.
#pragma once

#include <signal.h>

#include <memory>

#include "base/context.h"

namespace velmor::base {

// Installs the SIGINT handler for its lifetime (one scope at a time). The
// handler only sets a flag and, once someone waits, wakes a watcher
// thread through an eventfd; that thread is started the first time
// anything waits on the context or on one derived from it, so a command
// that never waits starts no thread. A second interrupt does not end the
// process either: commands end by observing the context.
class InterruptScope {
 public:
  explicit InterruptScope(const Context& parent);
  // Stops the watcher, restores the previous handler and cancels the context.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  const Context& context() const { return ctx_; }

  struct Watcher;

 private:
  std::shared_ptr<Watcher> watcher_;
  Context ctx_;
  Context::CancelFunc cancel_;
};

// For a long-running command that must clean up when a service manager
// or `kill` ends it: SIGTERM counts as an interrupt of the enclosing
// InterruptScope for as long as this lives. Other commands keep the
// default, which ends the process at once.
class TerminationAsInterrupt {
 public:
  TerminationAsInterrupt();
  ~TerminationAsInterrupt();
  TerminationAsInterrupt(const TerminationAsInterrupt&) = delete;
  TerminationAsInterrupt& operator=(const TerminationAsInterrupt&) = delete;

 private:
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace velmor::base
