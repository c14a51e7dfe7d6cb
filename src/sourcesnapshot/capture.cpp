#include "sourcesnapshot/capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <future>
#include <unordered_map>
#include <unordered_set>

#include "base/heap.h"
#include "base/parallel.h"
#include "base/text.h"
#include "sourcesnapshot/capture_store.h"
#include "sourcesnapshot/checkin.h"
#include "sourcesnapshot/digest_cache.h"
#include "sourcesnapshot/git_index.h"
#include "sourcesnapshot/untracked_record.h"
#include "sourcesnapshot/worktree_facts.h"
#include "sourcesnapshot/worktree_scan.h"

namespace velmor::sourcesnapshot {

const base::Error& ErrWorktreeChanged() {
  static const base::Error e =
      base::Error::Sentinel("worktree changed while capturing; try again after edits finish");
  return e;
}

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCaptureMiB = 1024 * 1024;

base::Error worktreeChanged() { return ErrWorktreeChanged(); }

// Whether the capture hands its contents over in memory: the encoded
// forms do. The manifest and the digest of its encoding leave them where
// they are, read again when they are wanted (the digest streams them).
bool holdsContents(CaptureOutput output) {
  return output == CaptureOutput::kEncoded || output == CaptureOutput::kEncodedAndManifest;
}

base::Error policyChanged() {
  return base::Error::New(fmt::format("{} changed while capturing; try again after edits finish", kReasonIgnoreFile));
}

base::Result<std::string> absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir.empty() ? "." : dir, ec);
  if (ec) return base::Fail(base::Error::Errno("abs", dir, ec.value()));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Git's reading of a boolean setting; a key without a value is true.
bool gitBool(const std::optional<std::string>& v) {
  if (!v) return true;
  std::string s = base::ToLower(base::TrimSpace(*v));
  if (s == "true" || s == "yes" || s == "on") return true;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n != 0;
}

// What the user can do about a snapshot that fails its checks. A worktree
// over the file limit only for its untracked files is mended by ignoring
// them, which a base of committed changes would not do.
std::string remedyFor(const base::Error& invalid, const Manifest& m,
                      const std::unordered_map<std::string, gitTreeEntry>& tracked, int64_t entries) {
  const auto over = [entries](std::size_t n) { return static_cast<int64_t>(n) > entries; };
  if (invalid.message() == "snapshot exceeds file limit" && !over(m.Base.size()) && over(m.Target.size())) {
    std::size_t trackedFiles = 0;
    for (const Entry& e : m.Target) trackedFiles += tracked.contains(e.Path) ? 1 : 0;
    if (!over(trackedFiles)) {
      return fmt::format("untracked files are over the limit; list them in .gitignore or {}", kReasonIgnoreFile);
    }
  }
  return "choose --base to review committed changes";
}

bool sameGitTree(const std::unordered_map<std::string, gitTreeEntry>& tracked,
                 const std::unordered_map<std::string_view, const gitTreeEntry*>& head) {
  if (tracked.size() != head.size()) return false;
  // Looked up by the tracked paths, whose views need no copy.
  for (const auto& [path, e] : tracked) {
    auto it = head.find(path);
    if (it == head.end() || *it->second != e) return false;
  }
  return true;
}

// A worktree file read (and hashed) ahead of the sides, on several
// threads: its result serves the base side when it is the base object
// itself, and the target side always, so no file is read twice.
struct readAhead {
  bool read = false;   // false: left for the target side to read
  base::Result<worktreeFile> file;
  std::string oid;     // gitBlobHash, for paths of the base tree or HEAD
  std::string digest;  // Digest of the contents
  bool binary = false;
  bool taken = false;  // the contents went into the base side's blobs
};

// What Git told of objects the worktree does not hold.
struct gitObjects {
  std::unordered_map<std::string, blobFacts> facts;   // oid → facts
  std::unordered_map<std::string, int64_t> tooLarge;  // oid → size, over the file limit
  std::unordered_map<std::string, std::string> contents;  // digest → contents, when kept
};

// Everything one capture works with.
class capturer {
 public:
  capturer(const base::Context& ctx, const CaptureOptions& opts) : ctx_(ctx), opts_(opts) {}

  base::Status run(Capture& out);

  // Keeps what the scan learnt for later captures, once, whether or not
  // the capture goes on to succeed.
  void saveLearnt();

  // The base commit, once it is known.
  std::string baseCommit;

  // Set once the exclusions ran; kept in a failed capture.
  bool skippedReady = false;
  SkipMap skipped;
  bool encodedTooLarge = false;

 private:
  base::Result<std::optional<suppliedContent>> fromWorktree(const gitTreeEntry& e);
  base::Status scanSides(Manifest& m, const std::vector<gitTreeEntry>& baseTree, bool baseIsHead,
                         const std::unordered_map<std::string_view, const gitTreeEntry*>& headMap, const worktreeListing& listing,
                         bool& dirty);
  void readAllAhead(const std::vector<std::string>& candidates, const std::unordered_set<std::string_view>& withOid);
  base::Status readObjectFacts(const std::vector<std::string>& oids, bool keep, digestCache& cache, gitObjects& out);
  const std::optional<std::string>* autocrlf() const;
  base::Status checkinScanned(const std::vector<const std::string*>& paths,
                              const std::vector<const gitTreeEntry*>& trackedAt,
                              const std::vector<scanRequest>& requests, std::vector<base::Result<scannedFile>>& scanned,
                              std::vector<bool>& held);
  base::Status checkinAhead(const worktreeListing& listing);
  base::Status checkinOne(const worktreeListing& listing, std::string_view path, readAhead& a);

