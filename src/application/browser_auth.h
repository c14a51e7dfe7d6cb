// Browser login through a one-time loopback callback (callback_server),
// with PKCE.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/application.h"
#include "application/callback_server.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::application::dependencies {

// Exactly n random bytes, or the reader's error.
using EntropyFunc = std::function<base::Result<std::string>(size_t n)>;

// n bytes of entropy as unpadded URL-safe base64.
base::Result<std::string> randomURLToken(const EntropyFunc& entropy, size_t n);

// Errors joined one per line; the first stays the cause. No errors: none.
base::Error joinErrors(const std::vector<base::Error>& errs);

class BrowserAuth : public application::BrowserAuth {
 public:
  EntropyFunc Entropy;
  std::function<base::Result<std::shared_ptr<Listener>>(std::string_view network, std::string_view address)> ListenFunc;
  std::function<std::shared_ptr<CallbackServer>(CallbackHandler)> NewServerFunc;
  std::function<base::Status(const base::Context&, std::string_view url)> OpenFunc;

  // "browser auth entropy, listener, server, and browser functions
  // required" unless all four are set.
  base::Status Validate() const;
  base::Result<ferrowick::TokenResponse> Login(const base::Context& ctx, const BrowserAuthRequest& req) override;
};

// The system's random source.
base::Result<std::string> SystemEntropy(size_t n);

// The browser login the pre-run wires: system entropy, ListenTCP, the HTTP
// callback server and the given browser opener.
std::shared_ptr<BrowserAuth> SystemBrowserAuth(
    std::function<base::Status(const base::Context&, std::string_view url)> open);

}  // namespace velmor::application::dependencies
