// The installer state file, state.json in the manager home, as the
// installer itself holds it: every key with its raw JSON value exactly as
// read, so that keys the launcher owns, and the spelling of values this
// program never sets, survive a rewrite byte for byte. The typed view the
// hooks and commands read is watch's agentHookState, decoded by the one
// parser in watch/agent_hook_state.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "watch/agent_hook_state.h"

namespace velmor::installer {

// "unsupported personal installer state".
const base::Error& ErrUnsupportedState();

class npmSetupState {
 public:
  // Key to raw JSON text. std::map orders std::string keys by unsigned
  // byte, the order the file is written in.
  using Values = std::map<std::string, std::string>;

  npmSetupState() = default;
  explicit npmSetupState(Values values) : values_(std::move(values)) {}

  const Values& values() const { return values_; }
  bool has(std::string_view key) const { return values_.find(std::string(key)) != values_.end(); }
  // The raw text of key, or empty when absent.
  std::string raw(std::string_view key) const;
  void erase(std::string_view key) { values_.erase(std::string(key)); }
  // Stores raw JSON text as it is; the caller vouches that it is one value.
  void setRaw(std::string_view key, std::string raw) { values_[std::string(key)] = std::move(raw); }

  // Decodes the value of key into target; an absent key leaves target as
  // it is and is no error.
  template <class T>
  base::Status get(std::string_view key, T& target) const {
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return {};
    return base::Unmarshal(it->second, target);
  }

  // Stores the compact JSON encoding of value under key.
  template <class T>
  void set(std::string_view key, const T& value) {
    values_[std::string(key)] = base::Write(base::EncodeValue(value));
  }

  // The typed view: the map as one object through watch's decoder; a key of
  // the view holding the wrong JSON type is the decoder's error.
  base::Result<watch::agentHookState> consent() const;

  // The file's text: keys in byte order, one per line, values as held.
  std::string text() const;

  // Same keys with byte-identical raw values.
  friend bool operator==(const npmSetupState&, const npmSetupState&) = default;

 private:
  Values values_;
};

// <home>/state.json over the defaults version 1, agents [] and grants []; a
// missing file leaves the defaults. Read and decode errors are "read
// installer state: ..."; a version other than the integer 1, or a managed
// key, is ErrUnsupportedState.
base::Result<npmSetupState> readNPMSetupState(const std::string& home);

// Replaces <home>/state.json with the state's text, mode 0600.
base::Status writeNPMSetupState(const std::string& home, const npmSetupState& state);

}  // namespace velmor::installer
