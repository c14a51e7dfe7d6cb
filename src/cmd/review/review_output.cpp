/*
 * Prints a review in one of two shapes: a text layout or a one-line JSON envelope. On the JSON
 * path, holdRaw swaps raw service texts for placeholders in a copy of the review, the copy is
 * encoded, and writeEnvelope puts the raw texts back into the finished string, so one rawSplice
 * must live through all these steps. The text path of a workspace review builds the whole string
 * before its single write. The older status layout writes as it goes, so a failure there can leave
 * partial output.
 */
#include "cmd/review/review_output.h"

#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/stream_write.h"
#include "base/text.h"
#include "base/text_filter.h"
#include "base/url.h"
#include "review/text.h"

namespace velmor::cmd {

namespace review_output {

constexpr std::string_view kBoldOn = "\x1b[1m";
// This code resets every text attribute, not just bold, so bolded text cannot be nested inside
// other styling.
constexpr std::string_view kBoldOff = "\x1b[0m";

std::string rule() {
  std::string r;
  // Each mark is one column wide but three bytes in UTF-8, so the result spans 40 columns and 120
  // bytes.
  for (int i = 0; i < 40; ++i) r += "\u2501";
  return r;
}

std::string bold(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  return fmt::format("{}{}{}", kBoldOn, text, kBoldOff);
}

// Raw JSON texts of the service (findings, code contexts) travel through
// the value model as placeholder strings and are put back, compacted but
// spelled as sent, into the written text. The placeholder carries a
// random nonce, so no text of the service can stand in for one.
class rawSplice {
 public:
  static base::Result<rawSplice> Make() {
    // The 16 random bytes become 32 hex digits, and a failure to get them means no splice and no
    // output at all.
    VELMOR_ASSIGN(std::string nonce, base::RandomBytes(16));
    rawSplice s;
    s.prefix_ = "velmor-raw-" + base::HexEncode(nonce) + "-";
    return s;
  }

  // The JSON text of the placeholder that stands for raw.
  base::Result<std::string> Hold(std::string_view raw) {
    // Compacting comes first, so a text that fails here leaves texts_ unchanged and its index
    // free. The index is the size before the push: the first text held gets the suffix 0, the
    // second 1.
    VELMOR_ASSIGN(std::string compact, base::Compact(raw));
    std::string name = prefix_ + std::to_string(texts_.size());
    texts_.push_back(std::move(compact));
    // The quotes make the placeholder a JSON string in its own right, so it can sit in a field
    // that holds raw JSON. Its letters, digits and hyphens need no escaping, which lets Restore
    // find it again byte for byte.
    return "\"" + name + "\"";
  }

  std::string Restore(std::string text) const {
    for (size_t i = 0; i < texts_.size(); ++i) {
      // The closing quote is part of the search, so the placeholder for index 1 cannot match the
      // start of the one for index 10.
      std::string quoted = "\"" + prefix_ + std::to_string(i) + "\"";
      size_t at = text.find(quoted);
      // The quotes are replaced too, so an object lands as an object and not inside a string. One
      // replacement is enough because Hold gives each placeholder out once; one that is not in the
      // text is skipped.
      if (at != std::string::npos) text.replace(at, quoted.size(), texts_[i]);
    }
    return text;
  }

