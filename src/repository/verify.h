// What verification, the repository check and repair report. The check
// report's JSON is what `check` prints, so its keys are a format.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "blobsource/blobsource.h"

namespace velmor::repository {

// The content files of one record that are gone, and those that exist
// but fail their digest (or the record's own digest when the record does
// not load or its layer fails the package checks), in the order found.
struct VerifyResult {
  std::vector<std::string> Missing;
  std::vector<std::string> Corrupt;
  bool ok() const { return Missing.empty() && Corrupt.empty(); }
  bool operator==(const VerifyResult&) const = default;
};

// One record of a check report; both lists sorted.
struct RecordCheck {
  std::string Digest;
  std::vector<std::string> Missing;
  std::vector<std::string> Corrupt;
  bool operator==(const RecordCheck&) const = default;
};

struct CheckReport {
  std::vector<RecordCheck> Records;  // scan order
  std::map<std::string, std::string> References;
  bool Healthy = true;
};

// Compact JSON: records (null when none; each with digest, Missing and
// Corrupt, an empty list as null), references, healthy.
std::string EncodeCheckReport(const CheckReport& report);

struct RepairReport {
  std::vector<std::string> Repaired;
  std::vector<std::string> Unresolved;
};

// Replacement content by digest, owned by the caller.
using RepairSources = std::map<std::string, blobsource::SourcePtr>;

// The largest content file verification hashes.
inline constexpr int64_t kVerificationLimit = 268435456;

}  // namespace velmor::repository
