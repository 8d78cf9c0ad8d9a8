// Which installs the engine updates itself: an update-managed install lives in
// <HOME>/.rovedizi/app, one folder per staged version and a `current` link naming the active
// one. An engine inside an application bundle is updated by the application; anything else
// (a source build) by its owner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::update {

struct InstallLayout {
  enum class Kind { Managed, AppBundle, Unmanaged };
  Kind kind = Kind::Unmanaged;
  std::filesystem::path path;        // the install root (Managed) or the bundle (AppBundle)
  std::filesystem::path executable;  // the running executable, when known

  bool managed() const { return kind == Kind::Managed; }
};

// The layout of an executable at `executable` (none: its path is unknown) with `home` as HOME.
InstallLayout layout_of(const std::optional<std::filesystem::path>& executable,
                        const std::optional<std::string>& home);

// The running process's layout (/proc/self/exe and HOME), computed on every call.
InstallLayout install_layout();
// The same, computed once per process and then returned unchanged. Thread-safe.
const InstallLayout& install_layout_of();

// "rovedizi-{version}-linux-{arch}.tar.gz" with this build's processor name.
std::string asset_name(std::string_view version);

// The newest installed version: the name of `current`'s target (Managed) or the bundle's
// CFBundleShortVersionString (AppBundle); none on any failure or for Unmanaged.
std::optional<std::string> installed_version(const InstallLayout& layout);

// The CFBundleShortVersionString of an Info.plist's XML text.
std::optional<std::string> bundle_short_version(std::string_view plist);

// The stable path of the engine executable: <root>/current/<name> for Managed,
// <bundle>/Contents/MacOS/<name> for AppBundle, the executable itself otherwise.
std::filesystem::path stable_executable(const InstallLayout& layout);

}  // namespace rovedizi::update
