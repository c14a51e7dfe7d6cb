// Feeds files to a fuzz target without libFuzzer: every regular file named
// on the command line, or found directly in a directory named there, is
// one input. A fault aborts under the sanitizers like a fuzzing run would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (::stat(argv[i], &st) != 0) continue;  // a target may have no regressions yet
    if (!S_ISDIR(st.st_mode)) {
      inputs.emplace_back(argv[i]);
      continue;
    }
    DIR* d = ::opendir(argv[i]);
    if (d == nullptr) {
      std::fprintf(stderr, "open %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = std::string(argv[i]) + "/" + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(path);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    inputs.insert(inputs.end(), names.begin(), names.end());
  }
  std::string data;
  for (const auto& path : inputs) {
    if (!readWhole(path, data)) {
      std::fprintf(stderr, "read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    // Named first, so that a crash shows which input it was.
    std::fprintf(stderr, "%s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
