#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "base/text_filter.h"
#include "paths/paths.h"
#include "reviewloop/manifest_blobs.h"
#include "reviewloop/runner.h"
#include "watch/store.h"

namespace velmor::reviewloop {

namespace upload_cache {

// Per entry: the longest path, the hash, the mode and the JSON around them.
constexpr int64_t kEntryBytes = 4096 + 256;

// Written straight to text: a document tree of two trees' tens of
// thousands of entries cost the upload as much time as its requests.
void appendTree(std::string& out, const ferrowick::WorkspaceTree& t) {
  out += "{\"RepositoryID\":";
  base::AppendQuoted(out, t.RepositoryID);
  out += ",\"SnapshotID\":";
  base::AppendQuoted(out, t.SnapshotID);
  out += ",\"Entries\":[";
  bool first = true;
  for (const auto& e : t.Entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    base::AppendQuoted(out, e.Path);
    out += ",\"hash\":";
    base::AppendQuoted(out, e.Hash);
    out += ",\"mode\":";
    base::AppendQuoted(out, e.Mode);
    out += '}';
  }
  out += "]}";
}

std::string cacheText(const ferrowick::WorkspaceTree& base, const ferrowick::WorkspaceTree& head) {
  std::size_t size = 256;
  for (const auto* t : {&base, &head}) {
    for (const auto& e : t->Entries) size += e.Path.size() + e.Hash.size() + e.Mode.size() + 32;
  }
  std::string out;
  out.reserve(size);
  out += "{\"Base\":";
  appendTree(out, base);
  out += ",\"Head\":";
  appendTree(out, head);
  out += '}';
  return out;
}

struct cachedEntry {
  std::string path, hash, mode;
};
struct cachedTree {
  std::string RepositoryID, SnapshotID;
  std::vector<cachedEntry> Entries;
};
struct cachedFile {
  cachedTree Base, Head;
};

base::Status DecodeJSON(base::ObjectReader& r, cachedEntry& e) {
  r.Field("path", e.path);
  r.Field("hash", e.hash);
  r.Field("mode", e.mode);
  return r.Finish();
}
base::Status DecodeJSON(base::ObjectReader& r, cachedTree& t) {
  r.Field("RepositoryID", t.RepositoryID);
  r.Field("SnapshotID", t.SnapshotID);
  r.Field("Entries", t.Entries);
  return r.Finish();
}
base::Status DecodeJSON(base::ObjectReader& r, cachedFile& f) {
  r.Field("Base", f.Base);
  r.Field("Head", f.Head);
  return r.Finish();
}

// The cache as this program writes it, read token by token: a document of
// another shape (written by hand, or by a release that spells it
// differently) is left to the record decoder.
std::optional<cachedFile> readWritten(std::string_view data) {
  base::JSONTokenizer tok(data);
  // One token reused throughout: its text keeps its room, so keys and
  // marks cost no allocation; only the values kept are copied out.
  base::JSONToken t;
  auto is = [&](base::JSONTokenKind kind) { return tok.Read(t) && t.kind == kind; };
  auto next = [&](base::JSONTokenKind kind) -> bool { return is(kind); };
  auto key = [&](std::string_view name) { return is(base::JSONTokenKind::String) && t.text == name; };
  auto value = [&](std::string& out) {
    if (!is(base::JSONTokenKind::String)) return false;
    out.assign(t.text);
    return true;
  };
  auto tree = [&](cachedTree& tr) -> bool {
    if (!next(base::JSONTokenKind::BeginObject) || !key("RepositoryID") || !value(tr.RepositoryID)) return false;
    if (!key("SnapshotID") || !value(tr.SnapshotID)) return false;
    if (!key("Entries") || !next(base::JSONTokenKind::BeginArray)) return false;
    while (tok.More()) {
      cachedEntry e;
      if (!next(base::JSONTokenKind::BeginObject) || !key("path") || !value(e.path)) return false;
      if (!key("hash") || !value(e.hash) || !key("mode") || !value(e.mode)) return false;
      if (!next(base::JSONTokenKind::EndObject)) return false;
      tr.Entries.push_back(std::move(e));
    }
    return next(base::JSONTokenKind::EndArray) && next(base::JSONTokenKind::EndObject);
  };
  cachedFile f;
  if (!next(base::JSONTokenKind::BeginObject) || !key("Base") || !tree(f.Base) || !key("Head") || !tree(f.Head) ||
      !next(base::JSONTokenKind::EndObject) || tok.More()) {
    return std::nullopt;
  }
  return f;
}

base::Result<ferrowick::WorkspaceTree> fromCached(cachedTree t) {
  if (static_cast<int64_t>(t.Entries.size()) > sourcesnapshot::WorkspaceLimits().Entries) {
    return base::Fail("upload cache holds too many entries");
  }
  ferrowick::WorkspaceTree out{std::move(t.RepositoryID), std::move(t.SnapshotID), {}};
  out.Entries.reserve(t.Entries.size());
  for (auto& e : t.Entries) out.Entries.push_back({std::move(e.path), std::move(e.hash), std::move(e.mode)});
  return out;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

int64_t blobBytes(const sourcesnapshot::Manifest& m) { return sourcesnapshot::ContentBytes(m); }

// Uploads one side; every entry is described with its recorded size, and
// only the contents the service asks for are read.
base::Result<ferrowick::WorkspaceTree> uploadSide(const base::Context& ctx, ferrowick::Service& service,
                                                  std::string_view token, std::string_view repository,
                                                  const sourcesnapshot::Manifest& m,
                                                  const std::vector<sourcesnapshot::Entry>& side,
                                                  const ferrowick::WorkspaceTree* previous,
                                                  const ferrowick::WorkspaceUploadProgress& progress) {
  return service.UploadWorkspaceIncremental(ctx, token, repository, side, manifestBlobs(m), previous, progress);
}

// "1.234s", "250ms", "2m3.5s": elapsed time rounded to the millisecond.
std::string elapsedText(std::chrono::milliseconds d) { return base::FormatDuration(d); }

}  // namespace upload_cache

const base::Error& ErrRepositoryMismatch() {
  static const base::Error e = base::Error::Sentinel("base and current repository do not match");
  return e;
}

int64_t uploadCacheLimit() { return 2 * sourcesnapshot::WorkspaceLimits().Entries * upload_cache::kEntryBytes; }

base::Result<uploadCache> readUploadCache(const std::string& path) {
  VELMOR_ASSIGN(std::string data, base::ReadRegularFile(path, static_cast<std::size_t>(uploadCacheLimit())));
  upload_cache::cachedFile file;
  if (auto written = upload_cache::readWritten(data)) {
    file = std::move(*written);
  } else {
    VELMOR_ASSIGN(base::JSON doc, base::Parse(data));
    std::string().swap(data);
    VELMOR_TRY(base::Decode(doc, file));
  }
  uploadCache cache;
  VELMOR_ASSIGN(cache.Base, upload_cache::fromCached(std::move(file.Base)));
  VELMOR_ASSIGN(cache.Head, upload_cache::fromCached(std::move(file.Head)));
  return cache;
}

base::Status mergeUploadCache(const std::string& path, const ferrowick::WorkspaceTree* base,
                              const ferrowick::WorkspaceTree* head) {
  return watch::Locked(upload_cache::dirName(path), upload_cache::baseName(path), [&]() -> base::Status {
    // A stored cache that cannot be read (torn, damaged, over the bound)
    // is replaced: refusing to overwrite it would keep every later upload
    // complete for good.
    // With both trees given nothing of the stored file is kept.
    uploadCache stored;
    if (base == nullptr || head == nullptr) {
      if (auto read = readUploadCache(path)) stored = std::move(*read);
    }
    const ferrowick::WorkspaceTree& b = base != nullptr ? *base : stored.Base;
    const ferrowick::WorkspaceTree& h = head != nullptr ? *head : stored.Head;
    // Not flushed: a cache lost at a power cut costs one complete upload,
    // and a torn one reads as no cache and is replaced by the next save.
    return base::WriteFileAtomic(path, upload_cache::cacheText(b, h),
                                 {.mode = 0600, .create_dir = true, .dir_mode = 0700, .temp_prefix = ".watch-"});
  });
}

base::Status dropUploadCache(const std::string& path) {
  return watch::Locked(upload_cache::dirName(path), upload_cache::baseName(path), [&]() -> base::Status {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::Error::Errno("remove", path, errno));
    return base::Ok();
  });
}

std::string formatUploadBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit < 2) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

