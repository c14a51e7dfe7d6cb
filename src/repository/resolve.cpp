/*
 * Turns a name given by the caller into one record. Resolve tries a content digest first, then an
 * explicit reference, and then the alias index; a missing or legacy index sends it on to the
 * stored references, where a short name is matched against repository and tag. Several alias
 * targets with the same content are settled by digest; other candidates are narrowed by package
 * name and version, then by shared repository, and end in the ambiguity error if neither rule
 * decides. A Session carries the reference snapshot and the loaded records through these steps and
 * must not outlive its Repository.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/build_config.h"
#include "base/crypto.h"
#include "base/text.h"
#include "oci/digest.h"
#include "oci/reference.h"
#include "repository/repository.h"

namespace velmor::repository {

namespace resolve_cpp {

using RefMap = std::map<std::string, std::string>;

// One resolution's view: the reference snapshot taken at most once and
// every record loaded at most once, so that the choice rules, which ask
// for both again and again, cost one pass over refs/ and one load per
// candidate.
class Session {
 public:
  explicit Session(const Repository& repo) : repo_(repo) {}

  // The committed snapshot, empty when refs/ does not exist.
  base::Result<const RefMap*> Snapshot() {
    // snap_ is set only once the read has succeeded, so after a failure the next caller tries
    // again. The returned pointer leads into the Session and is valid as long as that lives.
    if (!snap_) {
      VELMOR_ASSIGN(RefMap m, repo_.committedReferences());
      snap_ = std::move(m);
    }
    return &*snap_;
  }

  // Returns a copy, so callers may move the record onward without emptying the cache. A failed
  // load is not remembered.
  base::Result<Record> Load(const std::string& digest) {
    if (auto it = records_.find(digest); it != records_.end()) return it->second;
    VELMOR_ASSIGN(Record rec, repo_.record(digest));
    records_.emplace(digest, rec);
    return rec;
  }

  base::Result<std::vector<std::string>> ShorthandDigests(std::string_view value);
  base::Result<std::string> Identity(const Record& rec);
  std::optional<Record> SameRepository(const std::vector<Record>& records);
  // The name rule comes first because it needs no references. An empty result means that neither
  // rule applies and leaves the error to the caller.
  std::optional<Record> Compatible(const std::vector<Record>& records) {
    if (records.size() < 2) return std::nullopt;
    if (auto r = PreferNewestSamePackageName(records)) return r;
    return SameRepository(records);
  }
  base::Result<Record> StoredShorthand(std::string_view value);

 private:
  const Repository& repo_;
  std::optional<RefMap> snap_;
  std::unordered_map<std::string, Record> records_;
};

// A stored reference that does not parse means damaged data and fails the whole lookup. Identity
// does its own parsing because it skips such entries instead.
base::Result<oci::Reference> ParseStored(const std::string& reference) {
  auto ref = oci::ParseReferenceWithDefaults(reference, build::kDefaultRegistryHost, "library");
  if (!ref) return base::Fail(base::Error::Wrapf(ref.error(), "corrupt stored reference: " + ref.error().message()));
  return ref;
}

// Wraps the sentinel, so callers can test for it with Is while the message also names the value.
base::Error Ambiguous(std::string_view value) {
  return base::Error::Wrapf(ErrAmbiguousArtifactAlias(),
                            fmt::format("{}: {} matches multiple packages; use a fully qualified or tagged reference",
                                        ErrAmbiguousArtifactAlias().message(), base::Quote(value)));
}

// Carries ENOENT, so base::IsNotExist recognises it just like a missing file.
base::Error NotExist(std::string_view what) { return base::Error::Errno("resolve", what, ENOENT); }

// Matching is exact and case-sensitive. For registry.example/acme/tool:1.0 the accepted values are
// tool, acme/tool, tool:1.0 and acme/tool:1.0.
base::Result<std::vector<std::string>> Session::ShorthandDigests(std::string_view value) {
  VELMOR_ASSIGN(const RefMap* snap, Snapshot());
  std::vector<std::string> out;
  if (snap == nullptr) return out;
  for (const auto& [reference, digest] : *snap) {
    VELMOR_ASSIGN(oci::Reference ref, ParseStored(reference));
    const std::string& repo = ref.Repository;
    auto slash = repo.rfind('/');
    std::string last = slash == std::string::npos ? repo : repo.substr(slash + 1);
    // The tag alternatives only exist with a tag; a digest-only reference
    // matches by its names alone.
    bool match = value == last || value == repo;
    if (!match && !ref.Tag.empty()) match = value == last + ":" + ref.Tag || value == repo + ":" + ref.Tag;
    if (match) out.push_back(digest);
  }
  // Several tags may point at one digest, which must count as a single candidate.
  return Unique(std::move(out));
}

// A record may be referenced from several repositories; the smallest lower-cased
// registry/repository is taken, so the answer does not depend on the order of the references.
base::Result<std::string> Session::Identity(const Record& rec) {
  VELMOR_ASSIGN(const RefMap* snap, Snapshot());
  std::optional<std::string> best;
  if (snap != nullptr) {
    for (const auto& [reference, digest] : *snap) {
      if (digest != rec.Digest) continue;
      auto ref = oci::ParseReferenceWithDefaults(reference, build::kDefaultRegistryHost, "library");
      if (!ref) continue;
      std::string id = base::ToLower(ref->Registry + "/" + ref->Repository);
      if (!best || id < *best) best = std::move(id);
    }
  }
  if (best) return *best;
  // Without a usable reference the name stands in. Two such records named tool therefore share an
  // identity, and SameRepository can choose between them even when their versions are equal.
  return base::ToLower(base::TrimSpace(rec.Name));
}

// One record with a different, empty or unreadable identity rules out a choice. A failed lookup is
// not passed on as an error here, so StoredShorthand and Resolve report it as ambiguity.
std::optional<Record> Session::SameRepository(const std::vector<Record>& records) {
  if (records.size() < 2) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& r : records) {
    auto id = Identity(r);
    if (!id || id->empty()) return std::nullopt;
    if (!first) {
      first = *id;
    } else if (*id != *first) {
      return std::nullopt;
    }
  }
  return NewestRecord(records);
}

// A single digest needs no choice rules. With several, one record that cannot be loaded fails the
// call, so the choice is never made from a partial list.
base::Result<Record> Session::StoredShorthand(std::string_view value) {
  VELMOR_ASSIGN(std::vector<std::string> digests, ShorthandDigests(value));
  if (digests.empty()) return base::Fail(NotExist(value));
  if (digests.size() == 1) return Load(digests[0]);
  std::vector<Record> records;
  for (const auto& d : digests) {
    VELMOR_ASSIGN(Record r, Load(d));
    records.push_back(std::move(r));
  }
  if (auto r = Compatible(records)) return *r;
  return base::Fail(Ambiguous(value));
}

// A lenient semantic version: numbers of the core, pre-release
// identifiers; build metadata dropped.
struct Version {
  // Parts left out stay zero, which makes 1.2 equal to 1.2.0.
  uint64_t core[3] = {0, 0, 0};
  // Empty for a release.
  std::vector<std::string> pre;
};

bool AllDigits(std::string_view s) {
  // all_of accepts an empty range, so emptiness is refused separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdentifierChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<uint64_t> Number(std::string_view s) {
  // The largest 19-digit number, 9999999999999999999, is still below 2^64 (18446744073709551616),
  // so the loop cannot overflow.
  if (!AllDigits(s) || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Example: v1.2-rc.1+b-7 loses the v, then +b-7, then puts rc and 1 into pre, and the remaining
// 1.2 gives the core 1, 2, 0.
std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata must go first: it may contain a dash, which would otherwise be taken for the
  // start of the pre-release. It is still checked, so 1.0.0+b_1 is not a version.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (const auto& id : base::Split(s.substr(plus + 1), ".")) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    s = s.substr(0, plus);
  }
  Version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto& id : base::Split(s.substr(dash + 1), ".")) {
      if (!IdentifierChars(id)) return std::nullopt;
      v.pre.push_back(std::move(id));
    }
    s = s.substr(0, dash);
  }
  auto parts = base::Split(s, ".");
  // core has three slots, so the limit also bounds the index below.
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  for (std::size_t i = 0; i < parts.size(); i++) {
    auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

// Semantic-version precedence: <0, 0 or >0.
int Compare(const Version& a, const Version& b) {
  for (int i = 0; i < 3; i++) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // With equal cores a release beats its pre-release: 1.0.0 is above 1.0.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); i++) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    // Numeric identifiers compare by value: rc.10 is above rc.9, although as text "10" sorts
    // before "9".
    auto nx = AllDigits(x) ? Number(x) : std::nullopt;
    auto ny = AllDigits(y) ? Number(y) : std::nullopt;
    if (nx && ny) {
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
      continue;
    }
    // A numeric identifier ranks below an alphanumeric one; numbers too
    // long for 64 bits compare as text.
    bool dx = AllDigits(x), dy = AllDigits(y);
    if (dx != dy) return dx ? -1 : 1;
    if (x != y) return x < y ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha.1 is above alpha.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

}  // namespace resolve_cpp

const base::Error& ErrAmbiguousArtifactAlias() {
  static const base::Error e = base::Error::Sentinel("ambiguous artifact alias");
  return e;
}

// Only the part before the first slash can be a registry host, so the colon in acme/tool:stable
// does not count, while the one in host:5000/tool does.
bool ExplicitReference(std::string_view value) {
  if (value.find('@') != std::string_view::npos) return true;
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = value.substr(0, slash);
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
         first == "localhost" || first.starts_with('[');
}

bool IsContentDigest(std::string_view value) { return oci::ParseDigest(value).has_value(); }

// A strict "better than": equal versions give false, so 1.0.0 does not displace 1.0. An empty
// candidate never wins, and any other candidate beats an empty current.
bool VersionPreferred(std::string_view candidate_in, std::string_view current_in) {
  std::string candidate = base::TrimSpace(candidate_in);
  std::string current = base::TrimSpace(current_in);
  if (candidate.empty()) return false;
  if (current.empty()) return true;
  bool cand_latest = base::EqualFold(candidate, "latest"), cur_latest = base::EqualFold(current, "latest");
  if (cand_latest && !cur_latest) return true;
  if (cur_latest && !cand_latest) return false;
  auto a = resolve_cpp::ParseVersion(candidate);
  auto b = resolve_cpp::ParseVersion(current);
  // Semantic order needs both sides to parse; otherwise plain text decides. Two spellings of
  // latest also end up here, and "latest" beats "Latest" because lower case sorts after upper
  // case.
  if (a && b) return resolve_cpp::Compare(*a, *b) > 0;
  return candidate > current;
}

// records must hold at least one element. The greater digest breaks a tie only when the version
// texts are identical.
Record NewestRecord(const std::vector<Record>& records) {
  Record best = records.front();
  for (std::size_t i = 1; i < records.size(); i++) {
    const Record& r = records[i];
    if (VersionPreferred(r.Version, best.Version) || (r.Version == best.Version && r.Digest > best.Digest)) best = r;
  }
  return best;
}

std::optional<Record> PreferNewestSamePackageName(const std::vector<Record>& records) {
  if (records.size() < 2) return std::nullopt;
  const std::string name = base::TrimSpace(records[0].Name);
  if (name.empty()) return std::nullopt;
  std::vector<std::string> versions;
  for (const auto& r : records) {
    if (base::TrimSpace(r.Name) != name) return std::nullopt;
    versions.push_back(base::TrimSpace(r.Version));
  }
  std::sort(versions.begin(), versions.end());
  // std::unique drops neighbouring duplicates only, hence the sort. Versions 1.0.0 and 1.0.0 leave
  // one distinct value, and the name alone then decides nothing.
  if (std::unique(versions.begin(), versions.end()) - versions.begin() < 2) return std::nullopt;
  return NewestRecord(records);
}

base::Result<std::map<std::string, std::string>> Repository::committedReferences() const {
  auto m = referenceSnapshotMode(false);
  if (m) return m;
  // A not-exist error does not prove that refs/ itself is missing, so that is checked directly.
  // Only its absence gives an empty map; in other cases the first error is returned.
  if (!base::IsNotExist(m.error())) return base::Fail(m.error());
  VELMOR_ASSIGN(base::ConfinedRoot root, base::ConfinedRoot::Open(Root));
  auto st = root.Stat("refs");
  if (!st && base::IsNotExist(st.error())) return std::map<std::string, std::string>();
  return base::Fail(m.error());
}

// This and the wrappers below open a new Session per call, so no snapshot or record is carried
// from one call to the next.
base::Result<std::vector<std::string>> Repository::storedShorthandDigests(std::string_view value) const {
  resolve_cpp::Session s(*this);
  return s.ShorthandDigests(value);
}

base::Result<std::string> Repository::recordRepositoryIdentity(const Record& rec) const {
  resolve_cpp::Session s(*this);
  return s.Identity(rec);
}

std::optional<Record> Repository::preferNewestSameRepository(const std::vector<Record>& records) const {
  resolve_cpp::Session s(*this);
  return s.SameRepository(records);
}

std::optional<Record> Repository::preferNewestCompatible(const std::vector<Record>& records) const {
  resolve_cpp::Session s(*this);
  return s.Compatible(records);
}

base::Result<Record> Repository::resolveStoredShorthand(std::string_view value) const {
  resolve_cpp::Session s(*this);
  return s.StoredShorthand(value);
}

// Two records get the same key when their manifest bytes and ZiruvovodManifestDigest agree,
// whatever their own digests are. The manifest is verified before it is hashed.
base::Result<std::string> Repository::recordSemanticKey(const Record& rec) const {
  VELMOR_ASSIGN(std::string manifest, readLimit("manifests/" + Key(rec.ManifestDigest), kMetadataReadLimit));
  VELMOR_TRY(oci::VerifyDigest(manifest, rec.ManifestDigest));
  std::string buf;
  // Writes eight bytes, highest first: 300 becomes six zero bytes, then 1 and 44. The lengths keep
  // the field boundary unambiguous, so "ab" with "c" differs from "a" with "bc".
  auto put_len = [&](uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((n >> shift) & 0xff));
  };
  put_len(manifest.size());
  buf += manifest;
  put_len(rec.ZiruvovodManifestDigest.size());
  buf += rec.ZiruvovodManifestDigest;
  return "sha256:" + base::Sha256Hex(buf);
}

base::Result<Record> Repository::Resolve(std::string_view value) const {
  if (IsContentDigest(value)) return record(value);
  // An explicit reference that is not stored is an error; aliases are not consulted for it.
  if (ExplicitReference(value)) {
    VELMOR_ASSIGN(std::string canonical, canonicalRef(value));
    VELMOR_ASSIGN(std::string digest, referenceDigest(canonical));
    return record(digest);
  }
  resolve_cpp::Session s(*this);
  auto targets = readAlias(value);
  if (!targets) {
    // Other errors, such as a damaged index, are returned, so that damage is not hidden by an
    // answer from elsewhere.
    if (base::IsNotExist(targets.error()) || targets.error().Is(ErrLegacyAliasIndex())) return s.StoredShorthand(value);
    return base::Fail(targets.error());
  }
  std::vector<std::string> committed;
  for (const auto& t : *targets) {
    auto marker = read("commits/" + Key(t) + ".json");
    if (!marker) {
      // An alias target without a commit marker is not committed and is passed over. A marker that
      // is unreadable or holds another text stops the lookup.
      if (base::IsNotExist(marker.error())) continue;
      return base::Fail("corrupt commit marker");
    }
    if (*marker != t) return base::Fail("corrupt commit marker");
    committed.push_back(t);
  }
  // An alias whose targets are all uncommitted does not exist; the stored references are not
  // tried.
  if (committed.empty()) return base::Fail(resolve_cpp::NotExist(value));
  if (committed.size() == 1) return s.Load(committed[0]);
  std::vector<Record> records;
  std::vector<std::string> keys;
  for (const auto& d : committed) {
    VELMOR_ASSIGN(Record r, s.Load(d));
    VELMOR_ASSIGN(std::string k, recordSemanticKey(r));
    records.push_back(std::move(r));
    keys.push_back(std::move(k));
  }
  // Equal keys mean equal content, so there is nothing to be ambiguous about. The keys are
  // compared before the sort, which reorders records but not keys.
  if (std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return k == keys[0]; })) {
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.Digest < b.Digest; });
    // A record that names no canonical digest stands for itself. If A names none and B names A,
    // both give A, and A is returned.
    auto canonical = [](const Record& r) { return r.CanonicalAliasDigest.empty() ? r.Digest : r.CanonicalAliasDigest; };
    const std::string c = canonical(records[0]);
    bool shared = std::all_of(records.begin(), records.end(), [&](const Record& r) { return canonical(r) == c; });
    if (shared) {
      for (const auto& r : records) {
        if (r.Digest == c) return r;
      }
    }
    // With no agreed canonical record among the candidates, the smallest digest gives a stable
    // answer.
    return records[0];
  }
  if (auto r = s.Compatible(records)) return *r;
  return base::Fail(resolve_cpp::Ambiguous(value));
}

}  // namespace velmor::repository
