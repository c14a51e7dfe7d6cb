// The program's release origin for the end-to-end road of managed
// releases: the catalog signed with the test key, the downloads endpoint
// on loopback, named by the test in VELMOR_TEST_DOWNLOADS_URL since the
// stand-in's port is known only once it runs. Linked in place of
// src/selfupdate/release_origin.cpp into velmor-loopback-releases, never
// into the program.
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/installation.h"
#include "support/release_test_key.h"

namespace velmor::selfupdate {
namespace {

// Anything but a plain loopback http URL: a port nothing listens on, so a
// stray address never sends a request off the machine.
std::string loopbackDownloads() {
  constexpr std::string_view kClosed = "http://127.0.0.1:9/cli";
  const char* set = std::getenv("VELMOR_TEST_DOWNLOADS_URL");
  std::string_view url = set == nullptr ? kClosed : std::string_view(set);
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!url.starts_with(kLoopback) || !url.ends_with("/cli")) return std::string(kClosed);
  for (char c : url.substr(kLoopback.size(), url.size() - kLoopback.size() - 4))
    if (c < '0' || c > '9') return std::string(kClosed);
  return std::string(url);
}

}  // namespace

std::string_view DefaultDownloadsURL() {
  static const std::string url = loopbackDownloads();
  return url;
}

std::string_view ReleaseCatalogKey() { return testing::kTestReleaseKey; }

}  // namespace velmor::selfupdate