 private:
  std::string prefix_;
  std::vector<std::string> texts_;
};

// Overwrites the raw texts in place, so callers pass a copy of the review. On failure the copy may
// be half replaced and must be dropped.
base::Status holdRaw(rawSplice& splice, ferrowick::ReviewResult& result) {
  for (std::string& f : result.Findings) {
    VELMOR_ASSIGN(f, splice.Hold(f));
  }
  if (result.CodeContexts) {
    VELMOR_ASSIGN(*result.CodeContexts, splice.Hold(*result.CodeContexts));
  }
  return base::Ok();
}

base::Status writeEnvelope(std::ostream& w, std::string_view command, base::JSON data, const rawSplice& splice) {
  base::JSON envelope = base::JSON::object();
  envelope["schemaVersion"] = 1;
  envelope["command"] = command;
  envelope["data"] = std::move(data);
  std::string text = base::Write(envelope, {.escape_html = false, .newline = true});
  return base::WriteAll(w, splice.Restore(std::move(text)));
}

// Numbers as a generic decoder into double-precision values has them.
void numbersAsDoubles(base::JSON& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    // Arrays and objects are walked to the bottom, and only integers change. 12345678901234567890
    // loses its last digits this way and prints as 12345678901234567000.
    for (auto& child : v) numbersAsDoubles(child);
  }
}

void appendScrutin(std::string& out, bool terminal, const ferrowick::WorkspaceReview& r) {
  out += "  " + bold("RESULTS \u00b7 SCRUTIN", terminal) + "\n\n";
  // No early assessment at all reads as queued, whatever the status of the review itself.
  if (!r.Early) {
    out += "  Scrutin is queued.\n";
    return;
  }
  const auto& early = *r.Early;
  if (early.Status == "ready" && !early.Leads.empty()) {
    size_t n = early.Leads.size();
    std::string heading =
        n == 1 ? "\u2192 1 area needs a closer look" : fmt::format("\u2192 {} areas need a closer look", n);
    out += "  " + bold(heading, terminal) + "\n";
    for (size_t i = 0; i < n; ++i) {
      const auto& lead = early.Leads[i];
      if (n == 1) {
        out += "\n  " + review::reviewLine(lead.Concern) + "\n";
      } else {
        out += fmt::format("\n  {}. {}\n", i + 1, review::reviewLine(lead.Concern));
      }
      if (!lead.Path.empty()) {
        out += "     " + review::reviewLine(lead.Path);
        if (lead.Line > 0) out += fmt::format(":{}", lead.Line);
        out += "\n";
      }
    }
  } else if (early.Status == "ready") {
    out += "  " + bold("\u2713 No areas found that need a closer look.", terminal) + "\n";
  } else {
    out += "  Scrutin: " + review::reviewLine(early.Status) + ".\n";
  }
}

}  // namespace review_output

bool reviewTerminal(int fd, std::string_view term) {
  if (fd < 0) return false;
  if (term == "dumb") return false;
  return ::isatty(fd) == 1;
}

std::string reviewLinkLabel(std::string_view link, bool terminal) {
  static constexpr std::string_view kUnavailable = "Review link unavailable";
  // Checked on the raw text before parsing, because the link is later copied unchanged into an
  // escape sequence that a control byte could end early.
  if (base::HasControlOrFormat(link)) return std::string(kUnavailable);
  auto u = base::ParseURL(link);
  if (!u || u->Host.empty() || u->User.has_value()) return std::string(kUnavailable);
  if (!base::EqualFold(u->Scheme, "http") && !base::EqualFold(u->Scheme, "https")) {
    return std::string(kUnavailable);
  }
  // The first sequence opens a hyperlink to the link, and the second, with an empty target, closes
  // it after the label.
  if (terminal) return fmt::format("\x1b]8;;{}\x1b\\Open review \u2197\x1b]8;;\x1b\\", link);
  return fmt::format("Open review: {}", link);
}

