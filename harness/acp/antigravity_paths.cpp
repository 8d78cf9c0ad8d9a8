#include "harness/acp/antigravity_paths.h"

#include <algorithm>
#include <array>

#include "harness/catalog/catalog_records.h"
#include "harness/executable/semver.h"
#include "harness/managed_install.h"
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

void antigravity_env(HarnessKind kind, process::ChildCommand& command, const fs::path& program) {
  if (kind != HarnessKind::Antigravity || !program.has_parent_path()) return;
  auto harness = program.parent_path() / "localharness_external";
  std::error_code ec;
  if (!fs::exists(harness, ec)) return;
  command.set_env("ANTIGRAVITY_HARNESS_PATH", harness.string());
  command.set_env("PYTHONUNBUFFERED", "1");
}

std::optional<std::string> parse_build_version(std::string_view output) {
  constexpr std::string_view kLabel = "Build label: ";
  constexpr std::string_view kPrefix = "agy_acp_server_";
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = util::trim(output.substr(0, nl));
    if (line.starts_with(kLabel)) {
      auto rest = line.substr(kLabel.size());
      if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
      if (executable::parse_semver(rest)) return std::string(rest);
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::vector<ArchiveServerSpec> pinned_antigravity_releases() {
  // The digests are compared with the downloaded archive before anything from it is unpacked,
  // and with the install marker before an installed release is launched. The vendor's
  // published SHA-512 values are not recorded yet: these all-zero stand-ins match no archive,
  // so a download is refused rather than installed unverified.
  auto release = [](std::string version) {
    return ArchiveServerSpec{std::string(kAntigravityAdapter), version,
                             "https://edgedl.me.gvt1.com/agy-extensions/releases/" + version +
                                 "/darwin-arm64/agy_acp_server.zip",
                             std::string(kAntigravityServer), std::string(128, '0')};
  };
  return {release("1.2.1"), release("1.1.1")};
}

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
    std::error_code marker_ec;
    if (!fs::exists(it->path() / std::string(install::kInstallMarker), marker_ec)) continue;
    if (!executable::parse_semver(name)) continue;
    // A code-signature install counts by its stamp; a digest only when it is the pinned one.
    std::optional<std::string> stamp;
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

std::optional<InstalledRelease> newest_release(const std::vector<InstalledRelease>& releases) {
  std::optional<InstalledRelease> best;
  std::optional<executable::Version> best_version;
  for (const auto& release : releases) {
    auto version = executable::parse_semver(release.version);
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

std::optional<fs::path> find_installed_archive_server(const AcpAgentSpec& spec,
                                                      const util::EnvLookup& env) {
  if (!spec.archive_server) return std::nullopt;
  if (spec.kind == HarnessKind::Antigravity) {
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

}  // namespace

std::vector<Model> fold_reasoning_variants(const std::vector<Model>& models) {
  struct Group {
    std::size_t model;  // the model of a group without variants
    catalog::ReasoningGroup folded;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    const VariantSuffix* suffix = nullptr;
    for (const auto& s : kVariantSuffixes) {
      if (m.label.ends_with(s.label)) {
        suffix = &s;
        break;
      }
    }
    if (!suffix) {
      groups.push_back({i, {}});
      continue;
    }
    auto base = m.label.substr(0, m.label.size() - suffix->label.size());
    auto joined = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return !g.folded.members.empty() && g.folded.label == base;
    });
    if (joined == groups.end()) {
      groups.push_back({i, {"", base, {}}});
      joined = groups.end() - 1;
    }
    joined->folded.members.push_back({suffix->level, m.id});
  }
  std::vector<Model> out;
  for (auto& g : groups) {
    auto& folded = g.folded;
    if (folded.members.empty()) {
      out.push_back(models[g.model]);
      continue;
    }
    folded.id = folded.members.front().model_id;
    for (const auto& member : folded.members) {
      auto s =
          std::find_if(kVariantSuffixes.begin(), kVariantSuffixes.end(),
                       [&](const VariantSuffix& v) { return member.model_id.ends_with(v.id); });
      if (s != kVariantSuffixes.end()) {
        folded.id = member.model_id.substr(0, member.model_id.size() - s->id.size());
        break;
      }
    }
    std::stable_sort(folded.members.begin(), folded.members.end(),
                     [](const auto& a, const auto& b) { return a.level < b.level; });
    // The options of the lowest level's model stand for the whole model.
    if (auto model = catalog::fold_reasoning_group(models, folded))
      out.push_back(std::move(*model));
  }
  return out;
}

}  // namespace rovedizi::harness::acp
