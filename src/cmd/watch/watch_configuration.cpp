/*
 * Turns a watch configuration into one line of JSON and reads it back from a bounded stream.
 * Encoding clears the API and token in a copy, so the output omits their values and the caller's
 * stay.
 */
#include "cmd/watch/watch_configuration.h"

#include "base/json.h"
#include "cmd/watch/feedback_commands.h"
#include "sessionwatch/config_json.h"

namespace velmor::cmd {

std::string encodeWatchConfiguration(const watchConfiguration& c) {
  watchConfiguration written = c;
  written.Watch.API.clear();
  written.Watch.Token.clear();
  return base::Write(sessionwatch::ToJSON(written), {.newline = true});
}

base::Result<watchConfiguration> readWatchConfiguration(std::istream& in) {
  VELMOR_ASSIGN(std::string data, readBoundedInput(in, kMaxWatchConfiguration));
  VELMOR_ASSIGN(firstValue first, firstJSONValue(data));
  watchConfiguration c;
  VELMOR_TRY(base::Decode(first.value, c));
  return c;
}

}  // namespace velmor::cmd
