// Filling upload packs: each blob read once, hashed and compressed into its
// own gzip member by a few workers, the members appended in list order by
// one filler thread, and each full pack handed to the calling thread, which
// sends it while the next one fills.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/task_group.h"
#include "ferrowick/workspace_upload.h"

namespace velmor::ferrowick {

namespace workspace_packs {

constexpr size_t kMaxBlobs = 4096;
constexpr size_t kMaxCompressed = size_t(4) << 20;
constexpr int64_t kMaxUncompressed = int64_t(16) << 20;

constexpr size_t kWorkers = 4;
// What one read hands the compressor and the hash.
constexpr size_t kReadPiece = size_t(256) << 10;
// Declared bytes taken by workers but not yet appended to a pack: what
// bounds the finished members waiting for their turn.
constexpr int64_t kReadAhead = int64_t(16) << 20;
// Bytes of members compressed for a later visit: kept ones count as they
// are, those still to be compressed by their declared size.
constexpr int64_t kKeptAhead = int64_t(8) << 20;
// Threads that compress what may never be asked for: fewer than the
// workers, so that the transfer running beside them, and whoever checks it
// on the same machine, keep a share of it.
constexpr size_t kGuessers = 2;

base::Status mismatch() { return base::Fail("pack source does not match manifest"); }

// One gzip member per blob at the fastest level, with no file name and a
// zero modification time (zlib's default header), through one compressor
// reset between blobs rather than set up anew.
class memberWriter {
 public:
  memberWriter() = default;
  ~memberWriter() {
    if (started_) deflateEnd(&zs_);
  }
  memberWriter(const memberWriter&) = delete;
  memberWriter& operator=(const memberWriter&) = delete;

  // Reads the blob, compresses it into out and checks that what was read
  // has the recorded hash and size. Once abandon is set (when given) the
  // blob is left half read, with a failure.
  base::Status Write(const base::Context& ctx, const WorkspaceBlobs& blobs, const workspaceMissing& m,
                     std::string& out, const std::atomic<bool>* abandon = nullptr) {
    if (!started_) {
      if (deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return base::Fail("start gzip");
      }
      started_ = true;
      scratch_.resize(kReadPiece);
    } else if (deflateReset(&zs_) != Z_OK) {
      return base::Fail("gzip blob");
    }
    out.clear();
    buf_.clear();
    auto recorded = blobs.Size(m.SHA);
    if (!recorded || *recorded != m.Size) return mismatch();
    int64_t read = 0;
    base::Status compressed;
    base::Status st = blobs.Read(ctx, m.SHA, scratch_, [&](std::string_view piece) -> base::Status {
      read += static_cast<int64_t>(piece.size());
      if (read > m.Size) return base::Fail("longer than recorded");
      if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) return base::Fail("abandoned");
      hash_.Update(piece);
      compressed = deflatePiece(piece, Z_NO_FLUSH, buf_);
      return compressed;
    });
    // Final also starts the hash over for the next blob, whatever happened.
    std::string digest = base::HexEncode(hash_.Final());
    if (!compressed) return compressed;
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (read > m.Size) return mismatch();
    if (!st) return base::Wrapped(st.error(), "pack source does not match manifest");
    VELMOR_TRY(deflatePiece({}, Z_FINISH, buf_));
    if (read != m.Size || digest != m.SHA) return mismatch();
    // A small member leaves in a string of its own size: members wait,
    // kept ahead or for their turn, and the compressor's room is several
    // times what a small blob gives. A large one leaves with the buffer,
    // whose room is small beside it, and is not held on to here.
    if (buf_.size() <= kReadPiece) {
      out.assign(buf_);
    } else {
      out = std::move(buf_);
      buf_ = std::string();
    }
    return base::Ok();
  }

 private:
  // Feeds piece to the compressor, growing out (never zero-filled) for as
  // long as the compressor has output to give.
  base::Status deflatePiece(std::string_view piece, int flush, std::string& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    for (;;) {
      size_t used = out.size();
      size_t room = std::max<size_t>(deflateBound(&zs_, zs_.avail_in), size_t(16) << 10);
      out.resize_and_overwrite(used + room, [](char*, size_t n) { return n; });
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&zs_, flush);
      out.resize(used + room - zs_.avail_out);
      if (rc == Z_STREAM_END) return base::Ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Fail("gzip blob");
      // Without finishing, the compressor is done once it has taken all the
      // input and left room unused.
      if (flush == Z_NO_FLUSH && zs_.avail_in == 0 && zs_.avail_out != 0) return base::Ok();
    }
  }

