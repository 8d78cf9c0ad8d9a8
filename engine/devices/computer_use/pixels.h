#pragma once

// Screen pixels: the box resize, the small grey fingerprint that tells whether the screen
// changed, and the PNG encoder. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace rovedizi::computer_use {

// RGBA, 8 bits a channel, rows from the top, exactly width × height pixels.
struct CapturedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// A fingerprint byte counts as changed when it differs by more than this.
constexpr int kFingerprintTolerance = 5;
// The screen changed when at least this fraction of the fingerprint changed.
constexpr float kChangedFraction = 0.002F;

// Box-filtered resize to width × height (each output pixel the rounded mean of its source
// rectangle); enlarging repeats source pixels.
CapturedImage resize_rgba(const CapturedImage& image, std::uint32_t width, std::uint32_t height);

// One grey byte per pixel of the image reduced to at most 96 × 54, row by row.
std::vector<std::uint8_t> fingerprint(const CapturedImage& image);

// The share of positions whose bytes differ by more than the tolerance; 1 when the two differ
// in length or are empty.
float changed_fraction(const std::vector<std::uint8_t>& previous,
                       const std::vector<std::uint8_t>& next);

// Why an image did not encode.
enum class PngError {
  NoPixels,    // "the image has no pixels to encode"
  NotStarted,  // "the PNG encoder could not start"
  Failed,      // "the PNG encoder failed"
};

std::string to_string(PngError error);

// An 8-bit RGBA PNG, not interlaced, no ancillary chunks, fast deflate.
std::expected<std::string, PngError> encode_png(const CapturedImage& image);

}  // namespace rovedizi::computer_use
