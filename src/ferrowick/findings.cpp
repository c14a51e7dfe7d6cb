/*
 * Fetches findings with HTTP GET: one page of a project's list, or the Markdown detail of a single
 * finding. Both calls follow the same order: arguments first, then the base URL, then the request
 * through sendFinding, and then the answer's status, media type and size bound before its body is
 * used. The first step that fails ends the call, so each later step can rely on the ones before
 * it.
 */
#include "ferrowick/findings.h"
#include "ferrowick/findings_json.h"

#include <re2/re2.h>

#include "base/build_config.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "ferrowick/client.h"

namespace velmor::ferrowick {

namespace {

struct findingList {
  std::vector<FindingSummary> findings;
};

base::Status DecodeJSON(base::ObjectReader& r, findingList& v) {
  r.Field("findings", v.findings);
  return r.Finish();
}

// The media type of a Content-Type value: parameters dropped, lower case.
std::string mediaType(std::string_view contentType) {
  // Without a semicolon find gives npos and substr keeps the whole value. "Text/Markdown;
  // charset=utf-8" becomes "text/markdown".
  return base::ToLower(base::TrimSpace(contentType.substr(0, contentType.find(';'))));
}

// Sends one finding query; a transport failure reads as failure unless the
// caller's context ended, which is reported as such.
base::Result<Response> sendFinding(const Client& c, const base::Context& ctx, std::string path,
                                   std::string_view token, std::string_view accept, std::string_view failure) {
  Request req = c.newRequest("GET", path, token);
  req.Headers.Set("Accept", std::string(accept));
  req.Headers.Set("User-Agent", std::string("velmor/") + build::kVersion);
  auto resp = c.Do(ctx, std::move(req));
  if (!resp) {
    // Has to come before the general failure, because a cancelled request lands in this branch too
    // and would otherwise look like an unreachable service.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(std::string(failure));
  }
  return resp;
}

}  // namespace

// FindingDetail puts the ID into the request path unescaped, so this check also keeps out
// characters that would change the path, such as the slash in "abc/def0".
bool ValidFindingID(std::string_view id) {
  // Static, so the pattern is compiled once, on the first call, and then shared.
  static const RE2 re("^[a-f0-9]{7,64}$");
  return RE2::FullMatch(id, re);
}

base::Result<std::vector<FindingSummary>> ListFindings(const Client& c, const base::Context& ctx,
                                                       std::string_view token, std::string_view project,
                                                       int64_t limit, int64_t offset) {
  if (base::TrimSpace(project).empty()) return base::Fail("listing findings requires a project");
  if (limit < 1 || limit > 200 || offset < 0) return base::Fail("invalid finding pagination");
  VELMOR_TRY(validateBaseURL(c.BaseURL));

  base::URLValues q;
  q["limit"] = {std::to_string(limit)};
  q["offset"] = {std::to_string(offset)};
  q["project"] = {std::string(project)};
  auto resp = sendFinding(c, ctx, "/v1/findings?" + base::EncodeQuery(q), token, "application/json",
                          "could not list findings");
  if (!resp) return base::Fail(resp.error());
  switch (resp->StatusCode) {
    case 200:
      break;
    case 401:
      return base::Fail("login expired or invalid; run velmor login");
    case 403:
    case 404:
      return base::Fail("findings unavailable; check project access and whether review details are enabled");
    // Takes in other success codes as well: a 201 is refused here.
    default:
      return base::Fail("could not list findings; check your API endpoint and server version");
  }
  if (mediaType(resp->Headers.Get("Content-Type")) != "application/json") {
    return base::Fail("finding endpoint did not return JSON; check your API endpoint and server version");
  }
  if (!checkAnswerBound(*resp)) return base::Fail("could not read finding list");

  auto parsed = base::Parse(resp->Body);
  findingList list;
  // The tests run left to right, so the parsed value is touched only after a successful parse, and
  // a top-level array is refused before decoding.
  if (!parsed || !parsed->is_object() || !base::Decode(*parsed, list)) {
    return base::Fail("finding endpoint did not return a valid list");
  }
  // The member is moved explicitly because returning a member of a local variable would otherwise
  // copy the vector.
  return std::move(list.findings);
}

base::Result<std::string> FindingDetail(const Client& c, const base::Context& ctx, std::string_view token,
                                        std::string_view id, std::string_view project) {
  if (!ValidFindingID(id)) return base::Fail("invalid finding ID: use the ID from the Velmor review comment");
  std::string proj = base::TrimSpace(project);
  // A full 64-digit ID can stand alone, while anything shorter needs a project. The project is
  // trimmed first, so one made of blanks counts as missing.
  if (id.size() < 64 && proj.empty()) {
    return base::Fail("short finding IDs require a project; use --project <slug>");
  }
  VELMOR_TRY(validateBaseURL(c.BaseURL));

  std::string path = "/v1/findings/" + std::string(id) + "/detail";
  // A project given along with a full ID is still sent. It is free text, unlike the ID, and so
  // goes through EncodeQuery.
  if (!proj.empty()) path += "?" + base::EncodeQuery({{"project", {proj}}});
  auto resp = sendFinding(c, ctx, std::move(path), token, "text/markdown", "could not retrieve finding details");
  if (!resp) return base::Fail(resp.error());
  switch (resp->StatusCode) {
    case 200:
      break;
    case 401:
      return base::Fail("login expired or invalid; run velmor login");
    case 403:
      return base::Fail("not authorized to read this finding; check your project access");
    case 404:
      return base::Fail("finding unavailable; check the finding ID, project access, and whether review details are enabled");
    default:
      return base::Fail("finding details are temporarily unavailable");
  }
  if (mediaType(resp->Headers.Get("Content-Type")) != "text/markdown") {
    return base::Fail("finding endpoint did not return markdown; check your API endpoint and server version");
  }
  if (!checkAnswerBound(*resp)) {
    return base::Fail("finding details exceed the response limit");
  }
  return std::move(resp->Body);
}

}  // namespace velmor::ferrowick
