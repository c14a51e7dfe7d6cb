// Alias indexes: aliases/<key(alias)>.json lists the digests of the
// records a short name may mean. The authoritative answer is always
// computed from the records and references; the files are a copy that is
// checked on every read and never trusted.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "repository/alias_prune.h"
#include "repository/repository.h"
#include "repository/scans.h"
#include "rootreplace/failpoint.h"
#include "rootreplace/rootreplace.h"

namespace velmor::repository {

namespace aliases_cpp {

constexpr std::string_view kAliasDir = "aliases";

struct AliasIndex {
  int64_t version = 0;
  std::string alias;
  std::vector<std::string> targets;
};

base::Status DecodeJSON(base::ObjectReader& r, AliasIndex& a) {
  r.Field("version", a.version);
  r.Field("alias", a.alias);
  r.Field("targets", a.targets);
  return r.Finish();
}

std::string IndexName(std::string_view alias) { return Key(alias) + ".json"; }
std::string IndexPath(std::string_view alias) { return std::string(kAliasDir) + "/" + IndexName(alias); }

std::string EncodeIndex(std::string_view alias, const std::vector<std::string>& targets) {
  base::JSON v = base::JSON::object();
  v["version"] = 1;
  v["alias"] = std::string(alias);
  v["targets"] = targets;
  return base::Write(v);
}

// Non-empty, no empty text, no repeat.
bool TargetsWellFormed(const std::vector<std::string>& targets) {
  if (targets.empty()) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& t : targets) {
    if (t.empty() || !seen.insert(t).second) return false;
  }
  return true;
}

// The lenient reading of the check and the prune: one JSON value and
// nothing after it, unknown members ignored.
base::Result<AliasIndex> DecodeLenient(std::string_view data) {
  VELMOR_ASSIGN(base::JSON v, base::Parse(data));
  if (!v.is_object()) return base::Fail("alias index is not a JSON object");
  AliasIndex idx;
  VELMOR_TRY(base::Decode(v, idx));
  return idx;
}

// What an index file of the given alias says when it is a current,
// well-formed index of that alias; nullopt for anything else (legacy,
// malformed, another alias), which only a whole rebuild may judge.
std::optional<std::vector<std::string>> WellFormedTargets(std::string_view data, std::string_view alias) {
  if (!data.empty() && data[0] == '[') return std::nullopt;
  auto idx = DecodeLenient(data);
  if (!idx || idx->version != 1 || idx->alias != alias || !TargetsWellFormed(idx->targets)) return std::nullopt;
  return std::move(idx->targets);
}

// Removes one index file, a missing one being no error; the caller
// flushes aliases/ before it returns.
base::Status RemoveIndex(const base::ConfinedRoot& root, const std::string& name) {
  VELMOR_TRY(rootreplace::Failpoint("unlink"));
  auto st = root.Unlink(std::string(kAliasDir) + "/" + name);
  if (!st && !base::IsNotExist(st.error())) return st;
  return base::Ok();
}

// The bytes of a regular file below the root, nullopt when it is absent or
// unreadable; used only to skip rewriting an index that already holds the
// wanted bytes.
std::optional<std::string> CurrentBytes(const Repository& repo, const std::string& path) {
  auto data = repo.read(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// Writes an index unless it already holds exactly these bytes.
base::Status WriteIndexIfChanged(const Repository& repo, std::string_view alias, const std::vector<std::string>& targets,
                                 const std::optional<std::string>& current) {
  std::string bytes = EncodeIndex(alias, targets);
  if (current && *current == bytes) return base::Ok();
  return repo.atomic(IndexPath(alias), bytes);
}

}  // namespace aliases_cpp

using aliases_cpp::AliasIndex;
using aliases_cpp::IndexName;
using aliases_cpp::IndexPath;
using aliases_cpp::kAliasDir;

const base::Error& ErrLegacyAliasIndex() {
  static const base::Error e = base::Error::Sentinel("legacy alias index requires repair");
  return e;
}

base::Result<AliasMap> Repository::authoritativeAliasMap(bool raw) const {
  VELMOR_ASSIGN(std::vector<Record> records, scanRecordsMode(false, raw));
  VELMOR_ASSIGN(auto refs, referenceSnapshotMode(raw));
  // Each record is met with the references that point at it; a map from
  // digest to references keeps that linear.
  std::unordered_map<std::string, std::vector<const std::string*>> by_digest;
  for (const auto& [ref, digest] : refs) by_digest[digest].push_back(&ref);
  AliasMap out;
  for (const auto& rec : records) {
    for (auto& a : Aliases("", rec.Name, rec.Version)) out[a].push_back(rec.Digest);
    auto it = by_digest.find(rec.Digest);
    if (it == by_digest.end()) continue;
    for (const std::string* ref : it->second) {
      for (auto& a : Aliases(*ref, rec.Name, rec.Version)) out[a].push_back(rec.Digest);
    }
  }
  for (auto& [_, digests] : out) digests = Unique(std::move(digests));
  if (out.size() > kDirectoryListingLimit) return base::Fail("repository authoritative alias set exceeds lifecycle limit");
  return out;
}

base::Result<std::vector<std::string>> Repository::authoritativeAliasTargets(std::string_view alias) const {
  VELMOR_ASSIGN(AliasMap m, authoritativeAliasMap(false));
  auto it = m.find(std::string(alias));
  if (it == m.end()) return std::vector<std::string>();
  return std::move(it->second);
}

namespace aliases_cpp {

// Steps of readAlias up to the comparison with the authoritative list: the
// stored targets of a current, well-formed index of alias.
base::Result<std::vector<std::string>> ReadIndex(const Repository& repo, std::string_view alias) {
  const std::string path = IndexPath(alias);
  {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo.Root));
    VELMOR_ASSIGN(struct stat st, root.Stat(path));
    if (!S_ISREG(st.st_mode)) return base::Fail("alias index is not a regular file");
  }
  VELMOR_ASSIGN(std::string data, repo.read(path));
  if (!data.empty() && data[0] == '[') return base::Fail(ErrLegacyAliasIndex());
  // One object decoded strictly; what follows it is judged apart, as an
  // identity fault rather than a malformed index.
  auto first = base::Parse(data, {.allow_trailing_data = true});
  if (!first) return base::Fail(base::Error::Wrap(first.error(), "malformed alias index"));
  AliasIndex idx;
  if (!first->is_object()) {
    return base::Fail(base::Error::Wrap(base::Error::New("alias index is not a JSON object"), "malformed alias index"));
  }
  if (auto st = base::Decode(*first, idx, {.fold_case = true, .strict = true}); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "malformed alias index"));
  }
  bool trailing = !base::Parse(data).has_value();
  if (trailing || idx.version != 1 || idx.alias != alias || !TargetsWellFormed(idx.targets)) {
    return base::Fail("alias index identity mismatch");
  }
  return std::move(idx.targets);
}

