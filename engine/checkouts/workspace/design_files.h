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

// Why a design file operation failed: each case has its fixed text and its kind; the path the
// case names (as the caller spelled it, normalized where it could be) travels in `subject`.
struct DesignFileError {
  enum class Case {
    // BadPath:
    NoPath,           // "A design path is required"
    NulByte,          // "The path contains a NUL byte"
    Absolute,         // "<subject> is absolute; use a path relative to the checkout, like
                      // designs/home.html"
    LeavesCheckout,   // "<subject> leaves the checkout; `..` is not allowed"
    NotRelative,      // "<subject> is not a checkout-relative path"
    OutsideDesigns,   // "<subject> is outside designs/; the Design view only loads files under
                      // designs/ (and none whose name starts with a dot)"
    PointsOutside,    // "<subject> points outside the checkout"
    NotAFolder,       // "<subject> is not a folder in the checkout"
    NotAFile,         // "<subject> is not a file" (a write's target)
    ExportFolder,     // "Exports go in designs/exports/, not <subject>"
    ExportType,       // "<subject>: exports are .png or .pdf files"
    CanvasTooLarge,   // "<subject> is larger than 1 MiB" (the canvas text given)
    CanvasNotJson,    // "<subject> isn't valid JSON: <the parser's reason>"
    CanvasNotObject,  // "<subject> must be a JSON object"
    // Missing:
    NotFound,     // "<subject> does not exist in the checkout"
    NoFileThere,  // "<subject> is not a file" (a read's source)
    // Io:
    NoCheckout,  // "The checkout is unavailable: <os error>"
    Io,          // "<subject>: <os error>"
    // TooLarge:
    TooLarge,  // "<subject> is larger than <mib> MiB"
  };
  Case what = Case::Io;
  std::string subject;
  std::error_code error;  // NoCheckout, Io; CanvasNotJson: the parser's
  std::uint64_t mib = 0;  // TooLarge
  bool operator==(const DesignFileError&) const = default;

  static DesignFileError of(Case what, std::string subject = {});
  static DesignFileError os(Case what, std::string subject, std::error_code error);
  DesignErrorKind kind() const;
};

// The fixed text of each case, with its fields.
std::string to_string(const DesignFileError& error);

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
