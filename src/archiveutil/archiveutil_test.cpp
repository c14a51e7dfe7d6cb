#include "archiveutil/archiveutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "archiveutil/tar.h"
#include "base/files.h"
#include "blobsource/blobsource.h"
#include "support/tempdir.h"

namespace velmor::archiveutil {
namespace archiveutil_test {

namespace fs = std::filesystem;
using velmor::testing::TempDir;

// ---- a tar writer for crafted archives ----

struct Hdr {
  std::string name;
  char type = '0';
  std::string data;
  unsigned mode = 0644;
  int64_t size = -1;           // declared size; -1: data.size()
  std::string prefix;          // ustar prefix
  bool base256_size = false;
  bool bad_checksum = false;
  bool gnu_magic = false;
};

void Octal(char* f, std::size_t len, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, len - 1);
  std::memcpy(f, s.data(), len - 1);
  f[len - 1] = 0;
}

std::string Block(const Hdr& h) {
  char b[512] = {};
  std::memcpy(b, h.name.data(), std::min<std::size_t>(h.name.size(), 100));
  Octal(b + 100, 8, h.mode);
  Octal(b + 108, 8, 0);
  Octal(b + 116, 8, 0);
  int64_t size = h.size >= 0 ? h.size : static_cast<int64_t>(h.data.size());
  if (h.base256_size) {
    b[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; i++) b[135 - i] = static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xff);
  } else {
    Octal(b + 124, 12, static_cast<uint64_t>(size));
  }
  Octal(b + 136, 12, 0);
  b[156] = h.type;
  if (h.gnu_magic) {
    std::memcpy(b + 257, "ustar  ", 8);
  } else {
    std::memcpy(b + 257, "ustar", 6);
    std::memcpy(b + 263, "00", 2);
  }
  std::memcpy(b + 345, h.prefix.data(), std::min<std::size_t>(h.prefix.size(), 155));
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.bad_checksum) sum += 1;
  Octal(b + 148, 7, sum);
  b[155] = ' ';
  return std::string(b, 512);
}

std::string Entry(const Hdr& h) {
  std::string out = Block(h);
  out += h.data;
  out.append((512 - h.data.size() % 512) % 512, '\0');
  return out;
}

std::string PaxRecord(const std::string& key, const std::string& val) {
  std::string body = " " + key + "=" + val + "\n";
  std::size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n++;
  return std::to_string(n) + body;
}

