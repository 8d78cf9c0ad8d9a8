#pragma once

// The design files of a checkout: pages and assets under designs/, exports under
// designs/exports/ and the canvas designs/canvas.json. The path rules, the resolution of a
// design file (links followed, but never out of the checkout nor out of designs/), the asset
// read with its type table and size limits, the export write and the canvas write, which
// replaces the canvas only over the hash its caller last saw.
//
// Blocking: every operation runs on the pool. Canvas writes of the whole process take one lock,
// so the read, compare and write of one canvas write is atomic against every other.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace rovedizi::workspace::design {

enum class DesignErrorKind { BadPath, Missing, Io, TooLarge };

struct DesignFileError {
  DesignErrorKind kind = DesignErrorKind::Io;
  std::string message;  // the display text (TooLarge: "{path} is larger than {n} MiB")
  bool operator==(const DesignFileError&) const = default;
};

template <class T>
using DesignResult = std::expected<T, DesignFileError>;

struct ResolvedDesignFile {
  std::filesystem::path absolute;  // canonical
  std::string relative;            // normalized
};

struct DesignAsset {
  std::string bytes;
  std::string content_type;
};

struct CanvasOutcome {
  bool written = false;
  std::optional<std::string> content_hash;
};

DesignResult<std::string> normalize_path(std::string_view text);
bool is_design_path(std::string_view normalized);
std::string content_type(std::string_view file_name);

DesignResult<ResolvedDesignFile> resolve_file(const std::filesystem::path& root,
                                              std::string_view text);
DesignResult<DesignAsset> read_asset(const std::filesystem::path& root, std::string_view text);
DesignResult<std::string> write_export(const std::filesystem::path& root, std::string_view text,
                                       std::string_view bytes);
DesignResult<CanvasOutcome> write_canvas(const std::filesystem::path& root, std::string_view bytes,
                                         const std::optional<std::string>& expected_hash);

// Writes `bytes` to a ".rovedizi-save-" sibling of `target`, flushes it and renames it over
// `target`; the sibling is removed on any failure.
std::expected<void, std::error_code> write_via_temp(const std::filesystem::path& target,
                                                    std::string_view bytes);

}  // namespace rovedizi::workspace::design
