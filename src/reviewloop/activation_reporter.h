// The activation reporter of one review loop: it sends the queued
// activation events of the loop's own checkout, a few per pass, each at
// most three times and five minutes apart, and only while the consent
// that queued them still stands.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reviewloop/runner.h"

namespace velmor::reviewloop {

// Sending attempts of one pass; the rest wait for the next.
inline constexpr int kActivationSendsPerPass = 6;
inline constexpr std::chrono::seconds kActivationPassInterval{30};
inline constexpr std::chrono::minutes kActivationRetryDelay{5};
inline constexpr int kActivationMaxAttempts = 3;

// Waits for the next pass; an error (the context ended) ends the task.
// Tests step it instead of sleeping.
using activationTicker = std::function<base::Status(const base::Context&)>;

// One pass for the checkout; returns how many events it tried to send.
int reportActivations(const base::Context& ctx, const Runner& r, const std::string& checkout);

// A pass at once, then one per tick, until ctx ends.
void runActivationReporting(const base::Context& ctx, const Runner& r, const std::string& checkout,
                            const activationTicker& tick);

}  // namespace velmor::reviewloop
