/*
 * Sends a diff for triage and returns the areas the service names. A small diff goes in one POST;
 * a larger one is cut into parts, each acknowledged by hash and size before the next is sent, and
 * a closing POST lists the acknowledgements in order. The hash of the whole diff ties the parts to
 * the closing request and is checked again in its answer. All requests of one call share a single
 * time budget.
 */
#include "ferrowick/triage.h"

#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "ferrowick/response_error.h"
#include "sourcesnapshot/manifest.h"

namespace velmor::ferrowick {

namespace {

constexpr size_t kTriageWholeDiffBytes = 65536;
constexpr size_t kTriageWholeBodyBytes = 153600;
// With the 4 MiB cap on a diff, this size gives at most 128 parts.
constexpr size_t kTriagePartBytes = 32768;
constexpr auto kTriageBudget = std::chrono::seconds(90);
constexpr std::string_view kTriagePath = "/v1/reviews/workspace/triage";

struct triageAnswer {
  std::vector<WorkspaceReviewArea> Areas;
  bool Complete = false;
  std::string DiffHash;
};

struct triagePart {
  std::string SHA;
  int64_t Bytes = 0;
};

base::Status DecodeJSON(base::ObjectReader& r, triageAnswer& v) {
  r.Field("areas", v.Areas);
  r.Field("complete", v.Complete);
  r.Field("diff_hash", v.DiffHash);
  return r.Finish();
}

base::Status DecodeJSON(base::ObjectReader& r, triagePart& v) {
  r.Field("sha256", v.SHA);
  r.Field("bytes", v.Bytes);
  return r.Finish();
}

template <class T>
base::Status postTriage(const Client& c, const base::Context& ctx, std::string_view token, const base::JSON& body,
                        T& out) {
  JSONValue answer;
  VELMOR_TRY(c.postJSON(ctx, kTriagePath, body, token, &answer));
  return base::Decode(answer, out);
}

}  // namespace

base::Result<std::vector<WorkspaceReviewArea>> TriageWorkspace(const Client& c, const base::Context& parent,
                                                               std::string_view token, std::string_view reviewID,
                                                               std::string_view diff) {
  if (diff.size() > kTriageMaxDiffBytes) {
    std::string msg = "triage_diff_too_large: diff exceeds the 4 MiB Quick review budget; split the change";
    // The local refusal carries the same payload type as a service error, so callers can read its
    // status and code in the same way.
    return base::Fail(base::Error::WithPayload(
        msg, ResponseError{.StatusCode = 413, .Code = "triage_diff_too_large", .message = msg}));
  }
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kTriageBudget);
  // Releases the timeout context on every return path; it holds a reference, so cancel must be
  // declared before it.
  struct cancelOnExit {
    base::Context::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } cancelGuard{cancel};

  base::JSON whole{{"diff", std::string(diff)}, {"review_id", std::string(reviewID)}};
  // The body is measured as well because JSON escaping can grow it: a control byte may take six
  // characters. The diff size is tested first, so a large diff is not serialized just to be
  // measured.
  if (diff.size() <= kTriageWholeDiffBytes && base::Write(whole).size() <= kTriageWholeBodyBytes) {
    triageAnswer answer;
    base::Status st = postTriage(c, ctx, token, whole, answer);
    if (!st) return base::Fail(st.error());
    return std::move(answer.Areas);
  }

  const std::string diffHash = sourcesnapshot::Digest(diff);
  base::JSON acknowledged = base::JSON::array();
  size_t number = 0;
  // A diff of 70000 bytes gives parts at offsets 0, 32768 and 65536, the last of 4464 bytes since
  // substr stops at the end.
  for (size_t off = 0; off < diff.size(); off += kTriagePartBytes) {
    ++number;
    std::string_view part = diff.substr(off, kTriagePartBytes);
    const std::string partHash = sourcesnapshot::Digest(part);
    base::JSON body{{"action", "part"},
                    {"data", base::Base64Encode(part, base::Base64Variant::kStd)},
                    {"diff_hash", diffHash},
                    {"review_id", std::string(reviewID)},
                    {"sha256", partHash}};
    triagePart ack;
    base::Status st = postTriage(c, ctx, token, body, ack);
    // One more try for a part when the failure was a 5xx or held no service answer, and only while
    // the budget lasts. A 4xx is final, as the same body would be sent again.
    if (!st && !ctx.Done()) {
      const auto* re = st.error().As<ResponseError>();
      if (re == nullptr || re->StatusCode >= 500) {
        // Cleared so that fields from a half-decoded first answer cannot pass as the second one's.
        ack = triagePart{};
        st = postTriage(c, ctx, token, body, ack);
      }
    }
    if (!st) {
      return base::Fail(base::Error::Wrapf(st.error(), fmt::format("upload triage part {}: {}", number,
                                                                   st.error().message())));
    }
    // Both hash and length must match what was sent before the part counts; a mismatch ends the
    // upload without a retry.
    if (ack.SHA != partHash || ack.Bytes != static_cast<int64_t>(part.size())) {
      return base::Fail("triage part acknowledgement mismatch");
    }
    acknowledged.push_back(base::JSON{{"sha256", ack.SHA}, {"bytes", ack.Bytes}});
  }

  triageAnswer answer;
  VELMOR_TRY(postTriage(c, ctx, token,
                        base::JSON{{"action", "complete"},
                                   {"diff_hash", diffHash},
                                   {"parts", std::move(acknowledged)},
                                   {"review_id", std::string(reviewID)}},
                        answer));
  // Areas are accepted only when the service declares the diff complete and repeats its hash, in
  // either letter case.
  if (!answer.Complete || !base::EqualFold(answer.DiffHash, diffHash)) {
    return base::Fail("triage incomplete: final diff acknowledgement mismatch");
  }
  return std::move(answer.Areas);
}

}  // namespace velmor::ferrowick