std::string Tar(const std::vector<Hdr>& hs, bool end = true) {
  std::string out;
  for (const auto& h : hs) out += Entry(h);
  if (end) out.append(1024, '\0');
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- extraction harness ----

struct Sandbox {
  TempDir tmp;
  std::string dest = tmp / "dest";
  Sandbox() { fs::create_directory(dest); }
  ~Sandbox() {
    if (fs::exists(dest)) {
      base::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY));
      Unseal(fd.get());
    }
  }
  base::Status Extract(const std::string& gz, const Limits& l = PackageLayerLimits()) {
    auto src = blobsource::Bytes(gz);
    auto r = src->Open();
    if (!r) return base::Fail(r.error());
    base::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ExtractGzipTar(base::Context::Background(), **r, fd.get(), l);
  }
  // Everything in the sandbox but dest itself: extraction never writes there.
  std::vector<std::string> Outside() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename() != "dest") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// rel -> "d" or "f:<mode>:<content>"
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "l";
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      struct stat st;
      ::lstat(it->path().c_str(), &st);
      out[rel] = fmt::format("f:{}:{}", (st.st_mode & 0100) ? "x" : "-", velmor::testing::ReadFile(it->path().string()));
    }
  }
  return out;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(ExtractRealWriters, MatchesTarExtraction) {
  TempDir src;
  const std::string longdir = std::string(60, 'd') + "/" + std::string(70, 'e');
  fs::create_directories(src / longdir);
  fs::create_directories(src / "bin");
  fs::create_directories(src / "naïve");
  velmor::testing::WriteFile(src / (longdir + "/" + std::string(90, 'f') + ".txt"), "deep\n", 0644);
  velmor::testing::WriteFile(src / "bin/run", "#!/bin/sh\n", 0755);
  velmor::testing::WriteFile(src / "naïve/résumé.md", "unicode\n", 0600);
  velmor::testing::WriteFile(src / (std::string(200, 'L') + ".js"), "long\n", 0644);
  std::string noise(300000, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  velmor::testing::WriteFile(src / "big.bin", noise, 0644);
  velmor::testing::WriteFile(src / "empty", "", 0644);
  TempDir work;
  ASSERT_EQ(Sh("cd " + src.path() + " && find . -type f | sed 's,^\\./,,' | sort > " + work.path() + "/list"), 0);

  ASSERT_EQ(Sh("grep -v LLLL " + work.path() + "/list > " + work.path() + "/short"), 0);
  struct Writer {
    std::string label;
    std::string cmd;  // writes work/out.tar.gz
  };
  const std::string out = work.path() + "/out.tar.gz";
  // ustar cannot hold a 200-byte component: those writers get the short list.
  auto gnu = [&](const std::string& list, const std::string& opts) {
    return "tar -C " + src.path() + " --no-recursion -T " + work.path() + "/" + list + " -czf " + out + " " + opts;
  };
  auto bsd = [&](const std::string& list, const std::string& opts) {
    return "bsdtar -C " + src.path() + " -n -T " + work.path() + "/" + list + " -czf " + out + " " + opts;
  };
  auto py = [&](const std::string& list, const std::string& format) {
    return "python3 -c \"import tarfile; t=tarfile.open('" + out + "','w:gz',format=tarfile." + format + "); [t.add('" + src.path() +
           "/'+n.strip(), arcname=n.strip(), recursive=False) for n in open('" + work.path() + "/" + list + "')]; t.close()\"";
  };
  const std::vector<Writer> writers = {
      {"gnu tar ustar", gnu("short", "--format=ustar")},
      {"gnu tar gnu", gnu("list", "--format=gnu")},
      {"gnu tar posix", gnu("list", "--format=posix")},
      {"gnu tar big blocking", gnu("list", "--format=gnu -b 2048")},
      {"bsdtar ustar", bsd("short", "--format=ustar")},
      {"bsdtar pax", bsd("list", "--format=pax")},
      {"python ustar", py("short", "USTAR_FORMAT")},
      {"python gnu", py("list", "GNU_FORMAT")},
      {"python pax", py("list", "PAX_FORMAT")},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.label);
    const std::string& cmd = w.cmd;
    ASSERT_EQ(Sh(cmd), 0) << cmd;
    std::string gz = velmor::testing::ReadFile(work / "out.tar.gz");
    // Trailing garbage and a second member must not matter.
    gz += Gzip(Tar({Hdr{.name = "intruder", .data = "x"}}));
    gz += "trailing bytes";
    Sandbox sb;
    auto st = sb.Extract(gz);
    ASSERT_TRUE(st) << st.error().message();
    TempDir ref;
    ASSERT_EQ(Sh("tar -C " + ref.path() + " -xzf " + work.path() + "/out.tar.gz 2>/dev/null"), 0);
    EXPECT_EQ(Snapshot(sb.dest), Snapshot(ref.path()));
    struct stat s;
    ASSERT_EQ(::lstat((sb.dest + "/bin/run").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0555u);
    ASSERT_EQ(::lstat((sb.dest + "/big.bin").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0444u);
    EXPECT_TRUE(sb.Outside().empty());
  }
}

TEST(ExtractRealWriters, DirectoryEntriesOfCommonWritersCarryASlash) {
  TempDir src, work;
  fs::create_directories(src / "dist");
  velmor::testing::WriteFile(src / "dist/a.js", "a", 0644);
  ASSERT_EQ(Sh("tar -C " + src.path() + " -czf " + work.path() + "/out.tar.gz dist"), 0);
  Sandbox sb;
  auto st = sb.Extract(velmor::testing::ReadFile(work / "out.tar.gz"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsafe package path \"dist/\"");
}

TEST(ExtractCrafted, AcceptedForms) {
  Sandbox sb;
  std::string pax = PaxRecord("path", "pax/" + std::string(150, 'p')) + PaxRecord("mtime", "1.5");
  std::string tar = Tar({
      Hdr{.name = "emptydir", .type = '5', .mode = 0755},
      Hdr{.name = "file", .data = "hello", .prefix = "with/prefix"},
      Hdr{.name = "old", .type = '\0', .data = "v7"},
      Hdr{.name = "exec", .data = "x", .mode = 0700},
      Hdr{.name = "b256", .data = "base-256", .base256_size = true},
      Hdr{.name = "././@LongLink", .type = 'L', .data = "gnu/" + std::string(120, 'g') + std::string(1, '\0'), .gnu_magic = true},
      Hdr{.name = "ignored", .data = "long", .gnu_magic = true},
      Hdr{.name = "PaxHeaders/x", .type = 'x', .data = pax},
      Hdr{.name = "ignored2", .data = "pax"},
      Hdr{.name = "PaxHeaders/y", .type = 'x', .data = PaxRecord("size", "3")},
      Hdr{.name = "paxsize", .data = "abc", .size = 0},
  });
  auto st = sb.Extract(Gzip(tar));
  ASSERT_TRUE(st) << st.error().message();
  // The check of bytes in memory accepts the same, compressed or not.
  for (bool gzip : {true, false}) {
    auto checked = CheckTar(base::Context::Background(), gzip ? Gzip(tar) : tar, gzip, PackageLayerLimits());
    EXPECT_TRUE(checked) << checked.error().message();
  }
  auto snap = Snapshot(sb.dest);
  EXPECT_EQ(snap["emptydir"], "d");
  EXPECT_EQ(snap["with/prefix/file"], "f:-:hello");
  EXPECT_EQ(snap["old"], "f:-:v7");
  EXPECT_EQ(snap["exec"], "f:x:x");
  EXPECT_EQ(snap["b256"], "f:-:base-256");
  EXPECT_EQ(snap["gnu/" + std::string(120, 'g')], "f:-:long");
  EXPECT_EQ(snap["pax/" + std::string(150, 'p')], "f:-:pax");
  EXPECT_EQ(snap["paxsize"], "f:-:abc");
}

Limits Small() {
  return Limits{.compressed = 1 << 20, .expanded = 100, .file = 10, .entries = 3, .name = 20, .ratio = 1000000};
}

TEST(ExtractCrafted, HostileArchivesAreRefused) {
  std::string zeros100m(100u << 20, '\0');
  struct Case {
    std::string label;
    std::string gz;
    std::string err;
    Limits limits = PackageLayerLimits();
  };
  std::string good = Tar({Hdr{.name = "a", .data = "1"}});
  std::string crc_broken = Gzip(good);
  crc_broken[crc_broken.size() - 8] ^= 0x55;
  std::string truncated = Gzip(Tar({Hdr{.name = "a", .data = std::string(5000, 'q')}}));
  truncated.resize(truncated.size() / 2);
  std::string trunc_data = Gzip(Tar({Hdr{.name = "a", .data = "12345", .size = 9000}}, false));
  std::string bomb = Gzip(Tar({Hdr{.name = "z", .data = std::string(10u << 20, '\0')}}));
  const std::vector<Case> cases = {
      {"parent", Gzip(Tar({Hdr{.name = "../x", .data = "1"}})), "unsafe package path \"../x\""},
      {"inner parent", Gzip(Tar({Hdr{.name = "a/../../x", .data = "1"}})), "unsafe package path \"a/../../x\""},
      {"absolute", Gzip(Tar({Hdr{.name = "/etc/x", .data = "1"}})), "unsafe package path \"/etc/x\""},
      {"dot prefix", Gzip(Tar({Hdr{.name = "./x", .data = "1"}})), "unsafe package path \"./x\""},
      {"double slash", Gzip(Tar({Hdr{.name = "a//x", .data = "1"}})), "unsafe package path \"a//x\""},
      {"dot", Gzip(Tar({Hdr{.name = ".", .type = '5'}})), "unsafe package path \".\""},
      {"reserved", Gzip(Tar({Hdr{.name = "lib/aux.js", .data = "1"}})), "unsafe package path \"lib/aux.js\""},
      {"backslash", Gzip(Tar({Hdr{.name = "a\\b", .data = "1"}})), "unsafe package path \"a\\\\b\""},
      {"nul in pax path",
       Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = PaxRecord("path", std::string("ok\0/../../x", 11))}, Hdr{.name = "ok", .data = "1"}})),
       "unsafe package path \"ok\\x00/../../x\""},
      {"symlink", Gzip(Tar({Hdr{.name = "l", .type = '2'}})), "unsupported archive entry type 50 for \"l\""},
      {"hard link", Gzip(Tar({Hdr{.name = "h", .type = '1'}})), "unsupported archive entry type 49 for \"h\""},
      {"fifo", Gzip(Tar({Hdr{.name = "p", .type = '6'}})), "unsupported archive entry type 54 for \"p\""},
      {"global pax", Gzip(Tar({Hdr{.name = "g", .type = 'g', .data = PaxRecord("comment", "x")}})), "unsupported archive entry type 103 for \"g\""},
      {"duplicate", Gzip(Tar({Hdr{.name = "a", .data = "1"}, Hdr{.name = "a", .type = '5'}})), "duplicate archive path \"a\" (types f and d)"},
      {"entries +1", Gzip(Tar({Hdr{.name = "a"}, Hdr{.name = "b"}, Hdr{.name = "c"}, Hdr{.name = "d"}})), "archive exceeds file count limit 3", Small()},
      {"name +1", Gzip(Tar({Hdr{.name = std::string(21, 'n')}})), "archive path exceeds limit: \"" + std::string(21, 'n') + "\"", Small()},
      {"pax name +1", Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = PaxRecord("path", std::string(21, 'n'))}, Hdr{.name = "n"}})),
       "archive path exceeds limit: \"" + std::string(21, 'n') + "\"", Small()},
      {"file +1", Gzip(Tar({Hdr{.name = "a", .data = std::string(11, '1')}})), "archive file \"a\" exceeds size limit", Small()},
      {"pax size +1", Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = PaxRecord("size", "11")}, Hdr{.name = "a", .data = std::string(11, '1'), .size = 0}})),
       "archive file \"a\" exceeds size limit", Small()},
      {"expanded +1", Gzip(Tar({Hdr{.name = "a", .data = std::string(10, '1')}, Hdr{.name = "b", .data = std::string(10, '1')}})), "archive exceeds expanded size limit",
       Limits{.compressed = 1 << 20, .expanded = 19, .file = 10, .entries = 9, .name = 20, .ratio = 100000}},
      {"ratio bomb", bomb, "archive exceeds compression ratio limit"},
      {"zeros after end", Gzip(good + zeros100m), "archive metadata exceeds size limit"},
      {"huge pax record", Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = PaxRecord("comment", std::string(2u << 20, 'c'))}, Hdr{.name = "a"}})),
       "archive extended header exceeds size limit"},
      {"huge gnu name", Gzip(Tar({Hdr{.name = "././@LongLink", .type = 'L', .data = std::string(2u << 20, 'c'), .gnu_magic = true}, Hdr{.name = "a"}})),
       "archive extended header exceeds size limit"},
      {"malformed pax", Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = "99 path=a\n"}, Hdr{.name = "a"}})), "archive has a malformed extended header record"},
      {"pax at end", Gzip(Tar({Hdr{.name = "h", .type = 'x', .data = PaxRecord("path", "a")}})), "archive ends after an extended header"},
      {"bad checksum", Gzip(Tar({Hdr{.name = "a", .data = "1", .bad_checksum = true}})), "archive header has an invalid checksum"},
      {"truncated gzip", truncated, "gzip: unexpected end of compressed data"},
      {"truncated data", trunc_data, "archive file \"a\" was truncated",
       Limits{.compressed = 1 << 20, .expanded = 1 << 20, .file = 1 << 20, .entries = 9, .name = 20, .ratio = 100000}},
      {"bad crc", crc_broken, "gzip: incorrect data check"},
      {"not gzip", good, "gzip: incorrect header check"},
      {"compressed +1", Gzip(good), "archive exceeds compressed size limit",
       Limits{.compressed = 10, .expanded = 1, .file = 1, .entries = 1, .name = 1, .ratio = 1}},
      {"zero limit", Gzip(good), "archive limits must all be positive", Limits{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox sb;
    auto st = sb.Extract(c.gz, c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_TRUE(sb.Outside().empty());
    // The check of bytes in memory refuses the same, in the same words.
    auto checked = CheckTar(base::Context::Background(), c.gz, true, c.limits);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.err);
  }
  auto plain = CheckTar(base::Context::Background(), Tar({Hdr{.name = "../x", .data = "1"}}), false, PackageLayerLimits());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "unsafe package path \"../x\"");
}

