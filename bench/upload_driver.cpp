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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

void walk(const std::string& root, const std::string& rel, std::vector<std::string>& files) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (e->d_type == DT_DIR) {
      walk(root, r, files);
    } else if (e->d_type == DT_REG) {
      files.push_back(std::move(r));
    }
  }
  ::closedir(d);
}

// The files listed, then their digests on four threads, as a capture
// reads them.
void capture(const std::string& root, std::vector<Entry>& entries, FileWorkspaceBlobs& blobs, int64_t& content) {
  std::vector<std::string> files;
  walk(root, "", files);
  std::vector<std::string> hashes(files.size());
  std::vector<int64_t> sizes(files.size(), -1);
  std::atomic<size_t> next{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<char> buf(size_t(256) << 10);
      for (size_t i = next++; i < files.size(); i = next++) {
        if (!digestFile(root + "/" + files[i], buf, hashes[i], sizes[i])) sizes[i] = -1;
      }
    });
  }
  for (auto& r : readers) r.join();
  for (size_t i = 0; i < files.size(); ++i) {
    if (sizes[i] < 0) continue;
    entries.push_back(Entry{files[i], hashes[i], "100644"});
    blobs.Add(hashes[i], files[i], sizes[i]);
    content += sizes[i];
  }
}

int upload(const std::string& dir, const std::string& api) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Entry> entries;
  auto blobs = FileWorkspaceBlobs::Open(dir);
  if (!blobs) {
    fmt::print(stderr, "open {}: {}\n", dir, blobs.error().message());
    return 1;
  }
  int64_t content = 0;
  capture(dir, entries, *blobs, content);
  double captured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto client = velmor::ferrowick::NewClientWithBaseURL(api);
  int64_t sent = 0, packs = 0;
  // Where the upload's time goes: the description, the PUTs of the packs,
  // the finalize; the rest is filling packs and their create and confirm.
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds describe{}, puts{}, finalize{};
  Clock::duration fill{}, confirm{};
  Clock::time_point mark = Clock::now();
  auto progress = [&](std::string_view stage, int64_t, int64_t bytes, std::chrono::milliseconds elapsed) {
    auto now = Clock::now();
    if (stage == "complete") sent = bytes;
    if (stage == "manifest") describe += elapsed;
    if (stage == "finalize") finalize += elapsed;
    // From an answer listing blobs, or a confirmed pack, to the next pack's
    // transfer: filling it and registering it.
    if (stage == "transfer_total") fill += now - mark;
    if (stage == "pack_verify" || stage == "manifest" || stage == "finalize") mark = now;
    if (stage == "finalize_start") confirm += now - mark;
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
      "upload   files={} content={:.1f}MiB time={:.2f}s capture={:.2f}s describe={:.2f}s fill={:.2f}s put={:.2f}s "
      "confirm={:.2f}s finalize={:.2f}s cpu={:.2f}s sent={} packs={} peak_rss={:.1f}MiB\n",
      entries.size(), content / 1048576.0, secs, captured, describe.count() / 1e3,
      std::chrono::duration<double>(fill).count(), puts.count() / 1e3, std::chrono::duration<double>(confirm).count(),
      finalize.count() / 1e3,
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6, sent, packs,
      ru.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") return makeTree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "upload") return upload(argv[2], argv[3]);
  fmt::print(stderr, "usage: velmor-upload-bench make DIR FILES BYTES | upload DIR API_URL\n");
  return 2;
}
