#include "engine/devices/computer_use/pixels.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace rovedizi::computer_use {

namespace {

struct Span {
  std::uint64_t begin;
  std::uint64_t end;
};

// Source spans of each output index along one axis.
std::vector<Span> spans(std::uint64_t source, std::uint64_t target) {
  std::vector<Span> out(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    const std::uint64_t begin = source * i / target;
    std::uint64_t end = (source * (i + 1) + target - 1) / target;
    end = std::max(std::min(end, source), begin + 1);
    out[i] = {begin, end};
  }
  return out;
}

// (sum + n / 2) / n, the rounded mean of a box of n values; in 32 bits where they fit, which
// divides several times faster.
std::uint8_t rounded_mean(std::uint64_t sum, std::uint64_t n) {
  const std::uint64_t top = sum + n / 2;
  if (top <= UINT32_MAX)
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(top) /
                                     static_cast<std::uint32_t>(n));
  return static_cast<std::uint8_t>(top / n);
}

// The rows of `image` in [row.begin, row.end) added up, channel by channel, into `sums` (one
// entry per source channel), which the caller cleared. Each row is one contiguous run of adds.
template <class Sum>
void add_rows(const CapturedImage& image, Span row, std::vector<Sum>& sums) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (std::uint64_t sy = row.begin; sy < row.end; ++sy) {
    const std::uint8_t* src = image.pixels.data() + sy * stride;
    Sum* sum = sums.data();
    for (std::size_t i = 0; i < stride; ++i) sum[i] += src[i];
  }
}

// Each output pixel is the rounded mean of the source box its row and column spans cover: the
// rows of a span are added once into one line of sums, and the columns' boxes read that line.
template <class Sum>
void resize_into(const CapturedImage& image, CapturedImage& out) {
  const auto columns = spans(image.width, out.width);
  const auto rows = spans(image.height, out.height);
  std::vector<Sum> sums(static_cast<std::size_t>(image.width) * 4);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const Span row = rows[y];
    std::fill(sums.begin(), sums.end(), Sum{0});
    add_rows(image, row, sums);
    for (std::uint32_t x = 0; x < out.width; ++x, dst += 4) {
      const Span column = columns[x];
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint64_t sx = column.begin; sx < column.end; ++sx) {
        const Sum* line = sums.data() + sx * 4;
        for (int c = 0; c < 4; ++c) sum[c] += line[c];
      }
      const std::uint64_t n = (column.end - column.begin) * (row.end - row.begin);
      for (int c = 0; c < 4; ++c) dst[c] = rounded_mean(sum[c], n);
    }
  }
}

}  // namespace

CapturedImage resize_rgba(const CapturedImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  CapturedImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  if (image.width == 0 || image.height == 0) return out;
  // A column of 32-bit sums holds up to 16,843,009 rows of 255.
  const std::uint64_t tallest = image.height / std::max<std::uint32_t>(height, 1) + 2;
  if (tallest < 16'843'009) {
    resize_into<std::uint32_t>(image, out);
  } else {
    resize_into<std::uint64_t>(image, out);
  }
  return out;
}

std::vector<std::uint8_t> fingerprint(const CapturedImage& image) {
  const auto small = resize_rgba(image, std::min<std::uint32_t>(image.width, 96),
                                 std::min<std::uint32_t>(image.height, 54));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(small.width) * small.height);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t* p = small.pixels.data() + i * 4;
    out[i] = static_cast<std::uint8_t>((299U * p[0] + 587U * p[1] + 114U * p[2]) / 1000U);
  }
  return out;
}

float changed_fraction(const std::vector<std::uint8_t>& previous,
                       const std::vector<std::uint8_t>& next) {
  if (previous.size() != next.size() || previous.empty()) return 1.0F;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (std::abs(int(previous[i]) - int(next[i])) > kFingerprintTolerance) ++changed;
  }
  return static_cast<float>(changed) / static_cast<float>(previous.size());
}

namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

}  // namespace

std::string to_string(PngError error) {
  switch (error) {
    case PngError::NoPixels:
      return "the image has no pixels to encode";
    case PngError::NotStarted:
      return "the PNG encoder could not start";
    case PngError::Failed:
      return "the PNG encoder failed";
  }
  return "the PNG encoder failed";
}

std::expected<std::string, PngError> encode_png(const CapturedImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected(PngError::NoPixels);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::unexpected(PngError::NotStarted);
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(PngError::NotStarted);
  }
  std::string out;
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] =
        const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4);
  }
  // libpng reports errors by longjmp; nothing with a destructor is created past this point.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(PngError::Failed);
  }
  png_set_write_fn(png, &out, append_bytes, flush_nothing);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, 0, PNG_FILTER_SUB);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace rovedizi::computer_use