TEST(ExtractCrafted, FileLimitIsInclusive) {
  Limits l = Small();
  Sandbox sb;
  ASSERT_TRUE(sb.Extract(Gzip(Tar({Hdr{.name = "a", .data = std::string(10, '1')}})), l));
  Sandbox sb2;
  auto st = sb2.Extract(Gzip(Tar({Hdr{.name = "a"}, Hdr{.name = "b"}, Hdr{.name = "c"}})), l);
  ASSERT_TRUE(st) << st.error().message();
}

TEST(ExtractCrafted, NeverWritesThroughAPlantedLinkOrOverAnEntry) {
  Sandbox sb;
  fs::create_directory(sb.tmp / "outside");
  fs::create_directory_symlink(sb.tmp / "outside", sb.dest + "/lib");
  auto st = sb.Extract(Gzip(Tar({Hdr{.name = "lib/x.js", .data = "evil"}})));
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_empty(sb.tmp / "outside"));
  velmor::testing::WriteFile(sb.dest + "/there", "old", 0644);
  st = sb.Extract(Gzip(Tar({Hdr{.name = "there", .data = "new"}})));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsExist(st.error())) << st.error().message();
  EXPECT_EQ(velmor::testing::ReadFile(sb.dest + "/there"), "old");
}

TEST(ExtractCrafted, CorruptChecksumAfterTheTarEndFails) {
  std::string gz = Gzip(Tar({Hdr{.name = "a", .data = "1"}}) + std::string(40000, '\0'));
  gz[gz.size() - 7] ^= 1;  // CRC, read only by the drain
  Sandbox sb;
  auto st = sb.Extract(gz);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gzip: incorrect data check");
}

