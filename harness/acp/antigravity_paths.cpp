/*
 * Holds what is particular to Antigravity: its folders, its server's environment, the managed
 * releases on disk, a command that stands in for the browser, and the folding of model entries
 * that differ only by level. For releases, installed_releases scans the disk against the pinned
 * list, newest_release ranks the result, and find_installed_archive_server and
 * is_managed_antigravity build on that. Folding runs both ways over group_variants:
 * fold_reasoning_variants joins entries into one model, and variant_target leads from that model
 * and a level back to an id the agent lists.
 */
#include "harness/acp/antigravity_paths.h"

#include <algorithm>
#include <array>

#include "harness/acp/json_view.h"
#include "harness/managed_install.h"
#include "harness/model_catalog/catalog_records.h"
#include "util/semver.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp {

namespace fs = std::filesystem;

std::vector<fs::path> antigravity_skill_dirs(const util::EnvLookup& env) {
  auto home = resolve_gemini_home(env);
  if (!home) return {};
  return {*home / "config" / "skills", *home / "antigravity-cli" / "skills"};
}

std::vector<fs::path> antigravity_auth_files(const fs::path& home) {
  const auto folder = home / std::string(kAntigravityAdapter);
  return {folder / "settings.json", folder / "oauth_creds.json", folder / "google_accounts.json",
          folder / "credentials.json", folder / "auth.json"};
}

// Acts only when localharness_external lies beside the program; a bare program name has no folder
// to look in. The two variables are set together or not at all, and PYTHONUNBUFFERED makes Python
// write its output without holding it back. Call it before the child is started.
void antigravity_env(HarnessKind kind, process::ChildCommand& command, const fs::path& program) {
  if (kind != HarnessKind::Antigravity || !program.has_parent_path()) return;
  auto harness = program.parent_path() / "localharness_external";
  std::error_code ec;
  if (!fs::exists(harness, ec)) return;
  command.set_env("ANTIGRAVITY_HARNESS_PATH", harness.string());
  command.set_env("PYTHONUNBUFFERED", "1");
}

