#include <gtest/gtest.h>

#include <string>

#include "base/build_config.h"
#include "doctor/report_inputs.h"
#include "doctor/doctor.h"

namespace velmor::doctor {
namespace redact_test {

const std::string kRoot = "/home/ann/src/proj";
const std::string kHome = "/home/ann";

std::string redact(const std::string& s) { return RedactText(s, kRoot, kHome); }

TEST(DoctorRedactTest, PathsUrlsAndEveryTokenForm) {
  const std::string anon = std::string(build::kAnonymousTokenPrefix) + "AbCdEfGhIjKlMnOpQrSt_-12";
  const std::string bare = anon.substr(anon.find('_') + 1);
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {kRoot + "/src/a.cpp", "$REPO/src/a.cpp"},
           {kHome + "/.codex/hooks.json", "$HOME/.codex/hooks.json"},
           {"/home/bob/x and /Users/carol/y", "/<home-user>/x and /<home-user>/y"},
           {"see https://user:pw@host.example:8443/a%20b/c?token=abc#frag now",
            "see https://host.example/a%20b/c now"},
           {"HTTP://Host.Example/p?q=1", "http://Host.Example/p"},
           {"https://[bad", "[REDACTED URL]"},
           {"token ghp_ABCdef123_xyz end", "token [REDACTED] end"},
           {"GHO_abc gHu_abc ghs_abc ghr_abc", "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
           {"github_pat_11ABC_def", "[REDACTED]"},
           {"velmor_cli_abc-DEF_1 velmor_svc_xyz", "[REDACTED] [REDACTED]"},
           {anon, "[REDACTED]"},
           {bare, "[REDACTED]"},
           {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
           {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig", "jwt [REDACTED]"},
           {"notghp_abc", "notghp_abc"},
           {"eyJshort", "eyJshort"},
       }) {
    EXPECT_EQ(redact(in), out) << in;
  }
}

TEST(DoctorRedactTest, CleanBoundsDepthListsAndTextsAndRedactsKeys) {
  base::JSON deep = "leaf";
  for (int i = 0; i < 13; ++i) deep = base::JSON::array({deep});
  base::JSON twelve = "leaf";
  for (int i = 0; i < 12; ++i) twelve = base::JSON::array({twelve});
  base::JSON list = base::JSON::array();
  for (int i = 0; i < 250; ++i) list.push_back(i);
  std::string longText;
  for (int i = 0; i < 3000; ++i) longText += "é";

  base::JSON value = base::JSON::object();
  value["ghp_secretkey"] = "x";
  value["list"] = list;
  value["text"] = longText;
  value["n"] = 1.5;
  value["b"] = true;
  value["null"] = nullptr;
  base::JSON cleaned = clean(value, 0, kRoot, kHome);
  EXPECT_TRUE(cleaned.contains("[REDACTED]"));
  EXPECT_EQ(cleaned["list"].size(), 200u);
  EXPECT_EQ(cleaned["text"].get<std::string>().size(), 2048u * 2);
  EXPECT_EQ(cleaned["n"], 1.5);
  EXPECT_EQ(cleaned["b"], true);
  EXPECT_TRUE(cleaned["null"].is_null());

  // The 13th level below the top becomes null; the 12th stays.
  base::JSON at = clean(deep, 0, kRoot, kHome);
  for (int i = 0; i < 12; ++i) at = at[0];
  EXPECT_TRUE(at[0].is_null());
  at = clean(twelve, 0, kRoot, kHome);
  for (int i = 0; i < 12; ++i) at = at[0];
  EXPECT_EQ(at, "leaf");
}

}  // namespace redact_test
}  // namespace velmor::doctor