  base::Context ctx_;
  CaptureOptions opts_;
  const gitReader* r_ = nullptr;
  const base::ConfinedRoot* root_ = nullptr;
  std::shared_ptr<const base::ConfinedRoot> sharedRoot_;
  std::shared_ptr<captureStore> store_;
  std::map<std::string, std::optional<std::string>> settings_;
  std::string branch_;
  int64_t fileLimit_ = 0;
  std::size_t oidLen_ = 0;
  // What the scan of a workspace starts from, read beside Git's listings
  // for object ids of loadedFor_ hex digits.
  std::string learntPath(std::string_view suffix) const;
  digestCache loadCache(std::size_t oidLen) const;
  worktreeFacts loadWorktreeFacts() const;
  std::size_t loadedFor_ = 0;
  digestCache cache_;
  worktreeFacts files_;
  bool learnt_ = false;  // cache_ and files_ hold what a scan learnt, unsaved
  std::vector<readAhead> aheadStore_;
  std::unordered_map<std::string_view, readAhead*> ahead_;
};

void capturer::readAllAhead(const std::vector<std::string>& candidates,
                            const std::unordered_set<std::string_view>& withOid) {
  std::vector<const std::string*> paths;
  for (const auto& c : candidates) {
    // Paths with a reason are never read.
    if (!skipped.contains(c)) paths.push_back(&c);
  }
  aheadStore_.resize(paths.size());
  const bool ws = opts_.Workspace;
  // Reading ahead stops at the content limit: past it the files are read
  // one by one again, so an oversized worktree still fails early instead of
  // being read into memory whole.
  const int64_t budget = limitsForWorkspace(ws).content;
  std::atomic<int64_t> readBytes{0};
  base::ParallelFor(paths.size(), [&](std::size_t i) {
    readAhead& a = aheadStore_[i];
    if (ctx_.Done() || readBytes.load(std::memory_order_relaxed) > budget) return;
    a.read = true;
    a.file = readWorktreeFile(*root_, *paths[i], fileLimit_);
    if (!a.file) return;
    readBytes.fetch_add(static_cast<int64_t>(a.file->contents.size()), std::memory_order_relaxed);
    const std::string& c = a.file->contents;
    if (withOid.contains(*paths[i])) a.oid = gitBlobHash(c, oidLen_);
    if (ws) a.binary = binarySource(c);
    if (!a.binary) a.digest = Digest(c);
  });
  ahead_.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); i++) {
    if (aheadStore_[i].read) ahead_.emplace(*paths[i], &aheadStore_[i]);
  }
}

base::Result<std::optional<suppliedContent>> capturer::fromWorktree(const gitTreeEntry& e) {
  auto it = ahead_.find(e.path);
  if (it == ahead_.end()) return std::nullopt;
  readAhead& a = *it->second;
  if (a.taken || !a.file || a.oid != e.oid) return std::nullopt;
  a.taken = true;
  return suppliedContent{std::move(a.file->contents), a.digest, a.binary};
}

const std::optional<std::string>* capturer::autocrlf() const {
  auto it = settings_.find("core.autocrlf");
  return it == settings_.end() ? nullptr : &it->second;
}

// The scanned files that hold CRLF line ends, read again and taken as
// Git's check-in makes them, with their contents held: the worktree file
// is not what they name. They are not remembered between captures, since
// a change of the conversion settings changes them without a change of
// the file.
base::Status capturer::checkinScanned(const std::vector<const std::string*>& paths,
                                      const std::vector<const gitTreeEntry*>& trackedAt,
                                      const std::vector<scanRequest>& requests,
                                      std::vector<base::Result<scannedFile>>& scanned, std::vector<bool>& held) {
  held.assign(scanned.size(), false);
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < scanned.size(); i++) {
    if (scanned[i] && !scanned[i]->matched && scanned[i]->crlf && !scanned[i]->binary) at.push_back(i);
  }
  if (at.empty()) return base::Ok();
  std::vector<worktreeFile> read(at.size());
  std::vector<checkinFile> files;
  std::vector<std::size_t> fileAt;
  for (std::size_t k = 0; k < at.size(); k++) {
    const std::size_t i = at[k];
    auto file = readWorktreeFile(*root_, *paths[i], fileLimit_);
    if (!file) {
      scanned[i] = base::Fail(file.error());
      continue;
    }
    read[k] = std::move(*file);
    files.push_back({*paths[i], &read[k].contents, trackedAt[i]});
    fileAt.push_back(k);
  }
  VELMOR_TRY(convertForCheckin(*r_, autocrlf(), files, fileLimit_));
  for (std::size_t n = 0; n < files.size(); n++) {
    const std::size_t k = fileAt[n];
    const std::size_t i = at[k];
    std::string& c = read[k].contents;
    scannedFile f;
    f.size = static_cast<int64_t>(c.size());
    f.mode = read[k].mode;
    f.digest = Digest(c);
    if (requests[i].oidLen) f.oid = gitBlobHash(c, requests[i].oidLen);
    f.binary = binarySource(c);
    f.lfsPointer = c.starts_with("version https://git-lfs.github.com/spec/v1\n");
    f.crlf = true;
    f.contents = std::move(c);
    scanned[i] = std::move(f);
    held[i] = true;
  }
  return base::Ok();
}

// The same for the files read ahead, before any of them serves a side.
base::Status capturer::checkinAhead(const worktreeListing& listing) {
  std::vector<checkinFile> files;
  std::vector<readAhead*> of;
  for (auto& [path, a] : ahead_) {
    if (!a->file || a->binary || !hasCRLF(a->file->contents)) continue;
    auto tracked = listing.tracked.find(std::string(path));
    files.push_back({path, &a->file->contents, tracked != listing.tracked.end() ? &tracked->second : nullptr});
    of.push_back(a);
  }
  if (files.empty()) return base::Ok();
  VELMOR_TRY(convertForCheckin(*r_, autocrlf(), files, fileLimit_));
  for (std::size_t n = 0; n < files.size(); n++) {
    if (!files[n].converted) continue;
    readAhead& a = *of[n];
    const std::string& c = a.file->contents;
    if (!a.oid.empty()) a.oid = gitBlobHash(c, oidLen_);
    a.digest = Digest(c);
  }
  return base::Ok();
}

