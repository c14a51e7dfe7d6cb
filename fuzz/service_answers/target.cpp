// The service's answer records: the first byte picks a record (or an
// error answer with that status), the rest is the answer's body. A record
// decoded, written and decoded again must be the same record: the second
// decoding writes the same bytes as the first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ferrowick/accounts_json.h"
#include "ferrowick/diagnostics_json.h"
#include "ferrowick/findings_json.h"
#include "ferrowick/response_error.h"
#include "ferrowick/setup_json.h"
#include "ferrowick/signing_root_json.h"

using namespace velmor;

namespace {

template <class T>
void decode(std::string_view body) {
  auto parsed = base::Parse(body);
  if (!parsed) return;
  T record;
  if (!base::Decode(*parsed, record)) return;
  const std::string once = base::Write(base::EncodeValue(record));
  auto reparsed = base::Parse(once);
  if (!reparsed) std::abort();
  T again;
  if (!base::Decode(*reparsed, again)) std::abort();
  if (base::Write(base::EncodeValue(again)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: decode<ferrowick::DeviceLogin>(body); break;
    case 1: decode<ferrowick::TokenResponse>(body); break;
    case 2: decode<ferrowick::WhoamiResponse>(body); break;
    case 3: decode<ferrowick::DoctorReportResponse>(body); break;
    case 4: decode<std::vector<ferrowick::FindingSummary>>(body); break;
    case 5: decode<ferrowick::ManagedSetupResponse>(body); break;
    case 6: decode<ferrowick::ManagedSetupResult>(body); break;
    case 7: decode<ferrowick::SigningRoot>(body); break;
    default: {
      ferrowick::Response resp;
      resp.StatusCode = data[0] % 10 == 8 ? 401 : 400 + data[0] % 200;
      resp.Status = std::to_string(resp.StatusCode);
      resp.Headers.Set("Content-Type", "application/json");
      resp.Body = std::string(body);
      resp.Method = "GET";
      resp.URL = "https://service.example/api/v1/x";
      (void)ferrowick::responseError(resp, "velmor_tok");
      break;
    }
  }
  return 0;
}