base::Result<std::string> workspaceReviewText(std::string_view link, bool terminal,
                                              const ferrowick::WorkspaceReview& r) {
  using review_output::bold;
  std::string out = "\n  " + review_output::rule() + "\n";
  // A missing flag counts as enabled; only an explicit false hides the Scrutin section.
  bool scrutinShown = !(r.ScrutinEnabled.has_value() && !*r.ScrutinEnabled);
  if (scrutinShown) review_output::appendScrutin(out, terminal, r);

  if (r.Full && r.Full->Enabled) {
    out += "\n";
    std::string heading = "  " + bold("RESULTS \u00b7 DEEP REVIEW", terminal) + "\n\n";
    if (r.Full->Result) {
      const auto& res = *r.Full->Result;
      out += heading;
      out += fmt::format("  Conclusion: {}\n  {}\n  Findings: {}\n", review::reviewLine(res.Conclusion),
                         review::reviewLine(res.Summary), res.Findings.size());
      for (const std::string& finding : res.Findings) {
        // Indent leaves the first line without a prefix, so the next statement adds it. It changes
        // only the layout, so 1.50 stays 1.50.
        VELMOR_ASSIGN(std::string indented, base::Indent(finding, "  ", "  "));
        out += "\n  " + review::reviewText(indented) + "\n";
      }
    } else {
      // While there is no result, the status line goes under the Scrutin section and needs a
      // heading of its own only when that section is hidden.
      if (!scrutinShown) out += heading;
      out += "  Deep review: " + review::reviewLine(r.Full->Status) + ".\n";
    }
  } else if (scrutinShown && r.Early && r.Early->Status == "ready") {
    out += "\n  Consider a Deep review for a more thorough analysis.\n";
  }

  // These two codes only say that the deep review is off, so they are not printed as errors.
  if (!r.Error.empty() && r.Error != "full_review_disabled" && r.Error != "full_review_temporarily_disabled") {
    out += "\n  " + review::reviewLine(r.Error) + "\n";
  }
  out += "\n  " + reviewLinkLabel(link, terminal) + "\n";
  out += "  " + review_output::rule() + "\n";
  return out;
}

base::Status writeWorkspaceReview(std::ostream& w, bool terminal, std::string_view format, std::string_view link,
                                  const std::optional<review::reviewDiffStats>& stats,
                                  const ferrowick::WorkspaceReview& r) {
  if (format == "json") {
    VELMOR_ASSIGN(review_output::rawSplice splice, review_output::rawSplice::Make());
    ferrowick::WorkspaceReview held = r;
    if (held.Full && held.Full->Result) VELMOR_TRY(review_output::holdRaw(splice, *held.Full->Result));
    // Cleared so that the service's own URL is not printed; the caller's link is set after
    // encoding and follows the review's members.
    held.URL.clear();
    base::JSON data = base::EncodeValue(held);
    data["url"] = std::string(link);
    if (stats) data["diff"] = base::EncodeValue(*stats);
    return review_output::writeEnvelope(w, "review", std::move(data), splice);
  }
  VELMOR_ASSIGN(std::string text, workspaceReviewText(link, terminal, r));
  return base::WriteAll(w, text);
}

base::Status writeReviewStatus(std::ostream& w, bool terminal, std::string_view command, std::string_view format,
                               const ferrowick::ReviewStatus& status) {
  if (format == "json") {
    VELMOR_ASSIGN(review_output::rawSplice splice, review_output::rawSplice::Make());
    ferrowick::ReviewStatus held = status;
    if (held.Result) VELMOR_TRY(review_output::holdRaw(splice, *held.Result));
    return review_output::writeEnvelope(w, command, ferrowick::ToJSON(held), splice);
  }
  const auto& sub = status.Submission;
  VELMOR_TRY(base::WriteAll(
      w, fmt::format("Review {}: {}\n", review::reviewText(sub.ID), review::reviewText(sub.Status))));
  if (status.Result) {
    const auto& res = *status.Result;
    VELMOR_TRY(base::WriteAll(w, fmt::format("Conclusion: {}\nSummary: {}\nFindings: {}\n",
                                                       review::reviewText(res.Conclusion),
                                                       review::reviewText(res.Summary), res.Findings.size())));
    for (const std::string& finding : res.Findings) {
      // Unlike the workspace layout, findings are decoded and encoded again, which sorts their
      // keys and respells their numbers. The header and count are already written by the time a
      // bad finding fails here.
      VELMOR_ASSIGN(base::JSON v, base::Parse(finding));
      review_output::numbersAsDoubles(v);
      std::string text = base::Write(v, {.indent = true, .sort_keys = true, .newline = true});
      if (terminal) text = review::reviewText(text);
      VELMOR_TRY(base::WriteAll(w, text));
    }
  }
  if (!status.Error.empty()) {
    VELMOR_TRY(base::WriteAll(w, fmt::format("Error: {}\n", review::reviewText(status.Error))));
  }
  return base::Ok();
}

}  // namespace velmor::cmd
