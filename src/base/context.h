// Context: cancellation, deadline and request-scoped values, passed by value
// to every call that may block. Copies share their cancellation state.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace velmor::base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

using Clock = std::chrono::steady_clock;

// A typed key for Context values; compare by address, so define each key
// once (a namespace-scope constant) and share it.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // Never cancelled, no deadline, no values.
  static Context Background();

  // A child cancelled by the returned function or when the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // As WithCancel, also ending at the deadline (the earlier of its own and
  // the parent's).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  // As WithCancel, also counting as cancelled once `tripped` is true: a
  // flag a signal handler may set where cancelling itself is not safe. Err
  // sees the flag at once. Waiters need the cancel function called, so the
  // first time anything waits on this context or on one derived from it
  // (Sleep, CancelFd, OnCancel), `watch` runs once, on the waiting thread,
  // given that function, to arrange for it to run once the flag is set.
  // Nothing watches before that: a command that never waits pays nothing.
  // `tripped` must outlive the context.
  static std::pair<Context, CancelFunc> WithFlag(const Context& parent, const std::atomic<bool>& tripped,
                                                 std::function<void(const CancelFunc&)> watch);

  template <class T>
  Context WithValue(const ContextKey<T>& key, std::shared_ptr<T> value) const {
    Context c = *this;
    c.values_ = std::make_shared<ValueNode>(ValueNode{&key, std::move(value), values_});
    return c;
  }
  template <class T>
  std::shared_ptr<T> Value(const ContextKey<T>& key) const {
    for (auto n = values_.get(); n; n = n->next.get()) {
      if (n->key == &key) return std::static_pointer_cast<T>(n->value);
    }
    return nullptr;
  }

  bool Done() const { return !Err().empty(); }
  // Empty while the context is live, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed), nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Waits for d, failing early with Err() when the context ends.
  Status Sleep(Clock::duration d) const;

  // A descriptor that becomes readable when the context is cancelled (not
  // at its deadline: combine with Remaining for poll timeouts). Valid for
  // the life of the context's cancellation state. -1 for Background.
  int CancelFd() const;

  // Runs fn once when the context is cancelled (at once if it already is).
  // The returned handle unregisters on destruction or when assigned over;
  // if fn is running on another thread just then, that waits for it to
  // return. fn runs on the thread that cancels, so it must be quick and
  // must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  Registration OnCancel(std::function<void()> fn) const;

  struct CancelState;

 private:
  static Registration Register(const std::shared_ptr<CancelState>& state, std::function<void()> fn);

  struct ValueNode {
    const void* key;
    std::shared_ptr<void> value;
    std::shared_ptr<const ValueNode> next;
  };

  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace velmor::base
