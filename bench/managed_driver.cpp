// bench/managed.sh: the pending-setup look-up an unbound session's hook
// runs on every event. `make STORE` fills a store with 1,000 task records
// of one scope: 990 coding tasks journaling a 1 MiB diff each and 10 setup
// tasks, of which exactly one is pending. `scan STORE RUNS` runs the
// look-up RUNS times in this process and prints the median in
// microseconds: the program that runs it on every hook event has started
// already, and this driver's own start would hide what is measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  // The coding tasks differ only in their handles: the first is saved,
  // the others are its bytes under their own handles, written without the
  // store's flushes, which made building the store take minutes.
  std::string coding;
  std::string codingHandle;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0 && i < 990) {
      auto handle = velmor::managed::NewHandle();
      if (!handle) return 1;
      std::string bytes = coding;
      for (auto at = bytes.find(codingHandle); at != std::string::npos; at = bytes.find(codingHandle, at))
        bytes.replace(at, codingHandle.size(), *handle);
      std::ofstream out(root + "/tasks/" + *handle + ".json", std::ios::binary);
      if (!(out << bytes)) return 1;
      continue;
    }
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
    if (i == 0) {
      codingHandle = t.handle;
      std::ifstream in(root + "/tasks/" + t.handle + ".json", std::ios::binary);
      coding.assign(std::istreambuf_iterator<char>(in), {});
      if (coding.empty()) return 1;
    }
  }
  return 0;
}

int scan(const std::string& root, int runs) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto found = velmor::managed::PendingSetup(root, kScope);
    auto end = std::chrono::steady_clock::now();
    if (!found || found->empty()) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f\n", us[us.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "make") return make(argv[2]);
  if (mode == "scan") return scan(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
  return 2;
}
