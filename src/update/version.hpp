// Semantic versions (MAJOR.MINOR.PATCH[-pre-release][+build]) and their
// order, which decides whether an offered update is newer than what runs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemra::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
  // The text as given, build metadata included.
  std::string text;
};

// Strict semantic-version syntax: numbers without leading zeros, identifiers
// of [0-9A-Za-z-], no empty identifier, no surrounding space.
std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: numbers compared as numbers, a pre-release
// below its release, identifiers compared one by one (numeric ones as
// numbers and below alphanumeric ones), build metadata ignored.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace vemra::update