// One file read after the others, alone.
base::Status capturer::checkinOne(const worktreeListing& listing, std::string_view path, readAhead& a) {
  if (!a.file || a.binary || !hasCRLF(a.file->contents)) return base::Ok();
  auto tracked = listing.tracked.find(std::string(path));
  std::vector<checkinFile> files{{path, &a.file->contents, tracked != listing.tracked.end() ? &tracked->second : nullptr}};
  VELMOR_TRY(convertForCheckin(*r_, autocrlf(), files, fileLimit_));
  if (files[0].converted) a.digest = Digest(a.file->contents);
  return base::Ok();
}

// Where what was learnt of this worktree is kept, or "" when nothing is.
std::string capturer::learntPath(std::string_view suffix) const {
  if (opts_.DigestCacheDir.empty()) return std::string();
  return opts_.DigestCacheDir + "/" + Digest(r_->root) + std::string(suffix);
}

digestCache capturer::loadCache(std::size_t oidLen) const { return digestCache::Load(learntPath(""), oidLen); }

worktreeFacts capturer::loadWorktreeFacts() const { return worktreeFacts::Load(learntPath(".worktree")); }

// The facts of Git objects (sizes first, so that none over the file limit
// is read), learnt for later captures, with their contents when kept.
base::Status capturer::readObjectFacts(const std::vector<std::string>& oids, bool keep, digestCache& cache,
                                       gitObjects& out) {
  const gitReader& r = *r_;
  VELMOR_ASSIGN(std::vector<int64_t> all, gitBlobSizes(r, oids));
  std::vector<std::string> readable;
  std::vector<int64_t> sizes;
  for (std::size_t k = 0; k < oids.size(); k++) {
    if (all[k] > fileLimit_) {
      out.tooLarge.emplace(oids[k], all[k]);
      continue;
    }
    readable.push_back(oids[k]);
    sizes.push_back(all[k]);
  }
  return readGitObjects(r, readable, sizes, fileLimit_, [&](std::size_t k, std::string_view contents) -> base::Status {
    blobFacts f{Digest(contents), static_cast<int64_t>(contents.size()), binarySource(contents),
                contents.starts_with("version https://git-lfs.github.com/spec/v1\n")};
    cache.put(readable[k], f);
    if (keep && !f.binary) out.contents.try_emplace(f.digest, contents);
    out.facts.emplace(readable[k], std::move(f));
    return base::Ok();
  });
}

