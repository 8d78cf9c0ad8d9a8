#pragma once

// Semantic versions (Semantic Versioning 2.0.0): parsing, ordering and the dotted text form.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::util {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata, ignored by ordering

  // "1.2.3", "1.2.3-beta.1+abc".
  std::string to_string() const;
  // Precedence order; versions that differ only in build metadata are equivalent.
  std::weak_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Three numeric components (no leading zeros), then an optional "-" pre-release and an
// optional "+" build.
std::optional<Version> parse_semver(std::string_view text);

// The first word of `output` that reads as a version once "(", ")" and "," are trimmed from
// its ends and leading "v"s removed. Invalid UTF-8 is replaced first.
std::optional<Version> parse_version(std::string_view output);

}  // namespace rovedizi::util
