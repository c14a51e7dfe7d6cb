// Compiled by the build's own checks, never linked: with one of the DROP_*
// macros defined it must fail to compile, because it drops a Result or a
// Status; without, it must compile, so that the failures are the drops.
#include "base/error.h"

namespace {

velmor::base::Result<int> Count() { return 1; }
velmor::base::Status Check() { return velmor::base::Ok(); }

struct Store {
  velmor::base::Status Save() const { return velmor::base::Ok(); }
};

}  // namespace

int main() {
#if defined(DROP_RESULT)
  Count();
#elif defined(DROP_STATUS)
  Check();
#elif defined(DROP_METHOD)
  Store{}.Save();
#elif defined(DROP_LAMBDA)
  [] { return Check(); }();
#else
  // The explicit discard, and the uses that keep a result, compile.
  (void)Check();
  velmor::base::Result<long> widened = Count();
  auto saved = Store{}.Save();
  return widened && saved ? 0 : 1;
#endif
  return 0;
}