// The workspace capture of a worktree against a base commit: every file
// streams once through its hashes and is not kept; Git's index and the
// digests learnt before spare reading the files Git shows unchanged, and
// the base side needs Git only for objects never seen before.
base::Status capturer::scanSides(Manifest& m, const std::vector<gitTreeEntry>& baseTree, bool baseIsHead,
                                 const std::unordered_map<std::string_view, const gitTreeEntry*>& headMap,
                                 const worktreeListing& listing, bool& dirty) {
  const gitReader& r = *r_;
  const std::size_t oidLen = oidLen_;
  const bool holdContents = holdsContents(opts_.Output);
  // Loaded while Git listed the files, for the index's object format.
  digestCache cache = loadedFor_ == oidLen ? std::move(cache_) : loadCache(oidLen);
  worktreeFacts files = loadedFor_ == oidLen ? std::move(files_) : loadWorktreeFacts();
  // The index Git's listing came from, when it was read here.
  const auto index = listing.parsedIndex ? trustedStats(*listing.parsedIndex)
                                         : std::unordered_map<std::string_view, const indexStat*>{};
  store_ = std::make_shared<captureStore>(r, sharedRoot_, fileLimit_);

  // Paths of the base tree that HEAD lacks (none when the base is HEAD):
  // their object ids serve the base side, as those of HEAD's paths serve
  // the dirty test.
  std::unordered_set<std::string_view> baseOnly;
  if (!baseIsHead) {
    for (const auto& e : baseTree) {
      if (!headMap.contains(e.path)) baseOnly.insert(e.path);
    }
  }

  std::vector<const std::string*> paths;
  std::vector<scanRequest> requests;
  std::vector<std::optional<blobFacts>> known;
  // For a file found unchanged: the object it holds, and the earlier read
  // that vouched for it when Git's index did not.
  std::vector<std::string_view> knownOid;
  std::vector<const knownWorktreeFile*> readBefore;
  // The index's and HEAD's entries at each path, looked up once.
  std::vector<const gitTreeEntry*> trackedAt, headAt;
  paths.reserve(listing.candidates.size());
  requests.reserve(listing.candidates.size());
  known.reserve(listing.candidates.size());
  knownOid.reserve(listing.candidates.size());
  readBefore.reserve(listing.candidates.size());
  trackedAt.reserve(listing.candidates.size());
  headAt.reserve(listing.candidates.size());
  m.Target.reserve(listing.candidates.size());
  m.Base.reserve(baseTree.size());
  for (const std::string& c : listing.candidates) {
    if (skipped.contains(c)) continue;
    scanRequest rq{.path = c};
    std::optional<blobFacts> facts;
    std::string_view oidIfUnchanged;
    const knownWorktreeFile* before = nullptr;
    auto tracked = listing.tracked.find(c);
    if (tracked != listing.tracked.end()) {
      auto st = index.find(c);
      if (st != index.end() && st->second->sameObject(tracked->second.oid)) rq.objectIf = st->second;
    }
    auto hm = headMap.find(c);
    if (tracked != listing.tracked.end() || hm != headMap.end() || baseOnly.contains(c)) rq.oidLen = oidLen;
    // A caller that takes the contents has them read anyway. Otherwise a
    // file an earlier capture read, since Git's index did not vouch for
    // it, may still be as read then; else the index may vouch for it now.
    if (!holdContents) {
      before = files.find(c);
      if (before && (rq.oidLen == 0 || before->oid.size() == rq.oidLen)) {
        rq.unchangedIf = &before->stat;
        facts = before->facts;
        if (rq.oidLen) oidIfUnchanged = before->oid;
      } else if (before = nullptr; rq.objectIf && (facts = cache.find(tracked->second.oid))) {
        rq.unchangedIf = rq.objectIf;
        oidIfUnchanged = tracked->second.oid;
      }
    }
    // Contents the caller takes whole are kept as they are read, not read
    // again.
    rq.keep = holdContents;
    paths.push_back(&c);
    requests.push_back(std::move(rq));
    known.push_back(std::move(facts));
    knownOid.push_back(oidIfUnchanged);
    readBefore.push_back(before);
    trackedAt.push_back(tracked != listing.tracked.end() ? &tracked->second : nullptr);
    headAt.push_back(hm != headMap.end() ? hm->second : nullptr);
  }
  // The base objects the worktree does not hold, as far as the index tells
  // (its entry at the path names another object, or the file no longer
  // matches the entry's stat information), are asked of Git while the files
  // are read: a wait on `git` beside work of our own. A guess that misses
  // leaves the rest to be asked after the scan, and one that fails is
  // simply asked again there, so the outcome is the same.
  const bool keepBase = holdContents;
  std::vector<std::string> likelyFromGit;
  std::vector<std::pair<const gitTreeEntry*, const indexStat*>> statFirst;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& e : baseTree) {
      if (skipped.contains(e.path) || (!keepBase && cache.has(e.oid)) || seen.contains(e.oid)) continue;
      auto tracked = listing.tracked.find(e.path);
      if (tracked == listing.tracked.end() || tracked->second.oid != e.oid) {
        seen.insert(e.oid);
        likelyFromGit.push_back(e.oid);
        continue;
      }
      // Without trusted stat information only reading the file tells.
      if (auto st = index.find(e.path); st != index.end()) statFirst.emplace_back(&e, st->second);
    }
  }
  gitObjects early;
  std::vector<base::Result<scannedFile>> scanned;
  base::Concurrently({[&] { scanWorktreeFiles(ctx_, *root_, requests, fileLimit_, true, scanned); },
                [&] {
                  std::unordered_set<std::string_view> seen(likelyFromGit.begin(), likelyFromGit.end());
                  for (const auto& [e, st] : statFirst) {
                    if (ctx_.Done()) return;
                    struct stat info;
                    const bool same = ::fstatat(root_->fd(), e->path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISREG(info.st_mode) && likelyMatchesIndex(info, *st);
                    if (!same && seen.insert(e->oid).second) likelyFromGit.push_back(e->oid);
                  }
                  if (likelyFromGit.empty()) return;
                  if (!readObjectFacts(likelyFromGit, keepBase, cache, early)) early = gitObjects{};
                }});
  if (base::Error e = ctx_.Err()) return base::Fail(e);
  std::vector<bool> held;
  VELMOR_TRY(checkinScanned(paths, trackedAt, requests, scanned, held));

  // The worktree's object id at each path read, for the base side, with
  // the file's facts and its digest where it ended up.
  struct fileFacts {
    const scannedFile* file;
    std::string_view oid;
    const std::string* digest;
  };
  std::unordered_map<std::string_view, fileFacts> byPath;
  byPath.reserve(paths.size());
  const int64_t contentLimit = limitsForWorkspace(true).content;
  int64_t total = 0;
  std::unordered_set<std::string_view> counted;
  counted.reserve(paths.size() + baseTree.size());
  store_->reserve(paths.size() + baseTree.size());
  for (std::size_t i = 0; i < paths.size(); i++) {
    const std::string& path = *paths[i];
    base::Result<scannedFile>& res = scanned[i];
    if (!res) {
      const base::Error& err = res.error();
      if (err.Is(ErrFileTooLarge())) {
        skipped[path] = kReasonTooLarge;
        continue;
      }
      if (err.Is(ErrSourceSymlink()) || base::IsNotExist(err)) continue;
      return base::Fail(base::Error::Wrap(err, fmt::format("capture {}", base::Quote(path))));
    }
    scannedFile& f = *res;
    const gitTreeEntry* tracked = trackedAt[i];
    const gitTreeEntry* inHead = headAt[i];
    if (f.matched) {
      // Unchanged since Git hashed it: the index's object, whose facts
      // were learnt before.
      blobFacts& k = *known[i];
      f.digest = std::move(k.digest);
      f.size = k.size;
      f.binary = k.binary;
      f.lfsPointer = k.lfsPointer;
    }
    // A file found unchanged holds the object Git's index or the earlier
    // read named.
    const std::string_view oid = f.matched ? knownOid[i] : std::string_view(f.oid);
    // Only an object Git holds can be read from Git again.
    const bool gitHas = !oid.empty() && ((tracked && tracked->oid == oid) || (inHead && inHead->oid == oid));
    const bool unchangedSinceRead = f.matched && readBefore[i];
    if (gitHas && (!f.matched || unchangedSinceRead)) cache.put(oid, blobFacts{f.digest, f.size, f.binary, f.lfsPointer});
    // What the next capture may take from this one: files Git's index
    // does not vouch for, as read now or as found unchanged.
    if (unchangedSinceRead) {
      files.put(path, *readBefore[i]);
    } else if (!f.matched && f.stat.mode != 0 &&
               !(requests[i].objectIf && sameStatRecord(f.stat, *requests[i].objectIf))) {
      files.put(path, {f.stat, {f.digest, f.size, f.binary, f.lfsPointer}, f.oid});
    }
    if (f.binary) {
      byPath.emplace(path, fileFacts{&f, oid, &f.digest});
      skipped[path] = kReasonBinary;
      continue;
    }
    if ((holdContents || held[i]) && !f.matched) {
      m.Blobs.try_emplace(f.digest, std::move(f.contents));
    } else {
      store_->add(f.digest, {f.size, f.lfsPointer}, path, gitHas ? oid : std::string_view());
    }
    if (!inHead || inHead->mode != f.mode || oid != inHead->oid) dirty = true;
    // The digest moves into its entry, which stays in place: the target
    // was given room for every path.
    m.Target.push_back({path, std::move(f.digest), f.mode});
    const std::string& digest = m.Target.back().Hash;
    byPath.emplace(path, fileFacts{&f, oid, &digest});
    if (counted.insert(digest).second) {
      total += f.size;
      if (total > contentLimit) return base::Failf("snapshot content exceeds {} MiB", contentLimit / kCaptureMiB);
    }
  }

  // Base side: each object's facts from the worktree file that is that
  // object, from what was learnt before, or, for objects never seen, from
  // Git itself.
  std::unordered_map<std::string, blobFacts>& facts = early.facts;  // oid → facts
  const std::unordered_map<std::string, int64_t>& tooLarge = early.tooLarge;
  std::vector<std::string> unknown;
  std::unordered_set<std::string_view> asked;
  // The worktree file that is the object, at each entry's path, gives its
  // facts below, each time it is met, without a copy of them.
  std::vector<const fileFacts*> sameFile(baseTree.size(), nullptr);
  for (std::size_t k = 0; k < baseTree.size(); k++) {
    const gitTreeEntry& e = baseTree[k];
    if (skipped.contains(e.path)) continue;
    if (auto it = byPath.find(e.path); it != byPath.end() && it->second.oid == e.oid) sameFile[k] = &it->second;
    if (sameFile[k] || facts.contains(e.oid) || tooLarge.contains(e.oid)) continue;
    if (auto known = cache.find(e.oid)) {
      facts.emplace(e.oid, *known);
    } else if (asked.insert(e.oid).second) {
      unknown.push_back(e.oid);
    }
  }
  if (!unknown.empty()) VELMOR_TRY(readObjectFacts(unknown, false, cache, early));
  for (std::size_t k = 0; k < baseTree.size(); k++) {
    const gitTreeEntry& e = baseTree[k];
    if (skipped.contains(e.path)) continue;
    if (tooLarge.contains(e.oid)) {
      skipped[e.path] = kReasonTooLarge;
      continue;
    }
    // The facts as the worktree file or the map gives them.
    struct factsOf {
      const std::string& digest;
      int64_t size;
      bool binary, lfsPointer;
    };
    auto learnt = facts.find(e.oid);
    const fileFacts* same = learnt == facts.end() ? sameFile[k] : nullptr;
    if (!same && learnt == facts.end()) return base::Failf("baseline object {} unread", e.oid);
    const factsOf f = same ? factsOf{*same->digest, same->file->size, same->file->binary, same->file->lfsPointer}
                           : factsOf{learnt->second.digest, learnt->second.size, learnt->second.binary,
                                     learnt->second.lfsPointer};
    if (f.binary) {
      skipped[e.path] = kReasonBinary;
      continue;
    }
    if (auto held = early.contents.find(f.digest); held != early.contents.end()) {
      m.Blobs.try_emplace(f.digest, std::move(held->second));
      early.contents.erase(held);
    }
    store_->add(f.digest, {f.size, f.lfsPointer}, {}, e.oid);
    if (counted.insert(f.digest).second) {
      total += f.size;
      if (total > contentLimit) return base::Failf("baseline content exceeds {} MiB", contentLimit / kCaptureMiB);
    }
    m.Base.push_back({e.path, f.digest, e.mode});
  }
  // Git's tree order differs from byte order only around names that
  // continue past a directory's name.
  auto byPathOrder = [](const Entry& a, const Entry& b) { return a.Path < b.Path; };
  if (!std::is_sorted(m.Base.begin(), m.Base.end(), byPathOrder)) std::sort(m.Base.begin(), m.Base.end(), byPathOrder);
  // A content is held or stored, never both.
  if (!m.Blobs.empty()) store_->retain([&](const std::string& hash) { return !m.Blobs.contains(hash); });
  // Saved beside the checks of the manifest, or on the way out when the
  // capture fails before them.
  cache_ = std::move(cache);
  files_ = std::move(files);
  learnt_ = true;
  return base::Ok();
}

