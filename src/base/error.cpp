#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace velmor::base {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  // Causes after the first, for errors that wrap several.
  std::vector<std::shared_ptr<const Node>> more;
  // Identity of a sentinel: the node itself. Wrapping keeps the sentinel
  // node as a cause, so Is walks the chain comparing node pointers.
  std::shared_ptr<const void> payload;
  std::type_index payload_type = typeid(void);
};

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string text) { return New(std::move(text)); }

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::Errno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return WithPayload<SysError>(std::move(text), SysError{std::string(op), std::string(path), err});
}

Error Error::Errno(std::string_view op, int err) { return Errno(op, {}, err); }

Error Error::Wrap(Error cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Wrapf(std::move(cause), std::move(text));
}

Error Error::Wrapf(Error cause, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::Wrapf(std::initializer_list<Error> causes, std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  for (const Error& c : causes) {
    if (!c.node_) continue;
    if (!n->cause) {
      n->cause = c.node_;
    } else {
      n->more.push_back(c.node_);
    }
  }
  return Error(std::move(n));
}

const std::string& Error::message() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

std::vector<Error> Error::causes() const {
  std::vector<Error> out;
  if (!node_) return out;
  if (node_->cause) out.push_back(Error(node_->cause));
  for (const auto& m : node_->more) out.push_back(Error(m));
  return out;
}

namespace {

// Depth-first walk over a node and everything it wraps, the first cause
// first; stops when visit returns true. Chains of one cause (nearly all)
// are walked without a stack.
template <class Node, class Visit>
bool walkErrorTree(const std::shared_ptr<const Node>& root, Visit&& visit) {
  std::vector<const Node*> stack;
  const Node* n = root.get();
  while (n != nullptr || !stack.empty()) {
    if (n == nullptr) {
      n = stack.back();
      stack.pop_back();
    }
    if (visit(n)) return true;
    for (auto it = n->more.rbegin(); it != n->more.rend(); ++it) stack.push_back(it->get());
    n = n->cause.get();
  }
  return false;
}

}  // namespace

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return !node_;
  const Node* want = sentinel.node_.get();
  return walkErrorTree(node_, [&](const Node* n) { return n == want; });
}

void Error::set_payload(std::shared_ptr<const void> p, std::type_index t) {
  // Only called on a freshly made node that nobody else holds yet.
  auto* n = const_cast<Node*>(node_.get());
  n->payload = std::move(p);
  n->payload_type = t;
}

const void* Error::find_payload(std::type_index t) const {
  const void* found = nullptr;
  walkErrorTree(node_, [&](const Node* n) {
    if (n->payload && n->payload_type == t) found = n->payload.get();
    return found != nullptr;
  });
  return found;
}

int Error::Errno() const {
  const SysError* s = As<SysError>();
  return s ? s->err : 0;
}

bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }
bool IsExist(const Error& e) { return e.Errno() == EEXIST || e.Errno() == ENOTEMPTY; }
bool IsPermission(const Error& e) { return e.Errno() == EACCES || e.Errno() == EPERM; }

}  // namespace velmor::base
