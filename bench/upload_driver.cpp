// Driver of bench/upload.sh: makes a tree of files, or reads one and
// uploads it to a running stand-in, printing time, bytes sent and peak
// memory.
//
//   velmor-upload-bench make DIR FILES BYTES_PER_FILE
//   velmor-upload-bench upload DIR API_URL
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "ferrowick/workspace_upload.h"
#include "sourcesnapshot/manifest.h"

namespace {

using velmor::ferrowick::WorkspaceContents;
using velmor::sourcesnapshot::Entry;

int makeTree(const std::string& dir, int files, int bytes) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  ::mkdir(dir.c_str(), 0755);
  const char* words[] = {"int ", "return ", "value", " = ", "(x)", ";\n", "if ", "{\n", "}\n", "count", "+ 1", "//"};
  for (int i = 0; i < files; ++i) {
    std::string sub = fmt::format("{}/d{:03}", dir, i / 100);
    ::mkdir(sub.c_str(), 0755);
    std::string data;
    while (static_cast<int>(data.size()) < bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      data += words[x % 12];
      if (x % 5 == 0) data += std::to_string(x % 100000);
    }
    data.resize(bytes);
    std::string path = fmt::format("{}/f{:05}.c", sub, i);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) return 1;
  }
  return 0;
}

bool readAll(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  ::fstat(fd, &st);
  out.resize(st.st_size);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  return got == out.size();
}

void walk(const std::string& root, const std::string& rel, std::vector<Entry>& entries, WorkspaceContents& blobs) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) {
      walk(root, r, entries, blobs);
    } else if (e->d_type == DT_REG) {
      std::string data;
      if (!readAll(root + "/" + r, data)) continue;
      std::string h = velmor::sourcesnapshot::Digest(data);
      entries.push_back(Entry{r, h, "100644"});
      blobs.emplace(h, std::move(data));
    }
  }
  ::closedir(d);
}

int upload(const std::string& dir, const std::string& api) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  WorkspaceContents blobs;
  walk(dir, "", entries, blobs);
  auto client = velmor::ferrowick::NewClientWithBaseURL(api);
  int64_t sent = 0, packs = 0;
  auto progress = [&](std::string_view stage, int64_t, int64_t bytes, std::chrono::milliseconds) {
    if (stage == "complete") sent = bytes;
    if (stage == "transfer_done") ++packs;
  };
  auto tree = velmor::ferrowick::UploadWorkspaceIncremental(client, velmor::base::Context::Background(),
                                                            "bench-token", "github.com/bench/tree", entries, blobs,
                                                            nullptr, progress);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!tree) {
    fmt::print(stderr, "upload failed: {}\n", tree.error().message());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  int64_t content = 0;
  for (const auto& [h, b] : blobs) content += static_cast<int64_t>(b.size());
  fmt::print("upload   files={} content={:.1f}MiB time={:.2f}s sent={:.1f}MiB packs={} peak_rss={:.1f}MiB\n",
             entries.size(), content / 1048576.0, secs, sent / 1048576.0, packs, ru.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") return makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "upload") return upload(argv[2], argv[3]);
  fmt::print(stderr, "usage: velmor-upload-bench make DIR FILES BYTES | upload DIR API_URL\n");
  return 2;
}
