#pragma once
// Semantic Versioning 2.0.0 versions and their precedence, with build metadata as a last
// tie-break.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkd::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// MAJOR.MINOR.PATCH[-pre][+build] with nothing around it: numbers below 2^64 without leading
// zeros, identifiers of [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);
// Negative, zero or positive as `a` ranks below, equal to or above `b`: major, minor, patch,
// pre-release by precedence, then build metadata (none below any; numeric identifiers below
// alphanumeric ones, by value then length; alphanumeric ones by ASCII order; a prefix below).
int compare(const SemVer& a, const SemVer& b);
// A version as an update manifest may write it: white space around it and leading "v"s are
// dropped before it is read.
std::optional<SemVer> parse_manifest_version(std::string_view text);

}  // namespace velkd::update