  z_stream zs_{};
  bool started_ = false;
  std::vector<char> scratch_;
  std::string buf_;  // the member being compressed
  base::Sha256Hasher hash_;
};

// The members in flight between the workers and the pack being filled.
// Workers take blobs in list order while the declared bytes ahead of the
// filler stay within kReadAhead; the filler takes finished members in the
// same order, and takes the next blob itself when no worker has (so a visit
// without threads to spare still ends). With blobs kept ahead, a blob whose
// member is kept is not read again, and once every blob of the visit is
// taken the workers go on to the upcoming ones, within kKeptAhead.
class memberQueue {
 public:
  memberQueue(const std::vector<workspaceMissing>& missing, workspacePackAhead* kept)
      : missing_(missing), kept_(kept) {
    if (kept_ == nullptr) return;
    // Kept members that neither this visit nor the next is likely to ask
    // for are let go; the rest count against the room for more.
    std::unordered_set<std::string_view> wanted;
    for (const auto& m : missing_) wanted.insert(m.SHA);
    for (const auto& m : kept_->Upcoming) wanted.insert(m.SHA);
    int64_t keptBytes = 0;
    for (auto it = kept_->Members.begin(); it != kept_->Members.end();) {
      if (wanted.contains(it->first)) {
        keptBytes += static_cast<int64_t>(it->second.size());
        ++it;
      } else {
        it = kept_->Members.erase(it);
      }
    }
    earlyRoom_ = kKeptAhead - keptBytes;
    std::unordered_set<std::string_view> listed;
    for (const auto& m : missing_) listed.insert(m.SHA);
    for (const auto& m : kept_->Upcoming) {
      if (!kept_->Members.contains(m.SHA) && listed.insert(m.SHA).second) upcoming_.push_back(&m);
    }
  }

  // The hashes in the order the workers read them.
  std::vector<std::string> ReadOrder() const {
    std::vector<std::string> order;
    order.reserve(missing_.size() + upcoming_.size());
    for (const auto& m : missing_) order.push_back(m.SHA);
    for (const auto* m : upcoming_) order.push_back(m->SHA);
    return order;
  }

  size_t Blobs() const { return missing_.size() + upcoming_.size(); }

  // A writer of an earlier visit, or a new one; handed back on Release.
  std::unique_ptr<memberWriter> Borrow() {
    if (kept_ != nullptr) {
      std::lock_guard lk(mu_);
      if (!kept_->Writers.empty()) {
        auto w = std::move(kept_->Writers.back());
        kept_->Writers.pop_back();
        return w;
      }
    }
    return std::make_unique<memberWriter>();
  }
  void Release(std::unique_ptr<memberWriter> w) {
    if (kept_ == nullptr) return;
    std::lock_guard lk(mu_);
    kept_->Writers.push_back(std::move(w));
  }

  // Runs until every blob is taken, one has failed or the queue stops.
  base::Status Work(const base::Context& ctx, const WorkspaceBlobs& blobs) {
    auto borrowed = Borrow();
    struct releaseOnExit {
      memberQueue& q;
      std::unique_ptr<memberWriter>& w;
      ~releaseOnExit() { q.Release(std::move(w)); }
    } release{*this, borrowed};
    memberWriter& writer = *borrowed;
    bool guessing = false;
    for (;;) {
      size_t k = 0;
      bool early = false;
      {
        std::unique_lock lk(mu_);
        takeKept();
        room_.wait(lk, [&] {
          return stopped_ || next_ >= missing_.size() || ahead_ == 0 || ahead_ + declared(next_) <= kReadAhead;
        });
        if (stopped_) return base::Ok();
        takeKept();
        if (next_ < missing_.size()) {
          k = take();
        } else if (nextEarly_ < upcoming_.size() &&
                   earlyTaken_ + std::max<int64_t>(upcoming_[nextEarly_]->Size, 0) <= earlyRoom_ &&
                   (guessing || guessers_ < kGuessers)) {
          if (!guessing) ++guessers_;
          guessing = true;
          k = nextEarly_++;
          earlyTaken_ += std::max<int64_t>(upcoming_[k]->Size, 0);
          early = true;
        } else {
          return base::Ok();
        }
      }
      if (early) {
        keepEarly(ctx, blobs, writer, *upcoming_[k]);
      } else {
        finish(k, compress(ctx, blobs, writer, k));
      }
    }
  }

