// The wire forms of the installation reports.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "ferrowick/client.h"
#include "ferrowick/installations.h"

namespace velmor::ferrowick {

JSONValue EncodeManagedStatus(const ManagedStatus& s);
JSONValue EncodeActivationEvent(const ActivationEvent& e);

}  // namespace velmor::ferrowick