void capturer::saveLearnt() {
  if (!learnt_) return;
  learnt_ = false;
  (void)cache_.save();
  (void)files_.save();
}

base::Status capturer::run(Capture& out) {
  const bool ws = opts_.Workspace;
  VELMOR_ASSIGN(std::string dir, absoluteDir(opts_.Dir));
  // HEAD and the refs a base comes from are asked from dir itself while
  // Git is asked which worktree holds it: from the same directory Git
  // finds the same repository. Outside any repository the answer is not
  // used (the capture then pairs dir with a Git directory of its own).
  base::Result<workspaceResult> reader = base::Fail("worktree not looked for");
  base::Result<gitReader::headAndRefs> headFromDir = base::Fail("HEAD not asked");
  if (auto plain = plainWorkspaceReader(ctx_, opts_.Env, dir, ws)) {
    // Read from the repository's files: HEAD is asked below, beside the
    // listings.
    reader = std::move(*plain);
  } else {
    base::Concurrently({[&] { reader = workspaceReader(ctx_, opts_.Env, dir, ws); },
                  [&] { headFromDir = gitReader{ws, ctx_, opts_.Env, dir, {}}.resolveHeadAndRefs(); }});
  }
  if (!reader) return base::Fail(reader.error());
  workspaceResult w = std::move(*reader);
  const gitReader& r = w.reader;
  r_ = &r;
  const gitLimits& lim = limitsForWorkspace(ws);

  // Independent `git` questions are asked at the same time: each is a
  // process start and a wait. Their answers are still looked at in a fixed
  // order, so the first failure reported is the same as when asked one by
  // one.
  base::Result<std::map<std::string, std::optional<std::string>>> settingsRead = settings_;
  base::Result<std::string> branchRead = std::string();
  base::Result<worktreeListing> listingRead = worktreeListing{};
  base::Result<gitReader::headAndRefs> headRead = gitReader::headAndRefs{};
  base::Result<std::string> baseRead = std::string();
  base::Result<std::vector<gitTreeEntry>> headTreeRead = std::vector<gitTreeEntry>{};
  base::Result<std::vector<gitTreeEntry>> baseTreeRead = std::vector<gitTreeEntry>{};
  const std::string explicitBase = base::TrimSpace(opts_.Base);
  // The index, read beside Git's listing of untracked files, serves the
  // listing and HEAD's tree alike; the listing goes first so that, run one
  // after another for want of threads, the tree never waits for it.
  std::optional<std::vector<gitTreeEntry>> cachedTree;  // set before indexRead
  std::promise<std::shared_ptr<const gitIndex>> indexRead;
  std::shared_future<std::shared_ptr<const gitIndex>> indexReady = indexRead.get_future().share();
  // The commits and their trees are one chain of questions; the listings
  // and settings go beside it.
  auto commitsAndTrees = [&] {
    headRead = r.gitDir.empty() && headFromDir ? std::move(headFromDir) : r.resolveHeadAndRefs();
    if (!headRead) return;
    baseRead = r.baselineOf(explicitBase, *headRead);
    if (!baseRead) return;
    const std::string& head = headRead->head;
    const std::string& baseCommit = *baseRead;
    base::Concurrently({[&] {
                    if (head.empty()) return;
                    std::shared_ptr<const gitIndex> index = indexReady.get();
                    headTreeRead = r.headTreeEntries(*headRead, index, std::move(cachedTree));
                  },
                  [&] {
                    if (!baseCommit.empty() && baseCommit != head) baseTreeRead = r.treeEntries(baseCommit);
                  }});
  };
  // A scan's untracked files may come from what an earlier one recorded
  // of Git's listing (see untrackedRecord).
  const bool scanning = ws && !opts_.Initial;
  std::optional<untrackedSettings> untrackedInputs;
  untrackedRecord untrackedRecorded;
  if (scanning && !learntPath("").empty() && r.gitDir.empty() && !r.plainCommonDir.empty()) {
    untrackedInputs = readUntrackedSettings(r.env, r.plainCommonDir, r.root);
    if (untrackedInputs) untrackedRecorded = untrackedRecord::Load(learntPath(".untracked"));
  }
  const untrackedProof proof{untrackedRecorded.empty() ? nullptr : &untrackedRecorded,
                             untrackedInputs ? &*untrackedInputs : nullptr};
  base::Concurrently({[&] {
                  bool handed = false;
                  listingRead = r.worktreeFiles([&](const std::shared_ptr<const gitIndex>& index) {
                    handed = true;
                    // While Git lists the untracked files and resolves
                    // HEAD, the capture's own thread (on the main thread
                    // its heap is on huge pages, where many small blocks
                    // cost least) makes the files of the tree the index
                    // records, most often HEAD's, and reads the scan's
                    // starting points, for the index's object format.
                    if (index) cachedTree = r.cachedTreeEntries(*index);
                    indexRead.set_value(index);
                    if (!ws || opts_.Initial) return;
                    cache_ = loadCache(r.oidHexLen);
                    files_ = loadWorktreeFacts();
                    loadedFor_ = r.oidHexLen;
                  }, proof);
                  // HEAD's tree waits for it, read or not.
                  if (!handed) indexRead.set_value(nullptr);
                },
                commitsAndTrees,
                [&] {
                  settingsRead = r.settings(
                      {"core.sparsecheckout", "core.autocrlf", "user.name", "user.email", "remote.origin.url"});
                },
                [&] { branchRead = r.branch(); }});
  if (settingsRead) {
    auto sparse = settingsRead->find("core.sparsecheckout");
    if (sparse != settingsRead->end() && gitBool(sparse->second)) {
      return base::Fail("sparse worktrees are unsupported; review a full checkout");
    }
    settings_ = std::move(*settingsRead);
  }
  branch_ = branchRead ? std::move(*branchRead) : std::string();
  if (!headRead) return base::Fail(headRead.error());
  const std::string head = std::move(headRead->head);
  if (!baseRead) return base::Fail(baseRead.error());
  const std::string baseCommit = std::move(*baseRead);
  this->baseCommit = baseCommit;
  const bool baseIsHead = baseCommit == head;

  std::vector<gitTreeEntry> headTree;
  std::unordered_map<std::string_view, const gitTreeEntry*> headMap;
  if (!head.empty()) {
    if (!headTreeRead) return base::Fail(headTreeRead.error());
    headTree = std::move(*headTreeRead);
    headMap.reserve(headTree.size());
    for (const auto& e : headTree) headMap.emplace(e.path, &e);
  }
  VELMOR_ASSIGN(fileLimit_, reviewFileLimit(ws, opts_.Env));
  if (!listingRead) return base::Fail(listingRead.error());
  const worktreeListing listing = std::move(*listingRead);
  const bool indexClean = sameGitTree(listing.tracked, headMap);

  VELMOR_ASSIGN(base::ConfinedRoot opened, base::ConfinedRoot::Open(r.root));
  sharedRoot_ = std::make_shared<const base::ConfinedRoot>(std::move(opened));
  const base::ConfinedRoot& root = *sharedRoot_;
  root_ = &root;

  std::vector<gitTreeEntry> otherBaseTree;
  if (!baseCommit.empty() && !baseIsHead) {
    if (!baseTreeRead) return base::Fail(baseTreeRead.error());
    otherBaseTree = std::move(*baseTreeRead);
  }
  const std::vector<gitTreeEntry>& baseTree = baseCommit.empty() ? otherBaseTree : baseIsHead ? headTree : otherBaseTree;

  Manifest m{.Version = 1, .Scope = "worktree", .BaseRef = baseCommit, .HeadRef = head};

  std::string policy;
  if (ws) {
    VELMOR_ASSIGN(policy, readIgnorePolicy(root));
    // Without an ignore file nothing is excluded by one: the paths are not
    // gathered for it.
    if (!policy.empty()) {
      std::vector<std::string> policyCandidates;
      policyCandidates.reserve(baseTree.size() + listing.candidates.size());
      for (const auto& e : baseTree) policyCandidates.push_back(e.path);
      policyCandidates.insert(policyCandidates.end(), listing.candidates.begin(), listing.candidates.end());
      if (opts_.Initial) {
        for (const auto& e : opts_.Initial->Target) policyCandidates.push_back(e.Path);
      }
      VELMOR_ASSIGN(skipped, r.ignoredPaths(policy, policyCandidates));
    }
    skippedReady = true;
    if (opts_.Initial) {
      std::vector<std::string> initialPaths;
      for (const auto& e : opts_.Initial->Target) {
        if (!skipped.contains(e.Path)) initialPaths.push_back(e.Path);
      }
      VELMOR_TRY(r.excludeGitIgnoredInitial(root, skipped, initialPaths));
    }
    if (opts_.InitialSkipped) {
      for (const auto& [path, reason] : *opts_.InitialSkipped) {
        if (reason != kReasonIgnoreFile && !skipped.contains(path)) skipped.emplace(path, reason);
      }
    }
  }
  SkipMap* skippedPtr = ws ? &skipped : nullptr;

  // Base side. A base object whose id equals the Git blob id of the
  // worktree file at its path has the same bytes: they are taken from that
  // read instead of from Git.
  bool hashesKnown = true;
  oidLen_ = !baseCommit.empty() ? baseCommit.size() : head.size();
  bool dirty = !indexClean;
  // Once every content is known: entries with a reason go, and the
  // manifest's checks, its encoded size and its tree hashes are work of
  // our own, done beside the save of what the scan learnt. Only a manifest
  // that passes the checks and the second listing is handed out.
  base::Status valid = base::Ok();
  int64_t encodedSize = 0;
  auto settle = [&]() -> base::Status {
    if (ws) {
      auto excluded = [&](const Entry& e) { return skipped.contains(e.Path); };
      const std::size_t entries = m.Base.size() + m.Target.size();
      std::erase_if(m.Base, excluded);
      std::erase_if(m.Target, excluded);
      // The scan gives a content only to an entry it keeps: unless entries
      // went since, every content it gave is still named.
      if (!scanning || m.Base.size() + m.Target.size() != entries) {
        std::unordered_set<std::string_view> named;
        for (const auto& e : m.Base) named.insert(e.Hash);
        for (const auto& e : m.Target) named.insert(e.Hash);
        std::erase_if(m.Blobs, [&](const auto& kv) { return !named.contains(kv.first); });
        if (store_) store_->retain([&](const std::string& hash) { return named.contains(hash); });
      }
      if (store_) m.Stored = store_;
      if (opts_.ListIgnored) {
        VELMOR_ASSIGN(std::vector<std::string> ignored, r.ignoredUntracked());
        for (auto& p : ignored) skipped[p] = kReasonGitIgnored;
      }
    }
    for (const auto& [path, reason] : skipped) headMap.erase(path);
    base::Concurrently({[&] { valid = hashesKnown ? validateWithKnownHashes(m, ws) : validate(m, ws); },
                  [&] {
                    encodedSize = EncodedSize(m);
                    out.BaseTreeHash = TreeHash(m.Base);
                    out.TargetTreeHash = TreeHash(m.Target);
                  },
                  [&] {
                    saveLearnt();
                    // Git listed the untracked files: what proves its listing
                    // is recorded for the next scan.
                    if (untrackedInputs && !listing.untrackedFromRecord && listing.listedAt.tv_sec != 0) {
                      (void)saveUntrackedRecord(learntPath(".untracked"), r.root, listing.untracked, listing.index,
                                                *untrackedInputs, listing.listedAt,
                                                [&](const std::vector<std::string>& dirs) {
                                                  return r.excludedDirectories(dirs);
                                                });
                    }
                  }});
    return base::Ok();
  };
  // The second listing, which shows files that came or went meanwhile, is
  // a wait on `git`: it is taken beside the reading of the files when they
  // are scanned, else beside the settling.
  base::Result<worktreeListing> againRead = worktreeListing{};
  base::Result<std::string> headAgainRead = std::string();
  base::Status settled = base::Ok();
  if (scanning) {
    base::Status scannedSides = base::Ok();
    base::Concurrently({[&] {
                    scannedSides = scanSides(m, baseTree, baseIsHead, headMap, listing, dirty);
                    if (scannedSides) settled = settle();
                  },
                  [&] {
                    // The settings as they are now: a rule changed meanwhile
                    // is Git's to apply.
                    std::optional<untrackedSettings> now;
                    if (listing.untrackedFromRecord) now = readUntrackedSettings(r.env, r.plainCommonDir, r.root);
                    againRead = r.worktreeOutputs(&listing, {proof.record, now ? &*now : nullptr});
                  },
                  [&] { headAgainRead = workspaceHeadAgain(r, head); }});
    VELMOR_TRY(scannedSides);
  } else {
    std::unordered_set<std::string_view> withOid;
    for (const auto& e : baseTree) withOid.insert(e.path);
    for (const auto& [p, e] : headMap) withOid.insert(p);
    readAllAhead(listing.candidates, withOid);
    if (base::Error e = ctx_.Err()) return base::Fail(e);
    VELMOR_TRY(checkinAhead(listing));
    if (!baseCommit.empty()) {
      auto source = [this](const gitTreeEntry& e) { return fromWorktree(e); };
      VELMOR_ASSIGN(m.Base, r.readTreeEntries(m.Blobs, skippedPtr, baseTree, fileLimit_, source));
    } else if (opts_.Initial) {
      for (const auto& e : opts_.Initial->Target) {
        if (ws && skipped.contains(e.Path)) continue;
        m.Base.push_back(e);
        if (auto b = opts_.Initial->Blobs.find(e.Hash); b != opts_.Initial->Blobs.end()) m.Blobs.emplace(b->first, b->second);
      }
      hashesKnown = false;
    }

    int64_t total = 0;
    for (const auto& [h, b] : m.Blobs) total += static_cast<int64_t>(b.size());

    for (const std::string& path : listing.candidates) {
      if (base::Error e = ctx_.Err()) return base::Fail(e);
      if (ws && skipped.contains(path)) continue;
      auto it = ahead_.find(path);
      readAhead now;
      if (it == ahead_.end()) {
        now.file = readWorktreeFile(root, path, fileLimit_);
        if (now.file) {
          now.binary = ws && binarySource(now.file->contents);
          if (!now.binary) now.digest = Digest(now.file->contents);
          VELMOR_TRY(checkinOne(listing, path, now));
        }
      }
      readAhead& a = it == ahead_.end() ? now : *it->second;
      if (!a.file) {
        const base::Error& err = a.file.error();
        if (ws && err.Is(ErrFileTooLarge())) {
          skipped[path] = kReasonTooLarge;
          continue;
        }
        if (err.Is(ErrSourceSymlink()) || base::IsNotExist(err)) continue;
        return base::Fail(base::Error::Wrap(err, fmt::format("capture {}", base::Quote(path))));
      }
      // A taken file is the base entry's object: its contents are among
      // the blobs and were tested there (a binary one has a reason by now).
      if (ws && a.binary) {
        skipped[path] = kReasonBinary;
        continue;
      }
      const std::string& mode = a.file->mode;
      auto hm = headMap.find(path);
      std::string oid;
      if (hm != headMap.end() && hm->second->mode == mode) {
        // The read-ahead hashed in the base commit's object format, which
        // is HEAD's: one repository has one format.
        oid = a.oid.size() == head.size() || a.taken ? a.oid : gitBlobHash(a.file->contents, head.size());
      }
      if (!a.taken && !m.Blobs.contains(a.digest)) {
        total += static_cast<int64_t>(a.file->contents.size());
        m.Blobs.emplace(a.digest, std::move(a.file->contents));
        if (total > lim.content) return base::Failf("snapshot content exceeds {} MiB", lim.content / kCaptureMiB);
      }
      m.Target.push_back({path, a.digest, mode});
      if (hm == headMap.end() || hm->second->mode != mode || oid != hm->second->oid) dirty = true;
    }
    ahead_.clear();
    aheadStore_.clear();

    base::Concurrently({[&] { settled = settle(); }, [&] { againRead = r.worktreeFiles(); },
                  [&] { headAgainRead = workspaceHeadAgain(r, head); }});
  }
  VELMOR_TRY(settled);
  if (!againRead) return base::Fail(againRead.error());
  if (!headAgainRead) return base::Fail(headAgainRead.error());
  const bool cameOrWent = scanning ? againRead->untracked != listing.untracked
                                   : againRead->candidates != listing.candidates;
  if (*headAgainRead != head || againRead->index != listing.index || cameOrWent) {
    return base::Fail(worktreeChanged());
  }
  if (ws) {
    VELMOR_ASSIGN(std::string policyAgain, readIgnorePolicy(root));
    if (policyAgain != policy) return base::Fail(policyChanged());
  }
  if (m.Target.size() != headMap.size()) dirty = true;

  if (!valid) {
    return base::Fail(base::Error::Wrapf(
        valid.error(), fmt::format("cannot review snapshot: {} ({})", valid.error().message(),
                                   remedyFor(valid.error(), m, listing.tracked, limitsFor(ws).Entries))));
  }
  if (encodedSize > lim.encoded) {
    encodedTooLarge = true;
    return base::Failf("encoded snapshot exceeds {} MiB", lim.encoded / kCaptureMiB);
  }
  if (holdsContents(opts_.Output)) VELMOR_TRY(Materialize(ctx_, m));
  switch (opts_.Output) {
    case CaptureOutput::kEncoded:
      out.Bytes = EncodeReleasingBlobs(m, &out.Digest);
      break;
    case CaptureOutput::kEncodedAndManifest:
      out.Bytes = Encode(m);
      out.Digest = Digest(out.Bytes);
      out.Snapshot = std::make_shared<const Manifest>(std::move(m));
      break;
    case CaptureOutput::kManifest:
      out.Snapshot = std::make_shared<const Manifest>(std::move(m));
      break;
    case CaptureOutput::kDigestAndManifest: {
      // The contents are read once more for the digest: a file edited
      // since the scan is a worktree still changing.
      auto digest = EncodedDigest(ctx_, m);
      if (!digest) return base::Fail(digest.error().Is(ErrFileChanged()) ? worktreeChanged() : digest.error());
      out.Digest = std::move(*digest);
      out.Snapshot = std::make_shared<const Manifest>(std::move(m));
      break;
    }
  }

  out.Source.HeadSHA = head;
  out.Source.Dirty = dirty;
  out.Source.Repository = LocalRepositoryIdentifier(r.root);
  out.Source.Branch = branch_;
  if (auto remote = settings_.find("remote.origin.url"); remote != settings_.end() && remote->second) {
    if (std::string id = RepositoryIdentifier(base::TrimSpace(*remote->second)); !id.empty()) out.Source.Repository = id;
  }
  out.GitIdentity = gitReader::identityOf(settings_);
  out.Skipped = std::move(skipped);
  return base::Ok();
}

}  // namespace

base::Status CaptureWorktree(const base::Context& ctx, CaptureOptions opts, Capture& out) {
  // Its listings and maps are thousands of small blocks on this thread.
  base::PreferHugePagesOnMainHeap();
  out = Capture{};
  capturer c(ctx, opts);
  base::Status st = c.run(out);
  c.saveLearnt();
  if (!st) {
    st = base::Fail(MissingBaseContent(st.error(), c.baseCommit));
    out = Capture{};
    if (c.skippedReady && !c.encodedTooLarge) out.Skipped = std::move(c.skipped);
  }
  return st;
}

}  // namespace velmor::sourcesnapshot
