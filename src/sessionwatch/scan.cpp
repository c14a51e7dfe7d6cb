#include "sessionwatch/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/parallel.h"
#include "paths/paths.h"
#include "sessionwatch/discovery.h"
#include "sessionwatch/fingerprint.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::sessionwatch {
namespace scan_cpp {

std::shared_ptr<const EditBaseline> shared(EditBaseline b) { return std::make_shared<const EditBaseline>(std::move(b)); }

// The baseline of a repository whose HEAD is known.
base::Result<std::shared_ptr<const EditBaseline>> baselineAt(const base::Context& ctx, const Worker& w,
                                                            const std::string& root, const std::string& head) {
  auto b = head.empty() ? directoryEditFiles(ctx, w.cfg.Env, root) : committedEditFiles(ctx, w.cfg.Env, root);
  if (!b) return base::Fail(b.error());
  return shared(std::move(*b));
}

// A repository seen for the first time: its fingerprint and, beside it
// (both walk the worktree, and the first scan is the watcher's start-up),
// its baseline as a worktree with a commit, kept when HEAD turns out to
// name one. A failed fingerprint leaves the repository for the next scan.
struct firstSight {
  base::Result<Fingerprint> fp = base::Fail("not taken");
  base::Result<std::shared_ptr<const EditBaseline>> baseline;
  sourcesnapshot::WorkspaceMemory looked;
};
firstSight firstLook(const base::Context& ctx, const Worker& w, const std::string& root) {
  base::Result<Fingerprint> fp = base::Fail("not taken");
  base::Result<EditBaseline> committed = base::Fail("not taken");
  sourcesnapshot::WorkspaceMemory looked;
  base::Concurrently({
      [&] { fp = fingerprintAndHead(ctx, w.cfg.Env, root, &looked); },
      [&] { committed = committedEditFiles(ctx, w.cfg.Env, root); },
  });
  firstSight out{std::move(fp), base::Fail("no fingerprint"), std::move(looked)};
  if (!out.fp) return out;
  if (out.fp->head.empty()) {
    out.baseline = baselineAt(ctx, w, root, "");
  } else if (committed) {
    out.baseline = shared(std::move(*committed));
  } else {
    out.baseline = base::Fail(committed.error());
  }
  return out;
}

// The last capture of a due repository, frozen so that the review that
// follows sees the worktree as it was at the stop.
void freezeCapture(const base::Context& ctx, Worker& w, const std::string& root, Repository& repo) {
  if (!w.capture) return;
  auto snap = w.capture(ctx, root, repo.baseline.get());
  if (snap) {
    repo.frozen = std::move(*snap);
    return;
  }
  repo.pending = false;
  if (snap.error().Is(sourcesnapshot::ErrNoChanges())) return;
  repo.result = Result{.Repository = root, .Status = std::string(kStatusUnavailable), .Error = snap.error().message()};
}

// A repository the watcher could not look at is reported with why, so that
// no review counts as complete without it; an ended context says nothing
// of the repository.
void lookedAt(const base::Context& ctx, Worker& w, const std::string& root, const base::Status& look) {
  if (look) {
    w.unreadable.erase(root);
  } else if (!ctx.Done()) {
    w.unreadable.insert_or_assign(root, look.error().message());
  }
}

// Whether dir (resolved) is one of the watched directories, the first of
// which is kept as configured.
bool watched(const Worker& w, const std::string& dir) {
  for (const auto& d : w.directories) {
    if (d == dir) return true;
    auto abs = paths::Absolute(d);
    if (!abs) continue;
    auto resolved = paths::ResolveLinks(*abs);
    if (resolved && *resolved == dir) return true;
  }
  return false;
}

// One directory of scan.
base::Status scanDirectory(const base::Context& ctx, Worker& w, const std::string& dir, ScanKind kind) {
  base::FileWatcher* watcher = kind == ScanKind::kFinal ? nullptr : w.watcher.get();
  VELMOR_ASSIGN(std::vector<std::string> roots, discoverAndWatch(ctx, w.cfg.Env, dir, watcher));
  for (const auto& root : roots) {
    auto known = w.repos.find(root);
    if (!w.allowed(ctx, root)) {
      if (known != w.repos.end()) {
        if (known->second.running && known->second.cancel) known->second.cancel();
        w.repos.erase(known);
      }
      w.unreadable.erase(root);
      continue;
    }
    // A repository that cannot be looked at now is left as it was; the
    // next scan tries again.
    if (known == w.repos.end()) {
      firstSight seen = firstLook(ctx, w, root);
      lookedAt(ctx, w, root, seen.fp ? base::Ok() : base::Fail(seen.fp.error()));
      if (!seen.fp) continue;
      VELMOR_ASSIGN(auto baseline, std::move(seen.baseline));
      Repository repo;
      repo.baseline = std::move(baseline);
      repo.observed = std::move(seen.fp->key);
      repo.looked = std::move(seen.looked);
      repo.pending = kind != ScanKind::kInitial;
      if (kind != ScanKind::kInitial) w.sourceChanged = true;
      known = w.repos.emplace(root, std::move(repo)).first;
      if (kind == ScanKind::kFinal && !w.cfg.RequireHypotheses) freezeCapture(ctx, w, root, known->second);
      continue;
    }
    auto fp = workspaceFingerprint(ctx, w.cfg.Env, root, &known->second.looked);
    lookedAt(ctx, w, root, fp ? base::Ok() : base::Fail(fp.error()));
    if (!fp) continue;
    if (known->second.observed != *fp) {
      known->second.observed = std::move(*fp);
      known->second.pending = true;
      w.sourceChanged = true;
    }
    if (kind == ScanKind::kFinal && known->second.pending && !w.cfg.RequireHypotheses) {
      freezeCapture(ctx, w, root, known->second);
    }
  }
  return base::Ok();
}

}  // namespace scan_cpp

