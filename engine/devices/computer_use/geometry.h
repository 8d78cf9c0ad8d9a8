#pragma once

// Where an image's pixels lie on the display: the fit of a screenshot into 1280 × 800, the
// mapping of an image pixel back to the display, and the region a zoom shows. Pure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "engine/devices/computer_use/request_error.h"

namespace rovedizi::computer_use {

// Pixels of the primary display.
struct CaptureRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureRegion&) const = default;
};

enum class ImageKind { screen, zoom, app };
std::string_view kind_word(ImageKind kind);

// What the service remembers of an image it handed out.
struct ImageInfo {
  std::uint64_t id = 0;
  ImageKind kind = ImageKind::screen;
  CaptureRegion region;  // the part of the display the image shows
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DisplayPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

// A display of width × height shown within 1280 × 800, never enlarged.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height);

// The display pixel under the centre of image pixel (x, y), or the out-of-image refusal.
std::expected<DisplayPoint, RequestError> map_image_point(const ImageInfo& latest, double x,
                                                          double y);

// The zoom image of the given image-pixel rectangle (kind zoom, number `next_id`), or the
// bad-region refusal.
std::expected<ImageInfo, RequestError> zoom_region(const ImageInfo& latest, std::uint64_t next_id,
                                                   double x, double y, double width, double height);

// Shortest decimal text of an agent's number ("12", "12.5").
std::string number_text(double value);

}  // namespace rovedizi::computer_use
