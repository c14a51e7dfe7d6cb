// The child of the repository's file tests (repository_test.cpp): one
// atomic write, traced for its flushes.
#include <cstdio>
#include <string>
#include <vector>

#include "repository/repository.h"
#include "support/child_body.h"

namespace velmor::repository {
namespace repository_test_child {

// args: root, "1" to write once (link) or "0" to replace (rename).
int FlushWriteBody(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  Repository repo{.Root = args[0]};
  auto st = repo.writeAtomic("refs/r.json", args[1] == "1", "data");
  if (!st) std::fprintf(stderr, "write: %s\n", st.error().message().c_str());
  return st ? 0 : 1;
}
const bool kFlushWriteBody = velmor::testing::RegisterChildBody("repository-flush-write", &FlushWriteBody);

}  // namespace repository_test_child
}  // namespace velmor::repository
