/*
 * Edits KEY=value environment lists for child processes. Both public functions take the list by
 * value and return the changed copy, so the caller's list stays as it was.
 */
#include "projectbuild/environment.h"

#include <algorithm>
#include <array>

namespace velmor::projectbuild {

namespace environment {

// The service token and the account password the login examples read.
constexpr std::array<std::string_view, 2> kCredentialVariables = {"VELMOR_TOKEN", "VELMOR_PASSWORD"};

bool IsCredential(std::string_view entry) {
  // Only the whole name matches: VELMOR_TOKEN=abc is a credential, VELMOR_TOKEN_FILE=abc is not.
  // An entry without '=' is compared in full.
  const std::string_view key = entry.substr(0, entry.find('='));
  return std::find(kCredentialVariables.begin(), kCredentialVariables.end(), key) != kCredentialVariables.end();
}

}  // namespace environment

std::vector<std::string> WithPathPrefix(std::vector<std::string> env, std::string_view dir) {
  for (std::string& entry : env) {
    if (entry.starts_with("PATH=")) {
      // With dir /opt/bin, PATH=/usr/bin becomes PATH=/opt/bin:/usr/bin; substr(5) drops the old
      // "PATH=".
      entry = "PATH=" + std::string(dir) + ":" + entry.substr(5);
      return env;
    }
  }
  env.push_back("PATH=" + std::string(dir));
  return env;
}

std::vector<std::string> WithoutCredentials(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return environment::IsCredential(e); });
  return env;
}

}  // namespace velmor::projectbuild
