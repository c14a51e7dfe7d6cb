/*
 * Takes one captured snapshot to a Quick result in a fixed order: the diffs, the agent's
 * assessment where it is required, the uploads, the submission and the polling. A blank diff ends
 * the run as unchanged before the agent is asked or anything is uploaded. cfg.RequireHypotheses
 * picks between the two paths, and later steps rely on values set earlier under that flag. The run
 * struct carries the result from step to step; its two methods move that result out, so a call to
 * either must be the run's last step.
 */
#include "sessionwatch/review.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/task_group.h"
#include "base/text.h"
#include "ferrowick/response_error.h"
#include "ferrowick/workspace.h"
#include "sessionwatch/edit_scope.h"
#include "sessionwatch/evidence.h"
#include "sessionwatch/lifecycle.h"
#include "sessionwatch/records_json.h"
#include "sessionwatch/service.h"
#include "sessionwatch/unified_diff.h"

namespace velmor::sessionwatch {
namespace review_cpp {

constexpr auto kPollInterval = std::chrono::seconds(1);

// A diff of whitespace alone counts as no change.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// cfg.Sleep, when set, takes the place of the context's sleep; an error from either ends the
// polling.
base::Status pause(const base::Context& ctx, const Config& cfg) {
  if (cfg.Sleep) return cfg.Sleep(ctx, kPollInterval);
  return ctx.Sleep(kPollInterval);
}

// The run's state while it goes from step to step: the result so far and
// how a failure is reported.
struct run {
  const Config& cfg;
  Result result;