void uploadProgressDisplay::update(std::string_view stage, int64_t, int64_t bytes, std::chrono::milliseconds) {
  std::lock_guard lk(mu_);
  auto now = now_ ? now_() : std::chrono::system_clock::now();
  if (lastReport_ == std::chrono::system_clock::time_point{}) lastReport_ = now;
  int64_t inFlight = 0;
  auto capped = [&](int64_t b) { return std::max<int64_t>(0, std::min(b, total_)); };
  if (stage == "transfer_total") {
    total_ = bytes;
    finished_ = false;
    return;
  } else if (stage == "transfer") {
    if (finished_) return;
    inFlight = capped(bytes);
  } else if (stage == "transfer_done") {
    if (finished_) return;
    sent_ += capped(bytes);
    finished_ = true;
  } else {
    return;
  }
  if (now - lastReport_ < std::chrono::seconds(5)) return;
  int64_t amount = sent_ + inFlight;
  if (amount == 0) return;
  reported_ = std::max(reported_, amount);
  log_(fmt::format("{}: sending contents \u00b7 {} sent so far", label_, formatUploadBytes(reported_)));
  lastReport_ = now;
}

namespace upload_log {

// A log line quotes service text and checkout file names: every control
// and format character goes (a newline would forge a line, an escape
// sequence would drive the terminal that shows the log, a bidi override
// would reorder it), invalid UTF-8 becomes U+FFFD.
std::string oneLine(std::string_view s) { return base::FilterControls(s, {.replace_invalid = true}); }

}  // namespace upload_log

