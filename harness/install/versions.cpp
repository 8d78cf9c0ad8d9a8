/*
 * Reads versions and install locations out of free text and paths. Program output is split into
 * tokens, and a token counts as a version when numeric_core accepts it; is_newer_version then
 * weighs two version texts by that core and, on a tie, by their pre-release labels. The path
 * functions tell which package manager an executable's location points to and derive the brew
 * command line or npm key from it. No state is kept between calls, and text that can't be read
 * gives an empty optional or false, not an exception.
 */
#include "harness/install/versions.h"

#include <array>

#include "harness/install/updates/family_updates.h"
#include "util/ascii.h"
#include "util/decimal.h"
#include "util/semver.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// Splits on every character but ASCII letters, digits, '+', '-' and '.', so "grok 1.2.3 (abc)"
// gives "grok", "1.2.3" and "abc". The views point into `text`, which must outlive them.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  auto token_char = [](char c) {
    return util::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
  };
  // Runs one step past the end so that a token touching the end of the text is closed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    bool inside = i < text.size() && token_char(text[i]);
    if (inside && start == std::string_view::npos) start = i;
    if (!inside && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return out;
}

// Pre-release identifiers compared as the comparison rule says; <0, 0, >0.
int compare_labels(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      auto dot = s.find('.', start);
      parts.push_back(
          s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto numeric = [](std::string_view id) { return util::parse_unsigned_decimal(id); };
  auto left = split(a);
  auto right = split(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    auto ln = numeric(left[i]);
    auto rn = numeric(right[i]);
    // Numbers compare by value, so "beta.2" is below "beta.10"; without the dot, "beta2" and
    // "beta10" compare as text and "beta2" ranks higher.
    if (ln && rn) {
      if (*ln != *rn) return *ln < *rn ? -1 : 1;
    } else if (ln) {
      // A numeric identifier ranks below a textual one.
      return -1;
    } else if (rn) {
      return 1;
    } else if (int c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer label wins: "beta" is below "beta.1".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> numeric_core(std::string_view text) {
  text = strip_v(util::trim(text));
  auto cut = text.find_first_of("-+");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The cut above leaves no "+", so the decimal reader's sign rule never applies here.
    auto value = util::parse_unsigned_decimal(piece);
    if (!value) return std::nullopt;
    numbers.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A lone number is no version, which keeps counts and years in program output from being taken
  // for one.
  if (numbers.size() < 2) return std::nullopt;
  return numbers;
}

std::optional<std::string> prerelease_label(std::string_view text) {
  text = strip_v(util::trim(text));
  // Build metadata goes first, so a dash inside it starts no label: "1.2.0+build-rc" has none.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto label = text.substr(dash + 1);
  auto lowered = util::ascii_lower(label);
  static constexpr std::array<std::string_view, 9> words = {
      "alpha", "beta", "rc", "pre", "preview", "canary", "next", "dev", "nightly"};
  for (auto word : words) {
    // The label keeps its original case. A suffix outside the list, as in "1.2.3-4", gives no
    // label, so is_newer_version treats that version like the plain release.
    if (lowered.starts_with(word)) return std::string(label);
  }
  return std::nullopt;
}

bool is_newer_version(std::string_view candidate, std::string_view baseline) {
  auto c = numeric_core(candidate);
  auto b = numeric_core(baseline);
  // False also covers unreadable input, so it doesn't prove that the candidate is older or equal.
  if (!c || !b) return false;
  auto size = std::max(c->size(), b->size());
  // Missing places count as zero, which makes "1.2" equal to "1.2.0".
  c->resize(size, 0);
  b->resize(size, 0);
  for (std::size_t i = 0; i < size; ++i) {
    if ((*c)[i] != (*b)[i]) return (*c)[i] > (*b)[i];
  }
  auto cl = prerelease_label(candidate);
  auto bl = prerelease_label(baseline);
  // With equal numbers a release beats its own pre-release: "1.2.0" is newer than "1.2.0-rc.1".
  if (!cl && bl) return true;
  if (cl && !bl) return false;
  if (!cl && !bl) return false;
  return compare_labels(*cl, *bl) > 0;
}

std::optional<std::string> first_version_token(std::string_view text) {
  for (auto token : tokens(text)) {
    if (numeric_core(token)) return std::string(strip_v(token));
  }
  return std::nullopt;
}

std::optional<std::string> extract_version(HarnessKind kind, std::string_view output) {
  // A family's own reader has the last word: when it finds nothing, the first-token rule is not
  // tried here.
  if (const auto read = updates::family_updates(kind).read_version) return read(output);
  return first_version_token(output);
}

std::optional<std::string> last_version_token(std::string_view output) {
  std::optional<std::string> last;
  for (auto token : tokens(output)) {
    auto stripped = strip_v(token);
    // Later matches overwrite earlier ones, so "1.2.0 -> 1.3.0" gives "1.3.0".
    if (numeric_core(stripped)) last = std::string(stripped);
  }
  return last;
}

std::optional<Verdict> hermes_verdict(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Drops leading bullets, spaces and the bytes of non-ASCII symbols, so "* Already up to date."
    // still matches the exact comparison below.
    while (!line.empty()) {
      char c = line.front();
      bool alnum = util::is_ascii_alnum(c);
      if (alnum) break;
      line.remove_prefix(1);
    }
    if (line == "Already up to date.") return Verdict::UpToDate;
    if (line.starts_with("Update available: ") && line.find(" behind") != std::string_view::npos)
      return Verdict::UpdateAvailable;
    if (line.starts_with("Update available (behind ") && line.ends_with(")."))
      return Verdict::UpdateAvailable;
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::string classify_source(const fs::path& executable) {
  // The path is taken as given, without following links. Order matters below:
  // "/opt/homebrew/lib/node_modules/x" is "npm" although it also contains "homebrew".
  auto text = util::ascii_lower(executable.string());
  if (text.find("/.cargo/bin/") != std::string::npos) return "cargo";
  for (auto mark : {"node_modules", "/.nvm/", "/.volta/", "/.bun/", "/pnpm/"}) {
    if (text.find(mark) != std::string::npos) return "npm";
  }
  for (auto mark : {"homebrew", "/cellar/", "/caskroom/"}) {
    if (text.find(mark) != std::string::npos) return "homebrew";
  }
  return "vendor";
}

std::optional<HomebrewInstall> homebrew_install_of(const fs::path& executable) {
  std::error_code ec;
  // A link in a bin folder has to be followed to reach the Cellar or Caskroom folder behind it.
  auto path = fs::canonical(executable, ec);
  if (ec) path = executable;
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool cellar = parts[i] == "Cellar";
    if (!cellar && parts[i] != "Caskroom") continue;
    // A name, a version and one more component must follow. In
    // "/opt/homebrew/Cellar/foo/1.2/bin/foo" the name is "foo", parts[i + 3] is "bin" and brew is
    // "/opt/homebrew/bin/brew".
    if (i + 3 >= parts.size()) return std::nullopt;
    const auto& name = parts[i + 1];
    if (name.empty() || name.size() > 128) return std::nullopt;
    // The name becomes part of a brew command line, so it can't start with '-' like an option or
    // hold spaces or quotes.
    if (!util::is_ascii_alnum(name.front())) return std::nullopt;
    for (char c : name) {
      if (!util::is_ascii_alnum(c) && c != '@' && c != '+' && c != '-' && c != '.' && c != '_')
        return std::nullopt;
    }
    if (name.ends_with(".rb") || name.ends_with(".json")) return std::nullopt;
    if (cellar && parts[i + 3] != "bin" && parts[i + 3] != "libexec") return std::nullopt;
    fs::path prefix;
    for (std::size_t j = 0; j < i; ++j) prefix /= parts[j];
    if (prefix.empty() || prefix == "/") return std::nullopt;
    return HomebrewInstall{prefix / "bin" / "brew", name, !cellar};
  }
  return std::nullopt;
}

std::string brew_upgrade_line(const HomebrewInstall& install) {
  return std::string(install.cask ? "brew upgrade --cask " : "brew upgrade --formula ") +
         install.name;
}

bool is_brew_upgrade_line(std::string_view text) {
  text = util::trim(text);
  while (!text.empty() && text.front() == '`') text.remove_prefix(1);
  while (!text.empty() && text.back() == '`') text.remove_suffix(1);
  // The trailing space demands something after the command, so a bare "brew upgrade" is refused.
  return text.starts_with("brew upgrade ");
}

std::optional<std::string> npm_location_key(const fs::path& program) {
  std::error_code ec;
  auto path = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  fs::path collected;
  bool found = false;
  std::optional<std::string> last;
  for (const auto& part : path) {
    // Stops at the outermost node_modules, so nested packages share the key of the install that
    // holds them.
    if (part == "node_modules") {
      found = true;
      break;
    }
    collected /= part;
    last = part.string();
  }
  if (!found) return std::nullopt;
  // "/usr/local/lib/node_modules/x" gives "npm:/usr/local", while "/home/app/node_modules/x" keeps
  // "npm:/home/app".
  if (last == "lib") collected = collected.parent_path();
  return "npm:" + collected.string();
}

}  // namespace rovedizi::harness::install