base::Status MatchesAuthoritative(const std::vector<std::string>& stored, const std::vector<std::string>& want) {
  std::vector<std::string> sorted = stored;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != want) return base::Fail("alias target set does not match authoritative metadata");
  return base::Ok();
}

}  // namespace aliases_cpp

base::Result<std::vector<std::string>> Repository::readAlias(std::string_view alias) const {
  VELMOR_ASSIGN(std::vector<std::string> stored, aliases_cpp::ReadIndex(*this, alias));
  VELMOR_ASSIGN(std::vector<std::string> want, authoritativeAliasTargets(alias));
  VELMOR_TRY(aliases_cpp::MatchesAuthoritative(stored, want));
  return stored;
}

base::Status Repository::rebuildAliases() const {
  VELMOR_ASSIGN(AliasMap m, authoritativeAliasMap(true));
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> work;
  for (auto& [alias, digests] : m) work.emplace(IndexName(alias), std::pair{alias, std::move(digests)});
  bool removed = false;
  {
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    VELMOR_ASSIGN(std::vector<DirEntry> entries,
                  ListSorted(root, kAliasDir, kDirectoryListingLimit, "repository alias index exceeds lifecycle limit"));
    for (const auto& e : entries) {
      if (!e.regular) return base::Failf("invalid alias index entry {}", base::Quote(e.name));
      auto it = work.find(e.name);
      if (it != work.end()) {
        const std::string path = std::string(kAliasDir) + "/" + e.name;
        VELMOR_TRY(aliases_cpp::WriteIndexIfChanged(*this, it->second.first, it->second.second,
                                                    aliases_cpp::CurrentBytes(*this, path)));
        work.erase(it);
        continue;
      }
      VELMOR_TRY(aliases_cpp::RemoveIndex(root, e.name));
      removed = true;
    }
    // A removal must be durable before the change it belongs to is:
    // otherwise a crash could bring back an index naming a record that is
    // gone.
    if (removed) VELMOR_TRY(rootreplace::SyncDirectory(root, kAliasDir));
    VELMOR_TRY(root.Close());
  }
  for (const auto& [_, value] : work) {
    VELMOR_TRY(aliases_cpp::WriteIndexIfChanged(*this, value.first, value.second, std::nullopt));
  }
  return base::Ok();
}