void Runner::writeLine(std::string_view level, const std::string& raw) const {
  if (Output == nullptr) return;
  std::string message = upload_log::oneLine(raw);
  time_t t = std::chrono::system_clock::to_time_t(now());
  struct tm local {};
  ::localtime_r(&t, &local);
  std::string line = fmt::format("[{}{:02}:{:02}:{:02}] {}\n", level, local.tm_hour, local.tm_min, local.tm_sec, message);
  // One write per line, so that lines of loops sharing a writer never mix.
  Output->write(line.data(), static_cast<std::streamsize>(line.size()));
  Output->flush();
  Output->clear();
}

Runner Runner::ForUploads(std::shared_ptr<ferrowick::Service> service, std::string stateRoot, std::string apiURL,
                          std::string profile, std::string token, std::ostream* output,
                          base::Environment env) {
  Runner r;
  r.Env = std::move(env);
  r.Root = std::move(stateRoot);
  r.Config.API = std::move(apiURL);
  r.Config.Profile = std::move(profile);
  r.Token = std::move(token);
  r.Service = std::move(service);
  r.Output = output;
  return r;
}

std::string Runner::uploadCachePath(const std::string& checkout, const std::string& repository) const {
  return watch::RecordPath(Root, "uploads", watch::Key({Config.API, Config.Profile, Token, checkout, repository}));
}

