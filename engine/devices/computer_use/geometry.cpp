#include "engine/devices/computer_use/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace rovedizi::computer_use {

namespace {

std::uint32_t rounded_side(double value) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(value)));
}

// One axis of a zoom: the display span [begin, end) of image span [i0, i1).
std::pair<std::int64_t, std::int64_t> zoom_axis(double i0, double i1, std::int32_t origin,
                                                std::uint32_t region_side,
                                                std::uint32_t image_side) {
  const double scale = static_cast<double>(region_side) / image_side;
  const std::int64_t minimum = std::min<std::int64_t>(region_side, 16);
  const auto first = static_cast<std::int64_t>(std::floor(i0 * scale));
  const auto last = static_cast<std::int64_t>(std::ceil(i1 * scale));
  const std::int64_t base = origin;
  if (last - first >= minimum) {
    return {std::max(base + first, base), std::min(base + last, base + region_side)};
  }
  const std::int64_t centre = (base + first + base + last) / 2 - minimum / 2;
  const std::int64_t begin =
      centre < base ? base : std::min<std::int64_t>(centre, base + region_side - minimum);
  return {begin, begin + minimum};
}

}  // namespace

std::string_view kind_word(ImageKind kind) {
  switch (kind) {
    case ImageKind::screen:
      return "screen";
    case ImageKind::zoom:
      return "zoom";
    case ImageKind::app:
      return "app";
  }
  return "screen";
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height) {
  const double factor = std::min({1280.0 / width, 800.0 / height, 1.0});
  return {rounded_side(width * factor), rounded_side(height * factor)};
}

std::string number_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::expected<DisplayPoint, RequestError> map_image_point(const ImageInfo& latest, double x,
                                                          double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= latest.width ||
      y >= latest.height) {
    return std::unexpected(
        RequestError::outside(RequestError::Case::OutsideImage, x, y, latest.width, latest.height));
  }
  const auto axis = [](double v, std::uint32_t region_side, std::uint32_t image_side) {
    const double mapped = std::floor((std::floor(v) + 0.5) * region_side / image_side);
    return static_cast<std::int64_t>(
        std::clamp(mapped, 0.0, static_cast<double>(region_side) - 1.0));
  };
  return DisplayPoint{
      static_cast<std::int32_t>(latest.region.x + axis(x, latest.region.width, latest.width)),
      static_cast<std::int32_t>(latest.region.y + axis(y, latest.region.height, latest.height))};
}

std::expected<ImageInfo, RequestError> zoom_region(const ImageInfo& latest, std::uint64_t next_id,
                                                   double x, double y, double width,
                                                   double height) {
  const auto refusal = RequestError::of(RequestError::Case::BadZoom);
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
      width <= 0 || height <= 0)
    return std::unexpected(refusal);
  const double x0 = std::max(x, 0.0);
  const double y0 = std::max(y, 0.0);
  const double x1 = std::min(x + width, static_cast<double>(latest.width));
  const double y1 = std::min(y + height, static_cast<double>(latest.height));
  if (!(x0 < x1) || !(y0 < y1)) return std::unexpected(refusal);
  const auto [left, right] = zoom_axis(x0, x1, latest.region.x, latest.region.width, latest.width);
  const auto [top, bottom] =
      zoom_axis(y0, y1, latest.region.y, latest.region.height, latest.height);
  ImageInfo zoom;
  zoom.id = next_id;
  zoom.kind = ImageKind::zoom;
  zoom.region = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                 static_cast<std::uint32_t>(right - left),
                 static_cast<std::uint32_t>(bottom - top)};
  const double k = std::min({1280.0 / zoom.region.width, 800.0 / zoom.region.height, 8.0});
  zoom.width = rounded_side(k * zoom.region.width);
  zoom.height = rounded_side(k * zoom.region.height);
  return zoom;
}

}  // namespace rovedizi::computer_use
