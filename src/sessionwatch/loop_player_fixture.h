// Plays the watcher loop's part around review runs, for the tests and the
// per-turn benchmark: it gives a job its configuration (baseline,
// lifecycle, assessment record, the assessment-request hook), starts the
// background preparation, and answers assessment requests through the map
// of waits, which its own loop thread alone touches.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ferrowick/service.h"
#include "sessionwatch/config.h"
#include "sessionwatch/hypothesis_wait.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/preparation.h"
#include "sessionwatch/review.h"
#include "sessionwatch/schedule.h"
#include "sessionwatch/service.h"
#include "sessionwatch/snapshot.h"
#include "sourcesnapshot/capture.h"

namespace velmor::sessionwatch::loopplay {

// What the agent does with a request: an answer to record, or a denial
// kind to pass on.
struct AgentMove {
  std::optional<HypothesisResponse> answer;
  std::string denial;
};

class LoopPlayer {
 public:
  LoopPlayer(WatcherClients clients, Config cfg, ApprovalTest allowed)
      : clients_(std::move(clients)), cfg_(std::move(cfg)), allowed_(std::move(allowed)),
        preparations_(clients_.service, clients_.preparation, allowed_, cfg_.Token) {
    loop_ = std::thread([this] { loop(); });
  }
  ~LoopPlayer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    loop_.join();
  }

  // The agent: called on the loop thread with each delivered request. By
  // default it answers with no hypotheses and no_issue for every area.
  std::function<AgentMove(const HypothesisRequest&)> agent = [](const HypothesisRequest& req) {
    HypothesisResponse a;
    a.RequestID = req.RequestID;
    a.Hypotheses.emplace();
    for (const auto& area : req.Areas) a.Assessments.push_back({area.ID, "no_issue", "Checked the change."});
    return AgentMove{a, {}};
  };
  // Whether the agent answers only once the background preparation is done
  // (an agent takes longer than the upload; tests want that order).
  bool answerAfterPreparation = true;
  std::chrono::nanoseconds answerTime = kAnswerTime;
  // Whether jobs start the background preparation (per-turn mode).
  bool prepare = true;
  // Where captures keep what they learnt of Git's objects; empty: nowhere.
  std::string digestCacheDir;

  Preparations& preparations() { return preparations_; }
  // Errors the loop's recording returned, in order.
  std::vector<std::string> refusals() {
    std::lock_guard lk(mu_);
    return refusals_;
  }

  // One review job over a capture of root (the repository's own base).
  Result Job(const base::Context& ctx, const std::string& root, int64_t revision,
             std::shared_ptr<const EditBaseline> baseline) {
    sourcesnapshot::Capture capture;
    base::Status st = sourcesnapshot::CaptureWorktree(
        ctx,
        {.Workspace = true,
         .Dir = root,
         .Output = sourcesnapshot::CaptureOutput::kManifest,
         .DigestCacheDir = digestCacheDir,
         .Env = cfg_.Env},
        capture);
    if (!st) return Result{.Repository = root, .Status = std::string(kStatusUnavailable), .Error = st.error().message()};
    auto started = ReviewLifecycle::Clock::now();
    auto snapshot = decodeSnapshot(std::move(capture));
    if (!snapshot) {
      return Result{.Repository = root, .Status = std::string(kStatusUnavailable), .Error = snapshot.error().message()};
    }
    Config job = cfg_;
    job.editBaseline = std::move(baseline);
    job.lifecycle = ReviewLifecycle::New(clients_.lifecycle, root, revision, started, job, *snapshot->capture);
    reportEvent(job.lifecycle, "capture", "completed");
    if (job.RequireHypotheses && prepare) preparations_.Start(root, job.lifecycle, *snapshot);
    job.assessment = std::make_shared<HypothesisResponse>();
    job.hypotheses = [this, job, snap = *snapshot](const base::Context& c, const std::string& repo,
                                                   const std::string& diff, int64_t rev) {
      return requestAssessment(
          c, clients_.triage.get(), job, snap, repo, diff, rev,
          [this](const base::Context&, std::shared_ptr<HypothesisWait> w) { return handOff(std::move(w)); },
          answerTime);
    };
    return review(ctx, *clients_.service, root, revision, job, *snapshot);
  }

 private:
  // The hand-off to this player's loop thread.
  bool handOff(std::shared_ptr<HypothesisWait> w) {
    {
      std::lock_guard lk(mu_);
      handoff_.push_back(std::move(w));
    }
    cv_.notify_all();
    return true;
  }

  void loop() {
    HypothesisWaits waits;  // this thread's alone
    while (true) {
      std::shared_ptr<HypothesisWait> w;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !handoff_.empty(); });
        if (stopping_) return;
        w = handoff_.front();
        handoff_.pop_front();
      }
      waits.Add(w);
      w->MarkDelivered();
      if (answerAfterPreparation) preparations_.Wait();
      AgentMove move = agent(w->Request());
      if (move.answer) {
        if (auto st = waits.RecordHypotheses(*move.answer); !st) {
          std::lock_guard lk(mu_);
          refusals_.push_back(st.error().message());
        }
      } else if (!move.denial.empty()) {
        waits.RecordAssessmentDenial(base::Context::Background(), w->Request().RequestID, move.denial, cfg_.Agent,
                                     allowed_);
      }
    }
  }

  WatcherClients clients_;
  Config cfg_;
  ApprovalTest allowed_;
  Preparations preparations_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<HypothesisWait>> handoff_;
  std::vector<std::string> refusals_;
  bool stopping_ = false;
  std::thread loop_;
};

}  // namespace velmor::sessionwatch::loopplay