  // The member of blob i (taken in order from 0), compressed by whoever
  // took it; the filler's own writer compresses it when nobody has.
  base::Result<std::string> Next(const base::Context& ctx, const WorkspaceBlobs& blobs, size_t i,
                                 memberWriter& own) {
    std::unique_lock lk(mu_);
    takeKept();
    awaited_ = i;
    ready_.wait(lk, [&] { return done_.contains(i) || next_ == i || ctx.Done(); });
    // A visit whose context has ended hands on no further pack.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!done_.contains(i)) {
      take();
      lk.unlock();
      auto member = compress(ctx, blobs, own, i);
      lk.lock();
      release(i);
      return member;
    }
    auto node = done_.extract(i);
    release(i);
    return std::move(node.mapped());
  }

  // Ends every wait; workers take nothing more and leave the blobs they
  // compress for a later visit.
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    abandon_.store(true, std::memory_order_relaxed);
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  int64_t declared(size_t i) const { return std::max<int64_t>(missing_[i].Size, 0); }

  // With mu_ held.
  size_t take() {
    ahead_ += declared(next_);
    return next_++;
  }

  // With mu_ held: the blobs next in line whose members are kept go
  // straight to the filler, without a worker's turn each.
  void takeKept() {
    if (kept_ == nullptr) return;
    while (next_ < missing_.size()) {
      auto node = kept_->Members.extract(missing_[next_].SHA);
      if (!node) return;
      const size_t k = take();
      done_.emplace(k, std::move(node.mapped()));
      if (k == awaited_) ready_.notify_one();
    }
  }

  // With mu_ held: blob i has left the queue, which makes room ahead.
  void release(size_t i) {
    ahead_ -= declared(i);
    room_.notify_all();
  }

  base::Result<std::string> compress(const base::Context& ctx, const WorkspaceBlobs& blobs, memberWriter& writer,
                                     size_t k) {
    if (kept_ != nullptr) {
      std::lock_guard lk(mu_);
      if (auto node = kept_->Members.extract(missing_[k].SHA)) return std::move(node.mapped());
    }
    std::string member;
    VELMOR_TRY(writer.Write(ctx, blobs, missing_[k], member));
    return member;
  }

  // A member for a later visit, kept only when the blob read back whole.
  void keepEarly(const base::Context& ctx, const WorkspaceBlobs& blobs, memberWriter& writer,
                 const workspaceMissing& m) {
    std::string member;
    if (!writer.Write(ctx, blobs, m, member, &abandon_)) return;
    std::lock_guard lk(mu_);
    kept_->Members.emplace(m.SHA, std::move(member));
  }

  void finish(size_t k, base::Result<std::string> member) {
    std::lock_guard lk(mu_);
    // After a failure nothing further is taken: the filler reaches it in
    // its turn, after the packs before it have gone out.
    if (!member) {
      stopped_ = true;
      room_.notify_all();
    }
    done_.emplace(k, std::move(member));
    // Only the member the filler waits for is worth waking it.
    if (k == awaited_) ready_.notify_one();
  }

  const std::vector<workspaceMissing>& missing_;
  workspacePackAhead* kept_;                       // guarded by mu_ while workers run
  std::vector<const workspaceMissing*> upcoming_;  // not kept, not of this visit
  size_t nextEarly_ = 0, guessers_ = 0;
  int64_t earlyTaken_ = 0, earlyRoom_ = 0;
  std::atomic<bool> abandon_{false};
  std::mutex mu_;
  std::condition_variable ready_;  // the filler's: its member is done
  std::condition_variable room_;   // the workers': room to take another blob
  size_t next_ = 0;
  size_t awaited_ = 0;
  int64_t ahead_ = 0;
  bool stopped_ = false;
  std::map<size_t, base::Result<std::string>> done_;
};