base::Result<UploadedSnapshots> Runner::UploadSnapshots(const base::Context& ctx, const std::string& checkout,
                                                        const std::string& repository,
                                                        const sourcesnapshot::Manifest& manifest,
                                                        base::TaskGroup* saveOn) const {
  if (!Service) return base::Fail("watch runner has no service client");
  const auto start = now();
  const std::string label = upload_cache::baseName(checkout);
  logf("{}: preparing local checkout contents and sending only what's needed to Velmor for analysis ({} source).",
       label, formatUploadBytes(upload_cache::blobBytes(manifest)));

  const std::string cachePath = uploadCachePath(checkout, repository);
  uploadCache cache;
  if (auto read = readUploadCache(cachePath)) cache = std::move(*read);

  uploadProgressDisplay display([this](const std::string& line) { logf("{}", line); }, label, Now, start);
  std::atomic<int64_t> filesSent{0}, bytesSent{0}, completed{0};
  auto progressFor = [&](std::string treeLabel) -> ferrowick::WorkspaceUploadProgress {
    return [&, treeLabel](std::string_view stage, int64_t count, int64_t bytes, std::chrono::milliseconds elapsed) {
      display.update(stage, count, bytes, elapsed);
      if (stage == "proofs" && count > 0) {
        debugf("{}: reused {} ({} blobs) after verifying possession.", label, formatUploadBytes(bytes), count);
      }
      if (stage == "complete") {
        filesSent += count;
        bytesSent += bytes;
        ++completed;
      }
      debugf("{}: {} {}: {} files, {} bytes, {}", checkout, treeLabel, stage, count, bytes,
             upload_cache::elapsedText(elapsed));
    };
  };

  // A service that re-keyed the checkout answers "workspace repository
  // changed" to every description against the cached trees: drop the
  // cache so that the next upload is complete and succeeds.
  auto dropOnRekey = [&](const base::Error& e) {
    if (e.Is(ferrowick::ErrWorkspaceRepositoryChanged())) {
      if (!dropUploadCache(cachePath)) debugf("{}: upload cache could not be removed", checkout);
    }
  };

  const ferrowick::WorkspaceTree* previousBase = cache.Base.RepositoryID.empty() ? nullptr : &cache.Base;
  auto base = upload_cache::uploadSide(ctx, *Service, Token, repository, manifest, manifest.Base, previousBase,
                                      progressFor("baseline"));
  if (!base) {
    dropOnRekey(base.error());
    return base::Fail(base.error());
  }
  // The baseline alone is saved only when the current side fails: a
  // success saves both in one write.
  auto saveBase = [&] {
    if (!mergeUploadCache(cachePath, &*base, nullptr)) debugf("{}: baseline cache could not be saved", checkout);
  };

  const ferrowick::WorkspaceTree* previousHead = cache.Head.SnapshotID.empty() ? &*base : &cache.Head;
  auto head = upload_cache::uploadSide(ctx, *Service, Token, repository, manifest, manifest.Target, previousHead,
                                      progressFor("current checkout"));
  if (!head) {
    saveBase();
    dropOnRekey(head.error());
    return base::Fail(head.error());
  }
  if (base->RepositoryID != head->RepositoryID) {
    saveBase();
    return base::Fail(ErrRepositoryMismatch());
  }
  UploadedSnapshots uploaded{base->RepositoryID, base->SnapshotID, head->SnapshotID};
  auto save = [this, cachePath, checkout, trees = std::make_shared<std::pair<ferrowick::WorkspaceTree, ferrowick::WorkspaceTree>>(
                                             std::move(*base), std::move(*head))] {
    if (!mergeUploadCache(cachePath, &trees->first, &trees->second)) {
      debugf("{}: upload cache could not be saved", checkout);
    }
  };
  if (saveOn == nullptr || !saveOn->Spawn(std::function<void()>(save))) save();

  if (completed.load() >= 2) {
    double seconds = std::chrono::duration<double>(now() - start).count();
    if (bytesSent.load() > 0) {
      logf("{}: contents ready in {:.1f}s \u00b7 {} sent ({} files).", label, seconds,
           formatUploadBytes(bytesSent.load()), filesSent.load());
    } else {
      logf("{}: contents ready in {:.1f}s \u00b7 all content reused.", label, seconds);
    }
  }
  return uploaded;
}

base::Status Runner::uploadBaseline(const base::Context& ctx, const std::string& checkout,
                                    const std::string& repository, const sourcesnapshot::Manifest& manifest) const {
  if (!Service) return base::Ok();
  const std::string cachePath = uploadCachePath(checkout, repository);
  uploadCache cache;
  if (auto read = readUploadCache(cachePath)) cache = std::move(*read);
  uploadProgressDisplay display([this](const std::string& line) { logf("{}", line); },
                                upload_cache::baseName(checkout), Now, now());
  const ferrowick::WorkspaceTree* previous = cache.Base.RepositoryID.empty() ? nullptr : &cache.Base;
  auto base = upload_cache::uploadSide(
      ctx, *Service, Token, repository, manifest, manifest.Base, previous,
      [&](std::string_view stage, int64_t count, int64_t bytes, std::chrono::milliseconds elapsed) {
        display.update(stage, count, bytes, elapsed);
      });
  if (!base) {
    if (base.error().Is(ferrowick::ErrWorkspaceRepositoryChanged())) (void)dropUploadCache(cachePath);  // best effort
    return base::Fail(base.error());
  }
  return mergeUploadCache(cachePath, &*base, nullptr);
}

}  // namespace velmor::reviewloop
