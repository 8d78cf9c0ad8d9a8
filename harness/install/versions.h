#pragma once

// How the update service reads versions: the numeric core of a version text, pre-release
// labels, the newer-than comparison, the version printed by an agent program, the source an
// executable path implies, Homebrew installs and the install-location key. Pure and
// thread-safe except where a function says it reads the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/harness_kind.h"

namespace rovedizi::harness::install {

using proto::HarnessKind;

// Trimmed, leading "v"s dropped, cut before the first "-" or "+", then at least two dotted
// runs of decimal digits that fit 64 bits.
std::optional<std::vector<std::uint64_t>> numeric_core(std::string_view text);
// The pre-release label when its lower-cased form starts with alpha, beta, rc, pre, preview,
// canary, next, dev or nightly.
std::optional<std::string> prerelease_label(std::string_view text);
// True only when both parse and `candidate` is strictly newer.
bool is_newer_version(std::string_view candidate, std::string_view baseline);

inline constexpr std::string_view kNoVersion = "command returned no recognizable version";
// The version an agent program printed: as its family's update row reads it, else the first
// version token.
std::optional<std::string> extract_version(HarnessKind kind, std::string_view output);
// The first word of `text` with a numeric core, its leading "v"s dropped.
std::optional<std::string> first_version_token(std::string_view text);
// The last version token (grok's `update --check`).
std::optional<std::string> last_version_token(std::string_view output);

// What hermes's `update --check` said.
enum class Verdict { UpToDate, UpdateAvailable };
std::optional<Verdict> hermes_verdict(std::string_view output);

// "cargo", "npm", "homebrew" or "vendor", from the lower-cased path text.
std::string classify_source(const std::filesystem::path& executable);

struct HomebrewInstall {
  std::filesystem::path brew;
  std::string name;
  bool cask = false;
  bool operator==(const HomebrewInstall&) const = default;
};
// A Cellar formula or Caskroom cask path (made canonical when it can be). Reads the file system.
std::optional<HomebrewInstall> homebrew_install_of(const std::filesystem::path& executable);
std::string brew_upgrade_line(const HomebrewInstall& install);
bool is_brew_upgrade_line(std::string_view text);

// "npm:<prefix>" for a program under a node_modules folder (a trailing "lib" dropped).
// Looks at the disk: the path is made canonical first.
std::optional<std::string> npm_location_key(const std::filesystem::path& program);

}  // namespace rovedizi::harness::install
