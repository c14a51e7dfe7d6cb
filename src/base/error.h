// Error values. An Error is an immutable chain of nodes: each node carries
// the full text of the error at that level ("read settings: open /x: no
// such file or directory"), its causes (usually one), an optional sentinel
// identity and an optional typed payload. Callers wrap with context in
// front and test the chain with Is (identity) and As<T> (payload type).
// A node may wrap several errors ("%w: %w" counts as both): Is and As then
// search every cause, depth first, the first cause first.
#pragma once

#include <cassert>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmor::base {

class Error {
 public:
  // An empty Error is "no error"; only Result's error side ever holds one
  // that is not empty.
  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);

  // A sentinel: compared by identity through Is. Define sentinels once, as
  // function-local statics or namespace-scope constants, and share them.
  static Error Sentinel(std::string text);

  // An error from the operating system: "<op> <path>: <text>" (or
  // "<op>: <text>" without a path), with the errno kept as payload so that
  // IsNotExist and friends can test it through any wrapping.
  static Error Errno(std::string_view op, std::string_view path, int err);
  static Error Errno(std::string_view op, int err);

  // An error carrying a typed payload that As<T> finds through the chain.
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause = {}) {
    Error e = cause.empty() ? New(std::move(text)) : Wrapf(std::move(cause), std::move(text));
    e.set_payload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return e;
  }

  // "<context>: <cause text>", cause kept.
  static Error Wrap(Error cause, std::string_view context);
  // An error whose full text is given (formatted by the caller with the
  // cause's text where a %w stands); cause kept for Is/As.
  static Error Wrapf(Error cause, std::string text);
  // As Wrapf with several causes, each of which the result still counts
  // as; empty errors among them are left out.
  static Error Wrapf(std::initializer_list<Error> causes, std::string text);

  bool empty() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  const std::string& message() const;
  // The first cause (empty when there is none).
  Error cause() const;
  // Every cause, in the order given.
  std::vector<Error> causes() const;

  // Identity: true when this error or any error it wraps, through any of
  // its causes, is the given sentinel.
  bool Is(const Error& sentinel) const;

  // Typed payload anywhere in the chain: this node, then its causes in
  // order, each searched whole before the next.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(find_payload(typeid(T)));
  }

  // The errno of the nearest operating-system error in the chain, 0 if none.
  int Errno() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  void set_payload(std::shared_ptr<const void> p, std::type_index t);
  const void* find_payload(std::type_index t) const;

  std::shared_ptr<const Node> node_;
};

// Payload of Error::Errno.
struct SysError {
  std::string op;
  std::string path;
  int err = 0;
};

// Lower-case text of an errno as the rest of the system prints it
// ("no such file or directory").
std::string ErrnoText(int err);

bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
bool IsPermission(const Error& e);

// A value or an error. Derived from std::expected only so that the class
// can carry [[nodiscard]] (an alias cannot): every call that returns one
// must look at it, and a build with -Werror=unused-result refuses code that
// drops one. A deliberate discard is written (void)Call(); with a comment.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From a plain std::expected of the same kind (what the monadic
  // operations and other generic code hand back).
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// A failure carries an error: an empty one would read as success wherever
// the error side is tested, so debug builds stop at the call that made it.
inline std::unexpected<Error> Fail(Error e) {
  assert(!e.empty() && "Fail needs an error; an empty Error means success");
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}

// Wrap an error with context in front: Wrapped(err, "read settings").
inline std::unexpected<Error> Wrapped(Error cause, std::string_view context) {
  return std::unexpected<Error>(Error::Wrap(std::move(cause), context));
}

inline Status Ok() { return {}; }

// The error of a status, empty on success: for joining the errors of
// several steps that all run whatever the others gave.
inline Error ErrorOf(const Status& s) { return s ? Error() : s.error(); }

}  // namespace velmor::base

// Propagate the error of a Result-returning expression; the value of a
// non-void Result is left in a named variable by VELMOR_ASSIGN.
#define VELMOR_TRY(expr)                                              \
  do {                                                                \
    auto&& velmor_try_r_ = (expr);                                    \
    if (!velmor_try_r_) return std::unexpected(velmor_try_r_.error()); \
  } while (0)

#define VELMOR_CONCAT_INNER(a, b) a##b
#define VELMOR_CONCAT(a, b) VELMOR_CONCAT_INNER(a, b)
#define VELMOR_ASSIGN(lhs, expr) VELMOR_ASSIGN_IMPL(VELMOR_CONCAT(velmor_assign_r_, __LINE__), lhs, expr)
#define VELMOR_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