  // Status is not touched: it is unavailable from the start, and an ID or URL found so far stays
  // in the result.
  Result fail(const base::Error& err) {
    reportFailure(cfg.lifecycle, "result_delivery", err);
    result.Error = err.message();
    return std::move(result);
  }
  Result unchanged() {
    result.Status = std::string(kStatusUnchanged);
    return std::move(result);
  }
};

}  // namespace review_cpp

// snapshot.capture must not be null even when a manifest is given, since its source, skipped
// entries and tree hash are read as well.
Result review(const base::Context& ctx, ferrowick::Service& svc, const std::string& root, int64_t revision,
              const Config& cfg, const ReviewSnapshot& snapshot) {
  using namespace review_cpp;
  run r{cfg, Result{.Repository = root, .Status = std::string(kStatusUnavailable)}};

  std::shared_ptr<const sourcesnapshot::Manifest> manifest = snapshot.manifest;
  if (!manifest) {
    auto decoded = sourcesnapshot::DecodeWorkspace(snapshot.capture->Bytes);
    if (!decoded) return r.fail(decoded.error());
    manifest = std::make_shared<const sourcesnapshot::Manifest>(std::move(*decoded));
  }
  const sourcesnapshot::Manifest& m = *manifest;
  const sourcesnapshot::Capture& capture = *snapshot.capture;

  auto full = Diff(ctx, m);
  if (!full) return r.fail(full.error());
  if (blank(*full)) return r.unchanged();

  std::string turnDiff;
  // In a per-turn review the full diff may hold older edits, so the scoped one decides: if the
  // turn added nothing, the run ends as unchanged though full is not blank.
  if (cfg.RequireHypotheses) {
    static const EditBaseline kNoBaseline;
    auto scoped = editScope(ctx, cfg.editBaseline ? *cfg.editBaseline : kNoBaseline, capture.Skipped, m);
    if (!scoped) return r.fail(scoped.error());
    if (blank(*scoped)) return r.unchanged();
    turnDiff = std::move(*scoped);
  } else {
    turnDiff = *full;
  }

  // The full trees' ids describe every file of the repository; they are
  // worked out while the agent assesses instead of before the submission.
  std::string repository = repositoryIdentifier(capture, root);
  // Filled by the task and not to be read before Wait below. They are declared ahead of the group,
  // so they are destroyed after it.
  std::string fullBaseID, fullID;
  base::TaskGroup fullIDs(base::Context::Background());
  auto computeFullIDs = [&] {
    fullBaseID = sideSnapshotID(repository, m.Base, m);
    fullID = sideSnapshotID(repository, m.Target, m);
  };
  // If the task cannot be started the ids are worked out here, so both are set either way.
  if (!fullIDs.Spawn(std::function<void()>(computeFullIDs))) computeFullIDs();

  // Stays unset in the foreground mode, which keeps that case apart from an agent that answered
  // with an empty list.
  std::optional<std::vector<ferrowick::WorkspaceHypothesis>> hypotheses;
  if (cfg.RequireHypotheses) {
    if (!cfg.hypotheses) return r.fail(base::Error::New("agent hypothesis handoff unavailable"));
    reportEvent(cfg.lifecycle, "agent_assessment", "running");
    auto answer = cfg.hypotheses(ctx, root, turnDiff, revision);
    if (!answer) {
      const base::Error& err = answer.error();
      r.result.AssessmentExpired =
          err.Is(ErrAssessmentExpired()) || err.Is(ferrowick::ErrAgentAssessmentTimeout());
      // The recorded answer, null if there is none, goes with both failure events. fail would
      // report the delivery failure without it, so this path fills the result itself.
      const HypothesisResponse* recorded = cfg.assessment.get();
      reportFailure(cfg.lifecycle, "agent_assessment", err, recorded);
      reportFailure(cfg.lifecycle, "result_delivery", err, recorded);
      r.result.Error = err.message();
      return std::move(r.result);
    }
    reportEvent(cfg.lifecycle, "agent_assessment", "completed");
    hypotheses = std::move(*answer);
  }

  std::string repositoryID, baseID, snapshotID;
  if (cfg.RequireHypotheses) {
    reportEvent(cfg.lifecycle, "evidence_upload", "running");
    auto ids = uploadEvidence(ctx, svc, repository, *hypotheses, cfg, m);
    if (!ids) {
      reportFailure(cfg.lifecycle, "evidence_upload", ids.error());
      return r.fail(ids.error());
    }
    repositoryID = std::move(ids->RepositoryID);
    baseID = std::move(ids->BaseSnapshotID);
    snapshotID = std::move(ids->SnapshotID);
  } else {
    auto uploaded = [&]() -> base::Status {
      VELMOR_ASSIGN(auto base, uploadTree(svc, ctx, cfg.Token, repository, m.Base, m));
      VELMOR_ASSIGN(auto target, uploadTree(svc, ctx, cfg.Token, repository, m.Target, m));
      if (base.first != target.first) return base::Fail("base and current repository do not match");
      repositoryID = std::move(base.first);
      baseID = std::move(base.second);
      snapshotID = std::move(target.second);
      return base::Ok();
    }();
    if (!uploaded) {
      reportFailure(cfg.lifecycle, "evidence_upload", uploaded.error());
      return r.fail(uploaded.error());
    }
  }
  reportEvent(cfg.lifecycle, "evidence_upload", "completed");
  reportEvent(cfg.lifecycle, "submission", "running");

  ferrowick::WorkspaceSubmission sub;
  sub.RepositoryID = repositoryID;
  sub.BaseSnapshotID = baseID;
  sub.SnapshotID = snapshotID;
  (void)fullIDs.Wait();
  // The Wait above comes first because the task may still be writing both strings until then.
  sub.FullBaseSnapshotID = std::move(fullBaseID);
  sub.FullSnapshotID = std::move(fullID);
  sub.ReviewID = reviewIdentity(root, revision, cfg);
  // Takes no revision, unlike the review id, so the revisions of one repository under one watcher
  // share a group.
  sub.GroupID = reviewGroup(cfg.ID, root);
  sub.Revision = revision;
  sub.Repository = repository;
  sub.Branch = capture.Source.Branch;
  sub.Diff = *full;
  sub.AgentDiff = turnDiff;
  sub.ReviewScope = cfg.RequireHypotheses ? "latest_edit" : "diff";
  sub.Continuity = true;
  sub.Scrutin = true;
  sub.EvidenceContext = cfg.RequireHypotheses;
  sub.AgentAssessmentComplete = cfg.RequireHypotheses;
  // Copied, because the hand-off below still reads its size.
  sub.Hypotheses = hypotheses;
  sub.GitIdentity = capture.GitIdentity;
  sub.UserRequest = cfg.Request;
  sub.Client = {{"name", "Velmor CLI"}, {"agent", cfg.Agent}};
  if (cfg.RequireHypotheses) {
    std::vector<AreaAssessment> assessments;
    if (cfg.assessment) assessments = cfg.assessment->Assessments;
    sub.AgentHandoff = {
        {"request_id", assessmentRequestID(cfg.ID, root, revision, turnDiff)},
        {"snapshot_id", capture.TargetTreeHash},
        {"diff_hash", Key(turnDiff)},
        {"watch_revision", revision},
        {"status", "assessed"},
        {"hypothesis_count", static_cast<int64_t>(hypotheses->size())},
        {"assessments", base::EncodeValue(assessments)},
    };
  }
  auto started = svc.StartWorkspace(ctx, cfg.Token, sub);
  if (!started) {
    // Set before fail moves the result out. The service can report the timeout here although the
    // agent's answer was received.
    r.result.AssessmentExpired = started.error().Is(ferrowick::ErrAgentAssessmentTimeout());
    reportFailure(cfg.lifecycle, "submission", started.error());
    return r.fail(started.error());
  }
  reportEvent(cfg.lifecycle, "submission", "completed");

  ferrowick::WorkspaceReview current = std::move(*started);
  while (true) {
    r.result.ID = current.ID;
    // A poll without a link leaves the URL of an earlier one in place.
    if (std::string url = ferrowick::WorkspaceLink(cfg.API, current); !url.empty()) r.result.URL = std::move(url);
    // Looked at before the overall status, so a review that is completed and has a ready Quick
    // assessment returns its leads; the check below would turn it into a failure.
    if (current.Early && (current.Early->Status == kStatusReady || current.Early->Status == kStatusUnavailable)) {
      r.result.Status = current.Early->Status;
      r.result.Leads = current.Early->Leads;
      if (current.Early->Status == kStatusReady) {
        reportEvent(cfg.lifecycle, "result_delivery", "completed");
        return std::move(r.result);
      }
      r.result.Error = current.Early->FailureCode;
      reportFailure(cfg.lifecycle, "result_delivery",
                    base::Error::New(fmt::format("Quick assessment unavailable: {}", current.Early->FailureCode)));
      return std::move(r.result);
    }
    if (current.Status == "failed" || current.Status == "cancelled" || current.Status == "completed") {
      return r.fail(base::Error::New(fmt::format("review ended without a Quick result: {}", current.Status)));
    }
    if (base::Status st = pause(ctx, cfg); !st) return r.fail(st.error());
    auto next = svc.GetWorkspace(ctx, cfg.Token, current.ID);
    if (!next) return r.fail(next.error());
    current = std::move(*next);
  }
}

}  // namespace velmor::sessionwatch