const base::Error& ErrApprovalWithdrawn() {
  static const base::Error e = base::Error::Sentinel("upload approval was revoked or the installation was removed");
  return e;
}

base::Status scan(const base::Context& ctx, Worker& w, ScanKind kind) {
  if (w.cfg.ScanStarted) w.cfg.ScanStarted();
  if (!w.allowed(ctx, "")) return base::Fail(ErrApprovalWithdrawn());
  // A copy: nothing adds a directory during a scan, but the list must not
  // move under the loop if that ever changes.
  const std::vector<std::string> dirs = w.directories;
  // Each scan tells anew which repositories it cannot look at.
  const auto unreadable = std::move(w.unreadable);
  w.unreadable.clear();
  for (const auto& dir : dirs) {
    base::Status st = scan_cpp::scanDirectory(ctx, w, dir, kind);
    if (!st) {
      // A scan cut short has not looked again.
      for (const auto& [root, why] : unreadable) w.unreadable.try_emplace(root, why);
      return st;
    }
  }
  return base::Ok();
}

base::Status scanDirectory(const base::Context& ctx, Worker& w, const std::string& dir, ScanKind kind) {
  return scan_cpp::scanDirectory(ctx, w, dir, kind);
}

base::Status addDirectory(const base::Context& ctx, Worker& w, const std::string& dir) {
  if (!dir.starts_with('/')) return base::Fail("directory must be absolute");
  VELMOR_ASSIGN(std::string resolved, paths::ResolveLinks(dir));
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) return base::Fail(base::Error::Errno("stat", resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("path is not a directory");
  if (!w.allowed(ctx, "")) return base::Fail(ErrApprovalWithdrawn());
  if (scan_cpp::watched(w, resolved)) return base::Ok();

  VELMOR_ASSIGN(std::vector<std::string> roots, DiscoverRepositories(ctx, w.cfg.Env, resolved));
  if (roots.empty()) return base::Fail("no Git repositories found in directory");
  struct seen {
    std::string root;
    Fingerprint fp;
    sourcesnapshot::WorkspaceMemory looked;
  };
  std::vector<seen> fresh;
  for (const auto& root : roots) {
    if (!w.allowed(ctx, root)) return base::Fail("upload permission is required for " + root);
    if (w.repos.contains(root)) continue;
    sourcesnapshot::WorkspaceMemory looked;
    VELMOR_ASSIGN(Fingerprint fp, fingerprintAndHead(ctx, w.cfg.Env, root, &looked));
    fresh.push_back({root, std::move(fp), std::move(looked)});
  }
  if (w.watcher) VELMOR_TRY(watchDirectories(ctx, *w.watcher, resolved));
  for (auto& [root, fp, looked] : fresh) {
    VELMOR_ASSIGN(auto baseline, scan_cpp::baselineAt(ctx, w, root, fp.head));
    Repository repo;
    repo.baseline = std::move(baseline);
    repo.observed = std::move(fp.key);
    repo.looked = std::move(looked);
    w.repos.emplace(root, std::move(repo));
  }
  w.directories.push_back(std::move(resolved));
  return base::Ok();
}

}  // namespace velmor::sessionwatch