// Up to n workers on a queue, which is stopped before they are joined,
// whichever way their owner ends, and when the context ends. A worker that
// cannot start leaves its share to the others, or to the filler itself.
class queueWorkers {
 public:
  queueWorkers(const base::Context& ctx, memberQueue& queue, const WorkspaceBlobs& blobs, size_t n)
      : group_(ctx, kWorkers), queue_(queue), blobs_(blobs), stop_{queue},
        wake_(ctx.OnCancel([&queue] { queue.Stop(); })) {
    Start(n);
  }
  // Starts n more workers.
  void Start(size_t n) {
    for (size_t w = 0; w < n; ++w) {
      if (!group_.Spawn([this](const base::Context& wctx) { return queue_.Work(wctx, blobs_); })) break;
    }
  }
  base::Status Wait() { return group_.Wait(); }

 private:
  struct stopOnExit {
    memberQueue& q;
    ~stopOnExit() { q.Stop(); }
  };
  base::TaskGroup group_;
  memberQueue& queue_;
  const WorkspaceBlobs& blobs_;
  // After the group, so that it ends the workers' waits before the group
  // joins them.
  stopOnExit stop_;
  base::Context::Registration wake_;
};

// One full pack on its way from the filler to the caller.
struct filledPack {
  std::string data;
  std::vector<workspacePackEntry> entries;
};

// The one pack that waits between the filler and the caller: the filler
// fills the next while the caller sends the one before, and waits when a
// pack is still waiting. The filler's failure reaches the caller after
// every pack filled before it.
class packHandoff {
 public:
  // Waits until the slot is free; false once the caller has stopped.
  bool Put(filledPack pack) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || !slot_; });
    if (stopped_) return false;
    slot_ = std::move(pack);
    cv_.notify_all();
    return true;
  }
  // The filler is done, with how it ended.
  void Finish(base::Status st) {
    std::lock_guard lk(mu_);
    finished_ = true;
    end_ = std::move(st);
    cv_.notify_all();
  }
  // The next pack, or nullopt once the filler has finished (see End).
  std::optional<filledPack> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || slot_ || finished_; });
    if (!slot_) return std::nullopt;
    std::optional<filledPack> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }
  base::Status End() {
    std::lock_guard lk(mu_);
    return finished_ ? end_ : base::Status(base::Ok());
  }
  // Ends every wait; the filler puts nothing more.
  void Stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<filledPack> slot_;
  bool finished_ = false, stopped_ = false;
  base::Status end_;
};

// The buffers of packs already sent, for the packs after them, carried
// from one visit to the next when blobs are kept ahead: a pack's pages are
// then taken from the system once, not for every pack.
class packBuffers {
 public:
  explicit packBuffers(workspacePackAhead* kept) : kept_(kept) {
    if (kept_ != nullptr) spare_ = std::move(kept_->Buffers);
  }
  ~packBuffers() {
    if (kept_ != nullptr) kept_->Buffers = std::move(spare_);
  }
  packBuffers(const packBuffers&) = delete;
  packBuffers& operator=(const packBuffers&) = delete;

  // An empty buffer, with room when one was handed back.
  std::string Take() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    b.clear();
    return b;
  }
  void Give(std::string b) {
    std::lock_guard lk(mu_);
    // The filler's pack, the one waiting and the one being sent.
    if (spare_.size() < 3) spare_.push_back(std::move(b));
  }

 private:
  workspacePackAhead* kept_;
  std::mutex mu_;
  std::vector<std::string> spare_;
};

// Appends the members in list order into packs within the bounds and hands
// each full pack to emit; a failure of emit ends the filling.
base::Status fillPacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                       const WorkspaceBlobs& blobs, memberQueue& queue, packBuffers& buffers,
                       const std::function<base::Status(filledPack)>& emit) {
  auto borrowed = queue.Borrow();
  struct releaseOnExit {
    memberQueue& q;
    std::unique_ptr<memberWriter>& w;
    ~releaseOnExit() { q.Release(std::move(w)); }
  } release{queue, borrowed};
  memberWriter& own = *borrowed;
  filledPack pack{.data = buffers.Take(), .entries = {}};
  int64_t uncompressed = 0;
  for (size_t i = 0; i < missing.size(); ++i) {
    const auto& m = missing[i];
    VELMOR_ASSIGN(std::string member, queue.Next(ctx, blobs, i, own));
    if (!pack.entries.empty() && (pack.data.size() + member.size() > kMaxCompressed ||
                                  uncompressed + m.Size > kMaxUncompressed || pack.entries.size() >= kMaxBlobs)) {
      VELMOR_TRY(emit(std::exchange(pack, filledPack{.data = buffers.Take(), .entries = {}})));
      uncompressed = 0;
    }
    pack.entries.push_back(workspacePackEntry{m.SHA, m.Size, static_cast<int64_t>(pack.data.size()),
                                              static_cast<int64_t>(member.size())});
    pack.data += member;
    uncompressed += m.Size;
  }
  if (!pack.entries.empty()) VELMOR_TRY(emit(std::move(pack)));
  return base::Ok();
}

}  // namespace workspace_packs

