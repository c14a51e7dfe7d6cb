/*
 * Packs small trees in memory and checks the result from outside and inside: the gzip header
 * bytes, extraction by other tar programs, the path-splitting limits, and the errors for wrong
 * sizes and a failing sink. Layer runs the full write sequence over a map of entries, and Entries
 * supplies the tree shared by the header and extraction tests. The extraction test shells out, so
 * it needs tar, bsdtar and python3 on the machine.
 */
#include "archiveutil/tar_writer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace velmor::archiveutil {
namespace tar_writer_test {

using velmor::testing::ReadFile;
using velmor::testing::TempDir;
using velmor::testing::WriteFile;

struct Entry {
  std::string content;
  uint32_t mode = 0644;
};

// The map yields paths in sorted order, so equal maps give equal bytes. The tar is closed first
// because its end blocks still pass through gz.
std::string Layer(const std::map<std::string, Entry>& entries) {
  std::string out;
  GzipWriter gz([&](std::string_view d) {
    out.append(d);
    return base::Status(base::Ok());
  });
  TarWriter tar(gz);
  for (const auto& [path, e] : entries) {
    EXPECT_TRUE(tar.WriteHeader(path, e.mode, static_cast<int64_t>(e.content.size())));
    EXPECT_TRUE(tar.Write(e.content));
  }
  EXPECT_TRUE(tar.Close());
  EXPECT_TRUE(gz.Close());
  return out;
}

// Each awkward shape appears once: no data, exactly one block and so no padding, a 101-byte
// element that needs a PAX record, a 211-byte path that splits at 120, and a non-ASCII name.
const std::map<std::string, Entry>& Entries() {
  static const std::map<std::string, Entry> entries = {
      {"ziruvovod.yaml", {"name: x\n"}},
      {"bin/run", {"#!/bin/sh\necho hi\n", 0755}},
      {"empty", {""}},
      {"block/exact", {std::string(512, 'b')}},
      {std::string(101, 'n'), {"unsplittable: one element of 101 bytes\n"}},
      {std::string(120, 'p') + "/" + std::string(90, 'q'), {"prefix and name\n"}},
      {"docs/\xc3\xbcnicode-\xe2\x9c\x93.md", {"non-ASCII path\n"}},
  };
  return entries;
}

TEST(GzipWriter, HeaderIsFixed) {
  std::string layer = Layer(Entries());
  ASSERT_GE(layer.size(), 10u);
  // ID1 ID2 CM FLG, MTIME 0, XFL 2 (best compression), OS 255.
  EXPECT_EQ(layer.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  EXPECT_EQ(Layer(Entries()), layer);
}

// GNU tar, bsdtar and Python's tarfile all read back every path, content
// and mode, and list nothing else.
TEST(TarWriter, ThreeReadersExtractTheSameTree) {
  TempDir dir;
  WriteFile(dir / "layer.tar.gz", Layer(Entries()));
  const std::map<std::string, std::string> readers = {
      {"gnu", "tar -xzf '" + (dir / "layer.tar.gz") + "' -C '%s'"},
      {"bsd", "bsdtar -xzf '" + (dir / "layer.tar.gz") + "' -C '%s'"},
      {"python", "python3 -c 'import sys,tarfile; tarfile.open(sys.argv[1]).extractall(sys.argv[2])' '" +
                     (dir / "layer.tar.gz") + "' '%s'"},
  };
  for (const auto& [reader, pattern] : readers) {
    SCOPED_TRACE(reader);
    std::string out = dir / reader;
    std::string cmd = pattern;
    // Each reader unpacks into its own directory, so files left by one cannot hide a failure of
    // another.
    cmd.replace(cmd.find("%s"), 2, out);
    ASSERT_EQ(std::system(("mkdir -p '" + out + "' && " + cmd).c_str()), 0);
    for (const auto& [path, e] : Entries()) {
      SCOPED_TRACE(path);
      EXPECT_EQ(ReadFile(out + "/" + path), e.content);
      struct stat st;
      ASSERT_EQ(::stat((out + "/" + path).c_str(), &st), 0);
      // The mask drops the file-type bits. The modes used, 0644 and 0755, pass through a umask of
      // 022 unchanged.
      EXPECT_EQ(st.st_mode & 0777, e.mode);
    }
    std::string count = dir / (reader + ".count");
    ASSERT_EQ(std::system(("find '" + out + "' -type f | wc -l > '" + count + "'").c_str()), 0);
    // Catches extra files the loop above would not notice, such as a PAX header unpacked as a file
    // of its own.
    EXPECT_EQ(std::stoul(ReadFile(count)), Entries().size());
  }
  ASSERT_EQ(std::system(("tar -tvzf '" + (dir / "layer.tar.gz") + "' --full-time > '" + (dir / "list") + "'").c_str()), 0);
  std::string listing = ReadFile(dir / "list");
  // Numeric owner 0 and no owner names: listed as 0/0.
  EXPECT_NE(listing.find(" 0/0 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("1970-01-01 00:00:00"), std::string::npos) << listing;
}

TEST(SplitUSTARPath, Table) {
  struct Case {
    std::string path;
    bool fits;
    std::size_t prefix_end;
  };
  const std::size_t none = std::string_view::npos;
  const Case cases[] = {
      {"a", true, none},
      {std::string(100, 'a'), true, none},
      {std::string(101, 'a'), false, none},
      {std::string(155, 'p') + "/" + std::string(100, 'n'), true, 155},
      {std::string(156, 'p') + "/" + std::string(10, 'n'), false, none},
      {"p/" + std::string(101, 'n'), false, none},
      {std::string(50, 'a') + "/" + std::string(60, 'b'), true, 50},
      {"caf\xc3\xa9", false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    USTARSplit s = SplitUSTARPath(c.path);
    EXPECT_EQ(s.fits, c.fits);
    // A path that does not fit has no meaningful prefix end, so only fitting cases compare it.
    if (c.fits) {
      EXPECT_EQ(s.prefix_end, c.prefix_end);
    }
  }
}

TEST(TarWriter, RefusesDataOutsideTheDeclaredSize) {
  std::string out;
  GzipWriter gz([&](std::string_view d) {
    out.append(d);
    return base::Status(base::Ok());
  });
  TarWriter tar(gz);
  ASSERT_TRUE(tar.WriteHeader("f", 0644, 3));
  // Four bytes against a declared three are refused whole, so the count stays at 3 and the two
  // bytes below leave 1 missing.
  EXPECT_FALSE(tar.Write("abcd"));
  ASSERT_TRUE(tar.Write("ab"));
  // One byte short: neither the next header nor the end may pass.
  EXPECT_FALSE(tar.WriteHeader("g", 0644, 0));
  auto closed = tar.Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().message().find("missing 1 bytes"), std::string::npos);
}

TEST(GzipWriter, SinkErrorsStopTheWriter) {
  int calls = 0;
  GzipWriter gz([&](std::string_view) -> base::Status {
    calls++;
    return base::Fail("disk full");
  });
  std::string noise(1 << 20, '\0');
  // Varied bytes matter here: a megabyte of one repeated value would deflate to very little output
  // and hardly exercise the sink.
  for (std::size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto w = gz.Write(noise);
  auto c = gz.Close();
  // deflate may hold output back, so the sink's error can surface in Write or only in Close.
  EXPECT_TRUE(!w || !c);
  // Once the sink has failed, Pump returns the stored error before calling deflate, so Close must
  // not reach the sink a second time.
  EXPECT_EQ(calls, 1);
}

}  // namespace tar_writer_test
}  // namespace velmor::archiveutil
