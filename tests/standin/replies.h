// Small pieces shared by the endpoint families: service error answers and
// checked JSON request bodies.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "standin/server.h"

namespace velmor::standin {

// {"error": code, "message": message} with the given status.
inline Reply ErrorReply(int status, std::string_view code, std::string_view message = {}) {
  base::JSON j = base::JSON::object();
  j["error"] = std::string(code);
  if (!message.empty()) j["message"] = std::string(message);
  return Reply::JSON(status, base::Write(j));
}

inline Reply JSONReply(int status, const base::JSON& body) { return Reply::JSON(status, base::Write(body)); }

// What a member of a request body must be.
enum class Kind { kText, kBool, kInt, kList, kObject };

struct Member {
  std::string_view name;
  Kind kind;
  bool required = false;
};

// The request body as a JSON object whose members are all known and of the
// expected kind; otherwise an invalid_request answer in *fail.
inline std::optional<base::JSON> CheckedBody(const RecordedRequest& req, std::initializer_list<Member> members,
                                             Reply* fail) {
  auto bad = [&](std::string msg) -> std::optional<base::JSON> {
    *fail = ErrorReply(400, "invalid_request", msg);
    return std::nullopt;
  };
  auto parsed = base::Parse(req.Body, {.reject_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return bad("body must be a JSON object");
  for (const auto& [key, value] : parsed->items()) {
    const Member* m = nullptr;
    for (const auto& cand : members) {
      if (cand.name == key) m = &cand;
    }
    if (m == nullptr) return bad("unknown member " + key);
    bool ok = false;
    switch (m->kind) {
      case Kind::kText: ok = value.is_string(); break;
      case Kind::kBool: ok = value.is_boolean(); break;
      case Kind::kInt: ok = value.is_number_integer(); break;
      case Kind::kList: ok = value.is_array(); break;
      case Kind::kObject: ok = value.is_object(); break;
    }
    if (!ok) return bad("member " + key + " has the wrong type");
  }
  for (const auto& m : members) {
    if (m.required && !parsed->contains(m.name)) return bad("member " + std::string(m.name) + " is required");
  }
  return std::move(*parsed);
}

inline std::string TextMember(const base::JSON& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool BoolMember(const base::JSON& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace velmor::standin
