// The agent's commands against its turn's watcher (`watch findings`,
// `watch results`, `watch notice-ack`, and `watch hypotheses --control`),
// with the strict reading of the JSON they take on standard input.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/command.h"

namespace velmor::cmd {

// The most standard input an agent's command reads.
inline constexpr std::size_t kMaxAgentInput = 256 * 1024;

std::unique_ptr<cli::Command> newWatchFindingsCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newWatchResultsCommand(const base::Environment& env);
std::unique_ptr<cli::Command> newWatchNoticeAckCommand();

// Sends the assessment on standard input to the turn's watcher of key and
// prints {"accepted":true}.
base::Status submitLiveHypotheses(cli::Command& cmd, const std::string& key);

// Something other than white space follows the one value read.
const base::Error& ErrTrailingData();

// At most limit bytes of in.
base::Result<std::string> readBoundedInput(std::istream& in, std::size_t limit = kMaxAgentInput);

// The first JSON value of data, and whether anything but white space
// follows it.
struct firstValue {
  base::JSON value;
  bool trailing = false;
};
base::Result<firstValue> firstJSONValue(std::string_view data);

// One JSON value of type T from in, within kMaxAgentInput bytes, keys
// matched exactly and every key T does not define refused; anything but
// white space after it fails with trailing as its text (and
// ErrTrailingData as its identity).
template <class T>
base::Result<T> readOneJSONValue(std::istream& in, std::string_view trailing) {
  VELMOR_ASSIGN(std::string data, readBoundedInput(in));
  VELMOR_ASSIGN(firstValue first, firstJSONValue(data));
  T out{};
  VELMOR_TRY(base::Decode(first.value, out, base::DecodeOptions{.fold_case = false, .strict = true}));
  if (first.trailing) return base::Fail(base::Error::Wrapf(ErrTrailingData(), std::string(trailing)));
  return out;
}

}  // namespace velmor::cmd
