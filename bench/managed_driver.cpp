// bench/managed.sh: the pending-setup look-up an unbound session's hook
// runs on every event. `make STORE` fills a store with 1,000 task records
// of one scope: 990 coding tasks journaling a 1 MiB diff each and 10 setup
// tasks, of which exactly one is pending. `scan STORE` runs the look-up
// once and prints the handle it found.
#include <cstdio>
#include <string>

#include "managed/session.h"
#include "managed/store.h"

namespace {

using velmor::managed::SetupScope;
using velmor::managed::Store;
using velmor::managed::Task;

const SetupScope kScope{.api = "https://api.example.test/api", .profile = "default", .agent = "codex", .root = "/w/repo"};

int make(const std::string& root) {
  Store store{.root = root, .now = [] { return velmor::base::Time::Unix(1'800'000'000); }};
  if (!store.Init()) return 1;
  const std::string diff = [] {
    std::string d;
    while (d.size() < (1u << 20)) d += "+    return compute(left, right) * factor; // changed line\n";
    return d;
  }();
  for (int i = 0; i < 1000; ++i) {
    Task t = velmor::managed::NewTask();
    auto handle = velmor::managed::NewHandle();
    if (!handle) return 1;
    t.handle = *handle;
    t.api = kScope.api;
    t.profile = kScope.profile;
    t.agent = kScope.agent;
    t.repo = kScope.root;
    t.created = store.now();
    if (i < 990) {
      t.purpose = "coding";
      t.prompt = "fix the failing parser test and keep the public interface";
      t.stage = "reviewing";
      t.submission.emplace();
      t.submission->AgentDiff = diff;
    } else {
      t.purpose = "setup";
      // Nine setup tasks a session already owns, one pending.
      if (i < 999) t.capabilities.session_id = "session-" + std::to_string(i);
    }
    if (!store.Save(t)) return 1;
  }
  return 0;
}

int scan(const std::string& root) {
  auto found = velmor::managed::PendingSetup(root, kScope);
  if (!found || found->empty()) return 1;
  std::printf("%s\n", found->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "make") return make(argv[2]);
  if (mode == "scan") return scan(argv[2]);
  return 2;
}
