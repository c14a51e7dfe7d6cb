// Driver of bench/upload.sh: makes a tree of files, or records one as a
// capture does (path, size, digest) and uploads it to a running stand-in,
// the content read again from the files when packed; prints time, bytes
// sent and peak memory.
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

#include "base/crypto.h"
#include "ferrowick/workspace_upload.h"
#include "sourcesnapshot/manifest.h"

namespace {

using velmor::ferrowick::FileWorkspaceBlobs;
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

// What a capture records of each file: its path, size and digest, read in
// pieces through one buffer, the content not kept.
bool digestFile(const std::string& path, std::vector<char>& buf, std::string& hash, int64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  velmor::base::Sha256Hasher h;
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += n;
  }
  ::close(fd);
  hash = velmor::base::HexEncode(h.Final());
  return true;
}

void walk(const std::string& root, const std::string& rel, std::vector<Entry>& entries, FileWorkspaceBlobs& blobs,
          std::vector<char>& buf, int64_t& content) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) {
      walk(root, r, entries, blobs, buf, content);
    } else if (e->d_type == DT_REG) {
      std::string h;
      int64_t size = 0;
      if (!digestFile(root + "/" + r, buf, h, size)) continue;
      entries.push_back(Entry{r, h, "100644"});
      blobs.Add(h, r, size);
      content += size;
    }
  }
  ::closedir(d);
}

int upload(const std::string& dir, const std::string& api) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  auto blobs = FileWorkspaceBlobs::Open(dir);
  if (!blobs) {
    fmt::print(stderr, "open {}: {}\n", dir, blobs.error().message());
    return 1;
  }
  std::vector<char> buf(size_t(256) << 10);
  int64_t content = 0;
  walk(dir, "", entries, *blobs, buf, content);
  double captured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto client = velmor::ferrowick::NewClientWithBaseURL(api);
  int64_t sent = 0, packs = 0;
  // Where the upload's time goes: the description, the PUTs of the packs,
  // the finalize; the rest is filling packs and their create and confirm.
  std::chrono::milliseconds describe{}, puts{}, finalize{};
  auto progress = [&](std::string_view stage, int64_t, int64_t bytes, std::chrono::milliseconds elapsed) {
    if (stage == "complete") sent = bytes;
    if (stage == "manifest") describe += elapsed;
    if (stage == "finalize") finalize += elapsed;
    if (stage == "transfer_done") {
      ++packs;
      puts += elapsed;
    }
  };
  auto tree = velmor::ferrowick::UploadWorkspaceIncremental(client, velmor::base::Context::Background(),
                                                            "bench-token", "github.com/bench/tree", entries, *blobs,
                                                            nullptr, progress);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!tree) {
    fmt::print(stderr, "upload failed: {}\n", tree.error().message());
    return 1;
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  fmt::print(
      "upload   files={} content={:.1f}MiB time={:.2f}s capture={:.2f}s describe={:.2f}s put={:.2f}s finalize={:.2f}s "
      "sent={} packs={} peak_rss={:.1f}MiB\n",
      entries.size(), content / 1048576.0, secs, captured, describe.count() / 1e3, puts.count() / 1e3,
      finalize.count() / 1e3, sent, packs, ru.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") return makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "upload") return upload(argv[2], argv[3]);
  fmt::print(stderr, "usage: velmor-upload-bench make DIR FILES BYTES | upload DIR API_URL\n");
  return 2;
}
