#include "update/layout.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "process/own_executable.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::update {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies at or under `prefix`, comparing whole components.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

InstallLayout layout_of(const std::optional<fs::path>& executable,
                        const std::optional<std::string>& home) {
  InstallLayout layout;
  if (!executable) return layout;
  layout.executable = *executable;
  if (home && !home->empty()) {
    const fs::path root = fs::path(*home) / ".rovedizi" / "app";
    std::error_code ec;
    const fs::path canonical_root = fs::weakly_canonical(root, ec);
    for (const auto& candidate : {root, ec ? root : canonical_root}) {
      if (starts_with(*executable, candidate)) {
        layout.kind = InstallLayout::Kind::Managed;
        layout.path = root;
        return layout;
      }
    }
  }
  for (fs::path ancestor = executable->parent_path();; ancestor = ancestor.parent_path()) {
    const auto name = ancestor.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app" &&
        starts_with(*executable, ancestor / "Contents" / "MacOS")) {
      layout.kind = InstallLayout::Kind::AppBundle;
      layout.path = ancestor;
      return layout;
    }
    if (ancestor == ancestor.parent_path() || ancestor.empty()) break;
  }
  return layout;
}

InstallLayout install_layout() {
  const std::optional<fs::path> executable = process::own_executable();
  const char* home = std::getenv("HOME");
  return layout_of(executable, home ? std::optional<std::string>(home) : std::nullopt);
}

const InstallLayout& install_layout_of() {
  static const InstallLayout layout = install_layout();
  return layout;
}

std::string asset_name(std::string_view version) {
#if defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
  return "rovedizi-" + std::string(version) + "-linux-" + std::string(arch) + ".tar.gz";
}

std::optional<std::string> bundle_short_version(std::string_view plist) {
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  auto key = plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  auto rest = util::trim_start(plist.substr(key + kKey.size()));
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  auto close = rest.find(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(util::trim(rest.substr(0, close)));
}

std::optional<std::string> installed_version(const InstallLayout& layout) {
  switch (layout.kind) {
    case InstallLayout::Kind::Unmanaged:
      return std::nullopt;
    case InstallLayout::Kind::AppBundle: {
      auto text = util::read_file(layout.path / "Contents" / "Info.plist");
      if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
      return bundle_short_version(*text);
    }
    case InstallLayout::Kind::Managed: {
      std::error_code ec;
      auto target = fs::read_symlink(layout.path / "current", ec);
      if (ec) return std::nullopt;
      auto name = target.lexically_normal().filename().string();
      if (name.empty()) name = target.lexically_normal().parent_path().filename().string();
      if (name.empty() || !util::is_valid_utf8(name)) return std::nullopt;
      return name;
    }
  }
  return std::nullopt;
}

fs::path stable_executable(const InstallLayout& layout) {
  const auto name = layout.executable.filename();
  switch (layout.kind) {
    case InstallLayout::Kind::Managed:
      return layout.path / "current" / name;
    case InstallLayout::Kind::AppBundle:
      return layout.path / "Contents" / "MacOS" / name;
    case InstallLayout::Kind::Unmanaged:
      break;
  }
  return layout.executable;
}

}  // namespace rovedizi::update
