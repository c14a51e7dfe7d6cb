#include "managed/access_wrap.h"

namespace velmor::managed {

void WrapStateRecovery(cli::Command&, SettingsFor) {}

RetryCommand ManagedRetryCommand(cli::Command&, const CommandSettings&, const cli::Args&) { return {}; }

}  // namespace velmor::managed