base::Status Repository::updateAliasesFor(const std::vector<std::string>& aliases, const std::vector<std::string>& digests,
                                          const std::vector<std::string>& references) const {
  if (aliases.empty()) return base::Ok();
  const std::vector<std::string> wanted = Unique(aliases);

  // Record metadata of the raw view by digest; nullopt for a digest
  // without a record file.
  std::unordered_map<std::string, std::optional<Record>> records;
  auto record_of = [&](const std::string& d) -> base::Result<const std::optional<Record>*> {
    auto it = records.find(d);
    if (it != records.end()) return &it->second;
    std::optional<Record> rec;
    auto loaded = loadRecordMetadataMode(d, false, true);
    if (loaded) {
      rec = std::move(*loaded);
    } else if (!base::IsNotExist(loaded.error())) {
      return base::Fail(loaded.error());
    }
    return &records.emplace(d, std::move(rec)).first->second;
  };

  // The target of one reference file as it stands; empty when absent.
  auto ref_target = [&](const std::string& reference) -> base::Result<std::string> {
    auto d = referenceDigestRaw(reference);
    if (d) return std::move(*d);
    if (base::IsNotExist(d.error())) return std::string();
    return base::Fail(d.error());
  };

  // Every reference by target digest, read once and only when a record's
  // loss of a reference's alias must be proven.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> refs_by_digest;
  auto load_refs = [&]() -> base::Status {
    if (refs_by_digest) return base::Ok();
    refs_by_digest.emplace();
    VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
    VELMOR_ASSIGN(DirReader reader, DirReader::Open(root, "refs"));
    std::size_t count = 0;
    for (;;) {
      VELMOR_ASSIGN(std::optional<DirEntry> e, reader.Next());
      if (!e) break;
      if (IsAtomicWriteTemp(e->name)) continue;
      if (!e->regular) return base::Failf("invalid reference index entry {}", base::Quote(e->name));
      if (++count > kDirectoryListingLimit) return base::Fail("repository exceeds bounded reference limit");
      VELMOR_ASSIGN(std::string data, read("refs/" + e->name));
      auto v = base::Parse(data);
      std::string reference, digest;
      if (v && v->is_object()) {
        base::ObjectReader r(*v);
        r.Field("Reference", reference);
        r.Field("Digest", digest);
        if (!r.Finish()) reference.clear();
      }
      if (reference.empty() || digest.empty() || e->name != Key(reference) + ".json") {
        return base::Fail("corrupt reference index");
      }
      (*refs_by_digest)[digest].push_back(std::move(reference));
    }
    return root.Close();
  };

  auto by_reference = [&](const std::string& alias, const Record& r, const std::string& ref) {
    auto a = Aliases(ref, r.Name, r.Version);
    return std::binary_search(a.begin(), a.end(), alias);
  };
  auto member = [&](const std::string& alias, const std::string& d) -> base::Result<bool> {
    VELMOR_ASSIGN(const std::optional<Record>* rec, record_of(d));
    if (!*rec) return false;
    const Record& r = **rec;
    if (alias == r.Name || alias == r.Name + ":" + r.Version) return true;
    // A changed reference that now names the record is witness enough.
    for (const auto& ref : references) {
      VELMOR_ASSIGN(std::string target, ref_target(ref));
      if (target == d && by_reference(alias, r, ref)) return true;
    }
    // Proving the absence takes every reference.
    VELMOR_TRY(load_refs());
    auto it = refs_by_digest->find(d);
    if (it == refs_by_digest->end()) return false;
    for (const auto& ref : it->second) {
      if (by_reference(alias, r, ref)) return true;
    }
    return false;
  };

  // Without the digests of the change, every record is one.
  std::vector<std::string> changed = digests;
  const bool everything = digests.empty();
  if (everything) {
    VELMOR_ASSIGN(std::vector<Record> recs, scanRecordsMode(false, true));
    for (auto& r : recs) {
      changed.push_back(r.Digest);
      records.emplace(r.Digest, std::move(r));
    }
  }
  const std::set<std::string> changed_set(changed.begin(), changed.end());

  struct Outcome {
    std::string alias;
    std::vector<std::string> targets;
    std::optional<std::string> current;
  };
  std::vector<Outcome> outcomes;
  for (const auto& alias : wanted) {
    std::optional<std::string> current;
    std::set<std::string> targets;
    auto data = readLimit(IndexPath(alias), kMetadataReadLimit);
    if (data) {
      auto old = aliases_cpp::WellFormedTargets(*data, alias);
      // An index out of step with its own name or form is no base to
      // build on: the whole rebuild judges and repairs it.
      if (!old) return rebuildAliases();
      // A record the change does not name keeps its membership.
      for (auto& d : *old) {
        if (everything || !changed_set.count(d)) targets.insert(std::move(d));
      }
      current = std::move(*data);
    } else if (!base::IsNotExist(data.error())) {
      return rebuildAliases();
    }
    if (everything) targets.clear();
    for (const auto& d : changed_set) {
      VELMOR_ASSIGN(bool in, member(alias, d));
      if (in) targets.insert(d);
    }
    outcomes.push_back(Outcome{.alias = alias, .targets = {targets.begin(), targets.end()}, .current = std::move(current)});
  }

  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  bool removed = false;
  for (const auto& o : outcomes) {
    if (o.targets.empty()) {
      if (!o.current) continue;
      VELMOR_TRY(aliases_cpp::RemoveIndex(root, IndexName(o.alias)));
      removed = true;
      continue;
    }
    VELMOR_TRY(aliases_cpp::WriteIndexIfChanged(*this, o.alias, o.targets, o.current));
  }
  if (removed) VELMOR_TRY(rootreplace::SyncDirectory(root, kAliasDir));
  return root.Close();
}

