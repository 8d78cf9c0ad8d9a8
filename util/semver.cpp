/*
 * Turns text into versions, ranks them and writes them back. The strict parser cuts the build off
 * at the first "+", then the pre-release at the first "-", and reads the rest as three numbers.
 * The lenient one walks the words of a longer text and offers each trimmed word to the strict one.
 * Ordering relies on the parser's ban on leading zeros when it compares numeric identifiers by
 * length.
 */
#include "util/semver.h"

#include <cctype>
#include <charconv>
#include <tuple>

#include "util/utf8.h"

namespace rovedizi::util {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Accepts "0" but not "007", a sign or an empty text. A number above the 64-bit range gives
// nothing instead of wrapping.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers refuse empty parts, which is how "1.0.0-" fails instead of passing as a release. The
// parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t at = s.find(sep, i);
    parts.push_back(s.substr(i, at == std::string_view::npos ? s.npos : at - i));
    if (at == std::string_view::npos) break;
    i = at + 1;
  }
  return parts;
}

}  // namespace

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? "-" : ".";
    out += pre[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

std::weak_ordering Version::operator<=>(const Version& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      c != 0) {
    return c;
  }
  // A release ranks above any of its pre-releases.
  if (pre.empty() || other.pre.empty()) {
    if (pre.empty() && other.pre.empty()) return std::weak_ordering::equivalent;
    return pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t i = 0; i < pre.size() && i < other.pre.size(); ++i) {
    const auto& a = pre[i];
    const auto& b = other.pre[i];
    bool an = is_digits(a);
    bool bn = is_digits(b);
    if (an && bn) {
      // Without leading zeros the longer run of digits is the larger number, so "10" ranks above
      // "2". No conversion is made, so runs too long for 64 bits still compare correctly.
      if (a.size() != b.size()) return a.size() <=> b.size();
      if (auto c = a <=> b; c != 0)
        return c == std::strong_ordering::less ? std::weak_ordering::less
                                               : std::weak_ordering::greater;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters or hyphens: "1" comes before "beta".
      return an ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (auto c = a.compare(b); c != 0) {
      return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return pre.size() <=> other.pre.size();
}

std::optional<Version> parse_semver(std::string_view text) {
  Version v;
  // The build must go first because it may contain "-": in "1.0.0+a-b" the search for a
  // pre-release would otherwise stop inside it.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // Leading zeros are refused only in numeric pre-release identifiers; a build such as "001"
      // passes.
      if (is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]);
  auto minor = numeric(core[1]);
  auto patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<Version> parse_version(std::string_view output) {
  // Owns the bytes that `rest` and each `word` point into. The returned version holds its own
  // strings, so it may outlive this text.
  std::string text = util::utf8_lossy(output);
  std::string_view rest = text;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t n = whitespace_length(rest, i);
    if (n > 0) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < rest.size() && whitespace_length(rest, i) == 0) ++i;
    std::string_view word = rest.substr(start, i - start);
    // Brackets and commas go before the "v"s, so "(v1.2.3)," becomes "1.2.3", while "v(1.2.3)"
    // keeps its inner bracket and is passed over.
    auto trim = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!word.empty() && trim(word.front())) word.remove_prefix(1);
    while (!word.empty() && trim(word.back())) word.remove_suffix(1);
    while (word.starts_with('v')) word.remove_prefix(1);
    if (auto v = parse_semver(word)) return v;
  }
  return std::nullopt;
}

}  // namespace rovedizi::util
