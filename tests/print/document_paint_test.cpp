// Painting bitmap bands with cairo at every size a request allows: bands wider
// or taller than cairo's 32,767-pixel image limit are shrunk to fit it and
// still fill their place; the result is read back from a real cairo image
// surface.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "print/document_job.h"

namespace zelvik::printer {
namespace {

struct Rgb {
  int r, g, b;
};

// A band whose first `split` pixels (columns when `by_column`, else rows) are
// opaque black and whose others are opaque blue.
std::vector<std::uint8_t> two_colour_band(std::uint32_t width, std::uint32_t rows,
                                          std::uint32_t split, bool by_column) {
  std::vector<std::uint8_t> px(std::size_t{width} * rows * 4);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
      bool first = (by_column ? x : y) < split;
      p[0] = 0;
      p[1] = 0;
      p[2] = first ? 0 : 255;
      p[3] = 255;
    }
  }
  return px;
}

struct PaintCase {
  std::string name;
  std::uint32_t width, rows;
  bool by_column;  // the colour changes along the width (else along the rows)
  int dest_w, dest_h;
};

class PaintBand : public ::testing::TestWithParam<PaintCase> {};

TEST_P(PaintBand, FillsItsPlaceWithBothHalves) {
  const auto& c = GetParam();
  const std::uint32_t along = c.by_column ? c.width : c.rows;
  auto band = two_colour_band(c.width, c.rows, along / 2, c.by_column);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.dest_w, c.dest_h);
  cairo_t* cr = cairo_create(out);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  auto painted = paint_band(cr, band, c.width, c.rows, c.dest_w, c.dest_h);
  ASSERT_TRUE(painted.ok()) << painted.error_text();
  ASSERT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(out);
  const unsigned char* data = cairo_image_surface_get_data(out);
  const int stride = cairo_image_surface_get_stride(out);
  auto at = [&](int x, int y) {
    std::uint32_t v = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    return Rgb{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
               static_cast<int>(v & 0xFF)};
  };
  // Every destination pixel away from the colour change (and from the image's
  // own edges) has the colour of its half: the band is painted whole, in its
  // place, the part past 32,767 source pixels included.
  const int length = c.by_column ? c.dest_w : c.dest_h;
  const int across = c.by_column ? c.dest_h : c.dest_w;
  int wrong = 0;
  for (int i = 2; i < length - 2; ++i) {
    if (i >= length / 2 - 2 && i <= length / 2 + 2) continue;
    for (int j = 1; j < across - 1; ++j) {
      Rgb p = c.by_column ? at(i, j) : at(j, i);
      bool blue = i > length / 2;
      bool ok = blue ? (p.r < 40 && p.g < 40 && p.b > 215) : (p.r < 40 && p.g < 40 && p.b < 40);
      if (!ok) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << c.name;
  cairo_destroy(cr);
  cairo_surface_destroy(out);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PaintBand,
    ::testing::Values(PaintCase{"receipt_band_pixel_for_pixel", 576, 40, true, 288, 20},
                      PaintCase{"band_wider_than_cairo_allows", 40000, 64, true, 400, 10},
                      PaintCase{"band_of_more_rows_than_cairo_allows", 64, 40000, false, 10, 400},
                      PaintCase{"band_three_times_too_wide", 70000, 64, true, 700, 6}),
    [](const ::testing::TestParamInfo<PaintCase>& info) { return info.param.name; });

TEST(PaintBandPaper, TransparentPixelsArePaper) {
  // Pixel for pixel onto black: fully transparent pixels come out white.
  std::vector<std::uint8_t> band(4 * 4 * 4, 0);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_t* cr = cairo_create(out);
  ASSERT_TRUE(paint_band(cr, band, 4, 4, 4, 4).ok());
  cairo_surface_flush(out);
  const unsigned char* data = cairo_image_surface_get_data(out);
  const int stride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      auto v = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      EXPECT_EQ(v & 0xFFFFFF, 0xFFFFFFu) << x << "," << y;
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(out);
}

}  // namespace
}  // namespace zelvik::printer