base::Status Repository::checkAliases() const {
  VELMOR_ASSIGN(AliasMap m, authoritativeAliasMap(false));
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  VELMOR_ASSIGN(std::vector<DirEntry> entries,
                ListSorted(root, kAliasDir, kDirectoryListingLimit, "repository alias index exceeds lifecycle limit"));
  for (const auto& e : entries) {
    if (!e.regular) return base::Failf("unexpected alias directory {}", base::Quote(e.name));
    VELMOR_ASSIGN(std::string data, read(std::string(kAliasDir) + "/" + e.name));
    auto idx = aliases_cpp::DecodeLenient(data);
    if (!idx || idx->version != 1 || idx->alias.empty() || e.name != IndexName(idx->alias)) {
      return base::Failf("malformed alias index {}", base::Quote(e.name));
    }
    // What readAlias would answer, against the map computed once above:
    // asking readAlias itself would compute the whole map again for every
    // index.
    auto it = m.find(idx->alias);
    auto got = aliases_cpp::ReadIndex(*this, idx->alias);
    base::Status verdict = got ? aliases_cpp::MatchesAuthoritative(*got, it == m.end() ? std::vector<std::string>() : it->second)
                               : base::Status(base::Fail(got.error()));
    if (!verdict) {
      return base::Fail(base::Error::Wrapf(verdict.error(), fmt::format("invalid alias index {}: {}", base::Quote(e.name),
                                                                         verdict.error().message())));
    }
    if (it != m.end()) m.erase(it);
  }
  if (!m.empty()) return base::Fail("repository alias index is incomplete");
  (void)root.Close();  // a read-only handle: nothing a close error could have lost
  return base::Ok();
}