// Output with the line "Build label: agy_acp_server_1.2.1" gives "1.2.1". A label without the
// prefix is read as it stands, and output with no label line gives none.
std::optional<std::string> parse_build_version(std::string_view output) {
  constexpr std::string_view kLabel = "Build label: ";
  constexpr std::string_view kPrefix = "agy_acp_server_";
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = util::trim(output.substr(0, nl));
    // The first label line decides, readable or not.
    if (line.starts_with(kLabel)) {
      auto rest = line.substr(kLabel.size());
      while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
      if (util::parse_semver(rest)) return std::string(rest);
      return std::nullopt;
    }
    // On a last line without a newline nl is npos, and npos + 1 wraps to 0: without this break
    // remove_prefix would remove nothing and the loop would not end.
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::string_view browser_suppression_text(BrowserSuppressionError error) {
  switch (error) {
    case BrowserSuppressionError::NoExecutable:
      return "No executable can suppress the browser";
    case BrowserSuppressionError::UnusablePath:
      return "The executable path cannot be used for browser suppression";
  }
  return "";
}

// The first quiet program that exists wins, with %s left for the opener to fill in; otherwise
// `self` is named with --noop-browser. A self path of /opt/my app/run gives '/opt/my app/run'
// --noop-browser %s, where the quotes keep the space from splitting the path.
std::expected<std::string, BrowserSuppressionError> suppress_browser(
    const std::vector<fs::path>& quiet_programs, const std::optional<fs::path>& self) {
  for (const auto& program : quiet_programs) {
    std::error_code ec;
    if (fs::exists(program, ec)) return program.string() + " %s";
  }
  if (!self || self->empty() || !util::is_valid_utf8(self->string()))
    return std::unexpected(BrowserSuppressionError::NoExecutable);
  const std::string path = self->string();
  // The value is split by the shell and by the opener's own %s substitution.
  if (path.find_first_of(":'%") != std::string::npos)
    return std::unexpected(BrowserSuppressionError::UnusablePath);
  return "'" + path + "' --noop-browser %s";
}

namespace {

// What a pinned release carries in place of a digest that is not recorded.
std::string unrecorded_digest() {
  return std::string(128, '0');
}

}  // namespace

std::vector<ArchiveServerSpec> pinned_antigravity_releases() {
  // The digests are compared with the downloaded archive before anything from it is unpacked,
  // and with the install marker before an installed release is launched. The vendor's
  // published SHA-512 values are not recorded yet: these stand-ins match no archive, and the
  // installs refuse such a release before downloading it rather than install it unverified.
  auto release = [](std::string version) {
    return ArchiveServerSpec{std::string(kAntigravityAdapter), version,
                             "https://edgedl.me.gvt1.com/agy-extensions/releases/macos/"
                             "agy-acp-server-" +
                                 version + "-darwin-arm64.zip",
                             std::string(kAntigravityServer), unrecorded_digest()};
  };
  return {release("1.2.1"), release("1.1.1")};
}

bool digest_recorded(std::string_view digest) {
  return digest != unrecorded_digest();
}

// The first pinned entry gives the adapter folder and the executable name for every release found,
// so the list must hold the releases of one adapter. An empty list or a missing folder gives an
// empty result, and an error while reading ends the scan with what was found so far.
std::vector<InstalledRelease> installed_releases(const std::vector<ArchiveServerSpec>& pinned,
                                                 const util::EnvLookup& env) {
  std::vector<InstalledRelease> out;
  auto managed = install::adapters_dir(env);
  if (!managed || pinned.empty()) return out;
  const std::string adapter = pinned.front().adapter;
  const std::string executable = pinned.front().executable;
  std::error_code ec;
  for (fs::directory_iterator it(*managed / adapter, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Only real folders count: a link to a folder elsewhere is no install of this folder.
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() != fs::file_type::directory) continue;
    std::error_code marker_ec;
    if (!fs::exists(it->path() / std::string(install::kInstallMarker), marker_ec)) continue;
    // newest_release ranks by semantic version, so a folder with any other name could not be
    // placed.
    if (!util::parse_semver(name)) continue;
    // A code-signature install counts by its stamp; a digest only when it is the pinned one.
    std::optional<std::string> stamp;
    // A version outside the pinned list leaves stamp empty; its install can then count only by the
    // code-signature stamp.
    for (const auto& release : pinned) {
      if (release.version == name) stamp = release.digest;
    }
    for (const auto& candidate : {std::optional<std::string>(kCodeSignatureStamp), stamp}) {
      if (!candidate) continue;
      if (auto path = install::read_install_marker(adapter, name, executable, *candidate, env)) {
        out.push_back({name, std::move(*path)});
        break;
      }
    }
  }
  return out;
}

std::vector<InstalledRelease> antigravity_releases(const util::EnvLookup& env) {
  return installed_releases(pinned_antigravity_releases(), env);
}

// Compares parsed versions, not text, so 1.10.0 beats 1.9.0. With >= the later of two equal
// versions wins. An empty list, or one without a readable version, gives none.
std::optional<InstalledRelease> newest_release(const std::vector<InstalledRelease>& releases) {
  std::optional<InstalledRelease> best;
  std::optional<util::Version> best_version;
  for (const auto& release : releases) {
    auto version = util::parse_semver(release.version);
    if (!version) continue;
    if (!best_version || *version >= *best_version) {
      best = release;
      best_version = std::move(version);
    }
  }
  return best;
}

std::optional<InstalledRelease> newest_antigravity_release(const util::EnvLookup& env) {
  return newest_release(antigravity_releases(env));
}

// The path of the first pinned release counts even when it is not installed; apart from that, only
// the newest installed release does, so an older one kept beside it gives false. Paths are
// compared as written, without resolving links.
bool is_managed_antigravity(const fs::path& executable, const util::EnvLookup& env) {
  auto managed = install::adapters_dir(env);
  if (!managed) return false;
  const auto pinned = pinned_antigravity_releases();
  if (!pinned.empty()) {
    const auto& newest = pinned.front();
    if (executable == *managed / newest.adapter / newest.version / newest.executable) return true;
  }
  auto installed = newest_antigravity_release(env);
  return installed && executable == installed->path;
}

bool antigravity_release_usable(std::string_view version, bool has_archive,
                                const std::vector<ArchiveServerSpec>& pinned) {
  return (!pinned.empty() && version == pinned.front().version) || has_archive;
}

// The closing slash stops a folder from matching a sibling with a longer name: /a/b/ is no prefix
// of /a/bc/.
std::string path_match_text(const fs::path& path) {
  return util::utf8_lossy(path.string()) + "/";
}

std::optional<fs::path> find_installed_archive_server(const AcpAgentSpec& spec,
                                                      const util::EnvLookup& env) {
  if (!spec.archive_server) return std::nullopt;
  // For Antigravity the version in the spec is not consulted: the newest installed release is
  // used, whichever it is. Another kind must have exactly the version its spec names.
  if (spec.family.kind == HarnessKind::Antigravity) {
    auto newest = newest_antigravity_release(env);
    if (!newest) return std::nullopt;
    return newest->path;
  }
  const auto& server = *spec.archive_server;
  return install::read_install_marker(server.adapter, server.version, server.executable,
                                      server.digest, env);
}

namespace {

struct VariantSuffix {
  std::string_view id;
  std::string_view label;
  ReasoningEffort level;
};
constexpr std::array<VariantSuffix, 3> kVariantSuffixes{{
    {"-low", " (Low)", ReasoningEffort::Low},
    {"-medium", " (Medium)", ReasoningEffort::Medium},
    {"-high", " (High)", ReasoningEffort::High},
}};

// Entries (id, label) grouped by their label without a level suffix, in the order of each
// group's first entry. An entry without a suffix is a group of its own that nothing joins.
struct VariantGroup {
  std::size_t first = 0;
  std::string label;
  std::string id;                                              // without its level suffix
  std::vector<model_catalog::ReasoningGroup::Member> members;  // by level, equal levels in order
};

// The label, not the id, makes an entry a variant. pro-high "Pro (High)" followed by pro-low "Pro
// (Low)" becomes one group labelled Pro with the id pro and the members Low, High, standing where
// pro-high stood.
std::vector<VariantGroup> group_variants(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<VariantGroup> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [id, label] = entries[i];
    auto suffix = std::find_if(kVariantSuffixes.begin(), kVariantSuffixes.end(),
                               [&](const VariantSuffix& s) { return label.ends_with(s.label); });
    if (suffix == kVariantSuffixes.end()) {
      groups.push_back({i, label, id, {}});
      continue;
    }
    auto base = label.substr(0, label.size() - suffix->label.size());
    // A group without members came from a label with no suffix, so a plain "Pro" and a "Pro (Low)"
    // stay apart although their base text is equal.
    auto joined = std::find_if(groups.begin(), groups.end(), [&](const VariantGroup& g) {
      return !g.members.empty() && g.label == base;
    });
    if (joined == groups.end()) {
      groups.push_back({i, base, "", {}});
      joined = groups.end() - 1;
    }
    joined->members.push_back({suffix->level, id});
  }
  for (auto& g : groups) {
    if (g.members.empty()) continue;
    // The first id, as it is, serves when no member's id ends in a known suffix. Otherwise the
    // first such member in entry order names the group, so this has to run before the sort below.
    g.id = g.members.front().model_id;
    for (const auto& member : g.members) {
      auto s =
          std::find_if(kVariantSuffixes.begin(), kVariantSuffixes.end(),
                       [&](const VariantSuffix& v) { return member.model_id.ends_with(v.id); });
      if (s != kVariantSuffixes.end()) {
        g.id = member.model_id.substr(0, member.model_id.size() - s->id.size());
        break;
      }
    }
    std::stable_sort(g.members.begin(), g.members.end(),
                     [](const auto& a, const auto& b) { return a.level < b.level; });
  }
  return groups;
}

}  // namespace

