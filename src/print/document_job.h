// Printing a page image through the queue's driver: the RGBA bitmap of the
// request is scaled to a printed width of 80 mm, cut into bands of whole rows
// that fit the page height, composited on white and sent to CUPS as a PDF
// whose pages have the queue's default media size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "print/print_request.h"
#include "runtime/result.h"

typedef struct _cairo cairo_t;

namespace zelvik::printer {

// Device values of the queue: printable width and height in device pixels and
// the horizontal resolution in dots per inch.
struct DeviceValues {
  std::int64_t page_width = 0;
  std::int64_t page_height = 0;
  std::int64_t resolution = 0;
};

struct DocumentLayout {
  std::int32_t target_width = 0;  // printed width in device pixels
  double scale = 0;               // device pixels per source pixel
  std::uint32_t rows_per_page = 0;
  std::int64_t left_offset = 0;  // device pixels from the printable left edge
  std::int64_t page_width = 0;   // after the lower bounds
  std::int64_t page_height = 0;
  std::int64_t resolution = 0;
};

DocumentLayout compute_layout(const DeviceValues& device, std::uint32_t document_width);

// Height in device pixels of a band of `rows` source rows.
std::int32_t band_height(const DocumentLayout& layout, std::uint32_t rows);

// Number of rows of each page, top to bottom.
std::vector<std::uint32_t> page_bands(std::uint32_t height, std::uint32_t rows_per_page);

// Paints a band of `rows` rows of RGBA pixels, `width` per row, composited over
// white, into the rectangle from the current origin to (dest_w, dest_h) in
// user space. Any size prints: a band beyond cairo's image limits is shrunk to
// fit them first. The error is an image that could not be made; the context's
// own status is the caller's to check.
Result<void> paint_band(cairo_t* cr, std::span<const std::uint8_t> band, std::uint32_t width,
                        std::uint32_t rows, double dest_w, double dest_h);

// The whole job: checks, then the document on `system_printer`.
PrintResponse print_system_document(const PrintRequest& request,
                                    std::span<const std::uint8_t> pixels);

}  // namespace zelvik::printer