base::Result<AliasPruner> AliasPruner::Load(const Repository& repo) {
  AliasPruner out(repo);
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo.Root));
  VELMOR_ASSIGN(std::vector<DirEntry> entries,
                ListSorted(root, kAliasDir, kDirectoryListingLimit, "repository alias index exceeds lifecycle limit"));
  for (const auto& e : entries) {
    if (!e.regular) return base::Failf("invalid alias index entry {}", base::Quote(e.name));
    VELMOR_ASSIGN(std::string data, repo.read(std::string(kAliasDir) + "/" + e.name));
    auto idx = aliases_cpp::DecodeLenient(data);
    if (!idx || idx->version != 1 || e.name != IndexName(idx->alias) || !aliases_cpp::TargetsWellFormed(idx->targets)) {
      return base::Failf("malformed alias index {}", base::Quote(e.name));
    }
    for (const auto& t : idx->targets) out.names_by_digest_[t].push_back(e.name);
    out.by_name_.emplace(e.name, Index{.alias = std::move(idx->alias), .targets = std::move(idx->targets)});
  }
  (void)root.Close();  // a read-only handle: nothing a close error could have lost
  return out;
}

base::Status AliasPruner::Prune(const std::vector<std::string>& digests) {
  const std::unordered_set<std::string_view> gone(digests.begin(), digests.end());
  std::set<std::string> touched;
  for (const auto& d : digests) {
    auto it = names_by_digest_.find(d);
    if (it == names_by_digest_.end()) continue;
    touched.insert(it->second.begin(), it->second.end());
    names_by_digest_.erase(it);
  }
  if (touched.empty()) return base::Ok();
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(repo_->Root));
  bool removed = false;
  for (const auto& name : touched) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) continue;
    Index& idx = it->second;
    std::erase_if(idx.targets, [&](const std::string& t) { return gone.contains(t); });
    if (!idx.targets.empty()) {
      VELMOR_TRY(repo_->atomic(std::string(kAliasDir) + "/" + name, aliases_cpp::EncodeIndex(idx.alias, idx.targets)));
      continue;
    }
    VELMOR_TRY(aliases_cpp::RemoveIndex(root, name));
    by_name_.erase(it);
    removed = true;
  }
  if (removed) VELMOR_TRY(rootreplace::SyncDirectory(root, kAliasDir));
  (void)root.Close();  // as in the check: the handle only read and removed names, and the flush is done
  return base::Ok();
}

base::Status Repository::pruneAliasTarget(std::string_view digest) const {
  VELMOR_ASSIGN(AliasPruner pruner, AliasPruner::Load(*this));
  return pruner.Prune({std::string(digest)});
}

}  // namespace velmor::repository
