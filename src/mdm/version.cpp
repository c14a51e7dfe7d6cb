/*
 * Parses a release version into six numbers ordered from most to least significant, so that a
 * version is valid when it parses and comparing two versions is a lexicographic comparison of
 * arrays.
 */
#include "mdm/version.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velmor::mdm {
namespace version {
namespace {

constexpr std::string_view kBeta = "-beta.";

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

uint64_t number(std::string_view s) {
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// year, month, day, build, release (1) or beta (0), beta number.
std::optional<std::array<uint64_t, 6>> fields(std::string_view v) {
  std::array<uint64_t, 6> out{0, 0, 0, 0, 1, 0};
  std::string_view core = v;
  if (auto at = v.find(kBeta); at != std::string_view::npos) {
    std::string_view beta = v.substr(at + kBeta.size());
    // Nine digits keep every number far from overflowing.
    if (!digits(beta, 1, 9)) return std::nullopt;
    core = v.substr(0, at);
    // A beta gets 0 where a release keeps 1: 2026.11.20.1-beta.9 becomes {2026, 11, 20, 1, 0, 9}
    // and sorts below 2026.11.20.1, which is {2026, 11, 20, 1, 1, 0}.
    out[4] = 0;
    out[5] = number(beta);
  }
  std::array<std::string_view, 4> parts{};
  std::size_t n = 0;
  while (true) {
    auto dot = core.find('.');
    // Refuses a fifth part before it would be written past the end of parts.
    if (n == parts.size()) return std::nullopt;
    parts[n++] = core.substr(0, dot);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (n < 3) return std::nullopt;
  if (!digits(parts[0], 4, 4) || !parts[0].starts_with("20")) return std::nullopt;
  if (!digits(parts[1], 1, 2) || !digits(parts[2], 1, 2)) return std::nullopt;
  if (n == 4 && (!digits(parts[3], 1, 9) || parts[3][0] == '0')) return std::nullopt;
  // Without a build number out[3] stays 0, a value no written build can have, so 2026.11.20 sorts
  // before 2026.11.20.1.
  for (std::size_t i = 0; i < n; ++i) out[i] = number(parts[i]);
  return out;
}

}  // namespace
}  // namespace version

bool IsReleaseVersion(std::string_view v) { return version::fields(v).has_value(); }

bool VersionLess(std::string_view a, std::string_view b) {
  auto fa = version::fields(a).value_or(std::array<uint64_t, 6>{});
  auto fb = version::fields(b).value_or(std::array<uint64_t, 6>{});
  return fa < fb;
}

}  // namespace velmor::mdm
