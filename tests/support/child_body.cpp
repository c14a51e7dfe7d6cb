#include "support/child_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "support/child_server.h"

namespace velmor::testing {
namespace {

constexpr const char* kChildVar = "VELMOR_TEST_CHILD";

std::map<std::string, ChildBody, std::less<>>& Bodies() {
  static std::map<std::string, ChildBody, std::less<>> bodies;
  return bodies;
}

std::string& ChildExecutable() {
  static std::string path;
  return path;
}

// name_and_args: the body's name, then its arguments.
int RunNamedBody(const std::vector<std::string>& name_and_args) {
  auto body = name_and_args.empty() ? Bodies().end() : Bodies().find(name_and_args[0]);
  if (body == Bodies().end()) {
    std::fprintf(stderr, "no child body named %s\n", name_and_args.empty() ? "(none)" : name_and_args[0].c_str());
    std::fflush(stderr);
    return 125;
  }
  return body->second(std::vector<std::string>(name_and_args.begin() + 1, name_and_args.end()));
}

// Our own arguments after the program name, read where the kernel keeps
// them: the test framework's main does not hand them on.
std::vector<std::string> OwnArguments() {
  std::vector<std::string> args = ProcList("/proc/self/cmdline");
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string OwnExecutable() {
  std::string exe = TestExecutable();
  if (exe.empty()) std::abort();
  return exe;
}

// Runs the body when the test framework sets up, then ends the process.
class BodyRunner : public ::testing::Environment {
 public:
  BodyRunner(ChildBody body, int stdout_fd) : body_(body), stdout_fd_(stdout_fd) {}
  void SetUp() override {
    std::fflush(stdout);
    if (::dup2(stdout_fd_, STDOUT_FILENO) < 0) ::_exit(125);
    ::close(stdout_fd_);
    int status = body_(OwnArguments());
    std::fflush(nullptr);
    // Nothing of the test executable's own teardown may run in a child.
    ::_exit(status);
  }

 private:
  ChildBody body_;
  int stdout_fd_;
};

}  // namespace

std::vector<std::string> ProcList(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = all.find('\0', i);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string TestExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

bool RegisterChildBody(std::string_view name, ChildBody body) {
  Bodies().emplace(name, body);
  // A test child executable is started with the body's name as its first
  // argument and never with the variable.
  const char* wanted = std::getenv(kChildVar);
  if (wanted == nullptr || name != wanted) return true;
  // The framework announces itself on standard output before the body
  // runs; that goes to /dev/null, the body gets the real one back.
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) ::_exit(125);
  ::close(null_fd);
  ::testing::AddGlobalTestEnvironment(new BodyRunner(body, saved));
  return true;
}

bool UseChildExecutable(std::string path) {
  ChildExecutable() = std::move(path);
  return true;
}

const std::string& ChildExecutablePath() { return ChildExecutable(); }

void ChildMain(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") {
    ServeChildren(&RunNamedBody);
    ::_exit(0);
  }
  int status = RunNamedBody(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(nullptr);
  // As in a test executable: the body's status, and no teardown after it.
  ::_exit(status);
}

base::ChildOptions ChildBodyOptions(std::string_view name, std::vector<std::string> args) {
  std::vector<std::string> argv;
  std::vector<std::string> env = base::CurrentEnvironment();
  if (Bodies().contains(name)) {
    argv = {OwnExecutable()};
    env = base::EnvSet(std::move(env), kChildVar, name);
  } else {
    if (ChildExecutable().empty()) {
      std::fprintf(stderr, "no child body named %.*s here, nor a test child executable\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    argv = {ChildExecutable(), std::string(name)};
    env = base::EnvWithoutPrefix(std::move(env), std::string(kChildVar) + "=");
  }
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return base::ChildOptions{.argv = std::move(argv),
                         .env = std::move(env),
                         .stdin_mode = base::Stdio::kPipe,
                         .stdout_mode = base::Stdio::kPipe,
                         .stderr_mode = base::Stdio::kInherit};
}

}  // namespace velmor::testing
