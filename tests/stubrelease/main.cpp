// A stand-in release for tests: it hands its command line to the shell
// script stub.sh beside the path it was started as (argv[0]), with the
// standard streams and the environment as they are. Releases are started
// from their opened descriptors, which only a real executable survives (a
// script's interpreter would need the descriptor's path); what the release
// answers is the script's.
#include <unistd.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "";
  const auto slash = self.rfind('/');
  std::string script = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/stub.sh";
  std::string shell = "sh";
  std::vector<char*> args = {shell.data(), script.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  return 127;
}