std::vector<Model> fold_reasoning_variants(const std::vector<Model>& models) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& m : models) entries.emplace_back(m.id, m.label);
  std::vector<Model> out;
  for (auto& g : group_variants(entries)) {
    if (g.members.empty()) {
      // entries is built one to one from models, so first is also an index into models. An entry
      // without a level suffix passes through unchanged.
      out.push_back(models[g.first]);
      continue;
    }
    // The options of the lowest level's model stand for the whole model.
    model_catalog::ReasoningGroup folded{g.id, g.label, std::move(g.members)};
    if (auto model = model_catalog::fold_reasoning_group(models, folded))
      out.push_back(std::move(*model));
  }
  return out;
}

// With the options pro-low "Pro (Low)" and pro-high "Pro (High)", model pro at Low gives pro-low;
// at Medium, which is not offered, or without a level, it gives pro-high by the preference order
// at the end. When no group fits, model comes back unchanged.
std::string variant_target(const boost::json::object& setup, const std::string& model,
                           std::optional<ReasoningEffort> level) {
  const boost::json::object* select = nullptr;
  for (const auto& entry : array_at(setup, "configOptions")) {
    if (string_if_present(object_at(entry), "category") == "model") {
      select = &object_at(entry);
      break;
    }
  }
  if (!select || !member_or_null(*select, "options").is_array()) return model;
  std::vector<std::pair<std::string, std::string>> choices;
  for (const auto& choice : array_at(*select, "options")) {
    const auto& c = object_at(choice);
    auto value = string_if_present(c, "value");
    if (!value) continue;
    // An id the agent lists itself is used directly, whatever level was asked for, and no grouping
    // takes place.
    if (*value == model) return model;
    choices.emplace_back(*value, string_if_present(c, "name").value_or(*value));
  }
  for (const auto& g : group_variants(choices)) {
    if (g.members.empty() || g.id != model) continue;
    auto pick = [&](ReasoningEffort wanted) -> std::optional<std::string> {
      for (const auto& member : g.members) {
        if (member.level == wanted) return member.model_id;
      }
      return std::nullopt;
    };
    if (level) {
      if (auto chosen = pick(*level)) return *chosen;
    }
    for (auto preferred : {ReasoningEffort::High, ReasoningEffort::Medium, ReasoningEffort::Low}) {
      if (auto chosen = pick(preferred)) return *chosen;
    }
    return model;
  }
  return model;
}

}  // namespace rovedizi::harness::acp