// ---- sealing and publication ----

base::UniqueFd OpenDir(const std::string& p) { return base::UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Seal, PrepareValidatePublishUnseal) {
  TempDir root;
  fs::create_directories(root / "stage/tree/sub");
  fs::create_directories(root / "published");
  velmor::testing::WriteFile(root / "stage/tree/sub/run", "x", 0700);
  velmor::testing::WriteFile(root / "stage/tree/data", "y", 0640);
  {
    auto fd = OpenDir(root / "stage/tree");
    ASSERT_TRUE(PreparePublish(fd.get()));
    ASSERT_TRUE(ValidatePrepared(fd.get()));
    auto st = ValidateSealed(fd.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "published path \".\" is writable");
  }
  EXPECT_EQ(Mode(root / "stage/tree/sub"), 0555u);
  EXPECT_EQ(Mode(root / "stage/tree/sub/run"), 0555u);
  EXPECT_EQ(Mode(root / "stage/tree/data"), 0444u);

  auto rootfd = OpenDir(root.path());
  auto r = PublishSealed(root.path(), rootfd.get(), "stage/tree", "published/tree");
  ASSERT_TRUE(r.moved);
  ASSERT_TRUE(r.err.empty()) << r.err.message();
  EXPECT_EQ(Mode(root / "published/tree"), 0555u);

  // A second tree cannot take the name: both stay as they were.
  fs::create_directories(root / "stage/other");
  velmor::testing::WriteFile(root / "stage/other/f", "z", 0444);
  { auto fd = OpenDir(root / "stage/other"); ASSERT_TRUE(PreparePublish(fd.get())); }
  r = PublishSealed(root.path(), rootfd.get(), "stage/other", "published/tree");
  EXPECT_FALSE(r.moved);
  EXPECT_TRUE(base::IsExist(r.err)) << r.err.message();
  EXPECT_TRUE(fs::exists(root / "stage/other/f"));
  EXPECT_EQ(velmor::testing::ReadFile(root / "published/tree/data"), "y");

  for (std::string bad : {"../x", "/abs", "a//b", "./a", "."}) {
    r = PublishSealed(root.path(), rootfd.get(), "stage/other", bad);
    EXPECT_FALSE(r.moved);
    EXPECT_EQ(r.err.message(), "unsafe publication path \"" + bad + "\"");
  }

  { auto fd = OpenDir(root / "published/tree"); Unseal(fd.get()); }
  { auto fd = OpenDir(root / "stage/other"); Unseal(fd.get()); }
  std::error_code ec;
  fs::remove_all(root / "published/tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(root / "published/tree"));
}

TEST(Seal, PlantedLinksAreNeverFollowed) {
  TempDir root;
  fs::create_directories(root / "tree");
  fs::create_directories(root / "outside");
  ::chmod((root / "outside").c_str(), 0700);
  velmor::testing::WriteFile(root / "victim", "v", 0600);
  fs::create_symlink(root / "victim", root / "tree/link");
  fs::create_directory_symlink(root / "outside", root / "tree/dirlink");
  velmor::testing::WriteFile(root / "outside/f", "o", 0600);
  auto fd = OpenDir(root / "tree");
  ASSERT_TRUE(PreparePublish(fd.get()));
  EXPECT_EQ(Mode(root / "victim"), 0600u);
  EXPECT_EQ(Mode(root / "outside"), 0700u);
  EXPECT_EQ(Mode(root / "outside/f"), 0600u);
  auto st = ValidatePrepared(fd.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "published child \"dirlink\" writable");
  ::fchmod(fd.get(), 0555);
  st = ValidateSealed(fd.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "published path \"dirlink\" is writable");
  velmor::testing::WriteFile(root / "tree/locked", "l", 0600);
  ::chmod((root / "tree/locked").c_str(), 0100);
  Unseal(fd.get());
  EXPECT_EQ(Mode(root / "tree/locked"), 0744u);
  EXPECT_EQ(Mode(root / "victim"), 0600u);
  EXPECT_EQ(Mode(root / "outside/f"), 0600u);
}

}  // namespace archiveutil_test
}  // namespace velmor::archiveutil
