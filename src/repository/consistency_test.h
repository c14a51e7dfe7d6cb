// The consistency check the crash tests and the kill loop run after
// recovery, and the committed view they compare states by. Read-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "repository/repository.h"

namespace velmor::repository::consistency {

// What every reader can see: committed records and references.
struct View {
  std::map<std::string, Record> records;
  std::map<std::string, std::string> refs;
  bool operator==(const View&) const = default;
};

inline base::Result<View> CommittedView(const Repository& repo) {
  View v;
  VELMOR_ASSIGN(std::vector<Record> recs, repo.scanRecordsMode(false, false));
  for (auto& r : recs) {
    // Only records with their commit marker count as committed.
    if (repo.loadRecordMetadata(r.Digest)) v.records.emplace(r.Digest, std::move(r));
  }
  VELMOR_ASSIGN(v.refs, repo.referenceSnapshotMode(false));
  return v;
}

inline std::string DescribeView(const View& v) {
  std::string out;
  for (const auto& [d, r] : v.records) out += "record " + r.Name + ":" + r.Version + " " + d.substr(0, 19) + "\n";
  for (const auto& [ref, d] : v.refs) out += "ref " + ref + " -> " + d.substr(0, 19) + "\n";
  return out;
}

inline std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// transactions/ empty; every record committed and loading in full; every
// reference target loading; aliases/ byte for byte what a whole rebuild
// writes; every content file hashing to the digest its name is the key of.
inline base::Status Check(const Repository& repo) {
  namespace fs = std::filesystem;
  const fs::path root = repo.Root;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "transactions", ec)) {
    return base::Failf("transactions/ holds {}", e.path().filename().string());
  }
  if (ec) return base::Failf("list transactions/: {}", ec.message());

  VELMOR_ASSIGN(std::vector<Record> recs, repo.scanAllRecords());
  std::map<std::string, bool> committed;
  for (const auto& r : recs) {
    auto full = repo.record(r.Digest);
    if (!full) return base::Failf("record {} does not load: {}", r.Digest, full.error().message());
    committed[Key(r.Digest) + ".json"] = true;
  }
  for (const auto& e : fs::directory_iterator(root / "commits")) {
    if (!committed.count(e.path().filename().string())) return base::Failf("commit marker {} without a record", e.path().filename().string());
  }
  VELMOR_ASSIGN(auto refs, repo.referenceSnapshotMode(false));
  for (const auto& [ref, d] : refs) {
    if (auto rec = repo.record(d); !rec) return base::Failf("reference {} target does not load: {}", ref, rec.error().message());
  }

  VELMOR_ASSIGN(AliasMap want, repo.authoritativeAliasMap(true));
  std::map<std::string, std::string> want_files;
  for (const auto& [alias, digests] : want) {
    base::JSON v = base::JSON::object();
    v["version"] = 1;
    v["alias"] = alias;
    v["targets"] = digests;
    want_files[Key(alias) + ".json"] = base::Write(v);
  }
  std::map<std::string, std::string> have_files;
  for (const auto& e : fs::directory_iterator(root / "aliases")) have_files[e.path().filename().string()] = ReadWhole(e.path());
  if (have_files != want_files) {
    return base::Failf("aliases/ differs from a whole rebuild: {} files, {} wanted", have_files.size(), want_files.size());
  }
  VELMOR_TRY(repo.checkAliases());

  for (const char* dir : {"blobs", "manifests", "ziruvovod-manifests"}) {
    for (const auto& e : fs::directory_iterator(root / dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".stream-") || name.starts_with(".repair-")) continue;
      if (Key("sha256:" + base::Sha256Hex(ReadWhole(e.path()))) != name) {
        return base::Failf("{}/{} does not hash to the digest it is named by", dir, name);
      }
    }
  }
  return base::Ok();
}

}  // namespace velmor::repository::consistency