workspacePackAhead::workspacePackAhead() = default;
workspacePackAhead::~workspacePackAhead() = default;

base::Status compressAheadWhile(const base::Context& ctx, const WorkspaceBlobs& blobs, workspacePackAhead& ahead,
                                const std::function<base::Status()>& wait) {
  using namespace workspace_packs;
  static const std::vector<workspaceMissing> none;
  memberQueue queue(none, &ahead);
  if (queue.Blobs() == 0) return wait();
  blobs.Upcoming(queue.ReadOrder());
  queueWorkers workers(ctx, queue, blobs, std::min(kGuessers, queue.Blobs()));
  base::Status st = wait();
  queue.Stop();
  (void)workers.Wait();  // what they leave undone is done in its turn
  return st;
}

base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit) {
  return visitWorkspacePacks(ctx, missing, blobs, visit, nullptr);
}

base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit,
                                 workspacePackAhead* ahead) {
  return visitWorkspacePacks(ctx, missing, blobs, visit, ahead, {});
}

base::Status visitWorkspacePacks(const base::Context& ctx, const std::vector<workspaceMissing>& missing,
                                 const WorkspaceBlobs& blobs, const WorkspacePackVisitor& visit,
                                 workspacePackAhead* ahead, const std::function<base::Status()>& then) {
  using namespace workspace_packs;
  memberQueue queue(missing, ahead);
  blobs.Upcoming(queue.ReadOrder());
  // The workers start after the filler, which takes the members kept ahead
  // at once; they start here when there is no filler thread.
  queueWorkers workers(ctx, queue, blobs, 0);
  const size_t workerCount = std::min(kWorkers, queue.Blobs());
  // Runs then, if given, while the look-ahead goes on, and ends the workers.
  auto finish = [&]() -> base::Status {
    base::Status after = then ? then() : base::Status(base::Ok());
    queue.Stop();
    base::Status joined = workers.Wait();
    if (!after) return after;
    return joined;
  };

  packBuffers buffers(ahead);
  packHandoff handoff;
  auto wakeHandoff = ctx.OnCancel([&handoff] { handoff.Stop(); });
  base::TaskGroup filler(ctx);
  struct stopHandoffOnExit {
    packHandoff& h;
    ~stopHandoffOnExit() { h.Stop(); }
  } handoffGuard{handoff};
  auto fill = [&](const base::Context& fctx) {
    handoff.Finish(fillPacks(fctx, missing, blobs, queue, buffers, [&handoff](filledPack pack) -> base::Status {
      // Stopped: the caller has ended the visit and reports why.
      if (!handoff.Put(std::move(pack))) return base::Fail("pack visit ended");
      return base::Ok();
    }));
    return base::Status(base::Ok());
  };
  if (!filler.Spawn(fill)) {
    // No thread to spare: each pack is sent as soon as it is full, here.
    workers.Start(workerCount);
    VELMOR_TRY(fillPacks(ctx, missing, blobs, queue, buffers, [&](filledPack pack) -> base::Status {
      VELMOR_TRY(visit(pack.data, pack.entries));
      buffers.Give(std::move(pack.data));
      return base::Ok();
    }));
    return finish();
  }
  workers.Start(workerCount);
  while (auto pack = handoff.Take()) {
    VELMOR_TRY(visit(pack->data, pack->entries));
    buffers.Give(std::move(pack->data));
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  VELMOR_TRY(handoff.End());
  return finish();
}

}  // namespace velmor::ferrowick
