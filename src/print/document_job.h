// Printing a page image through the queue's driver: the RGBA bitmap of the
// request is scaled to a printed width of 80 mm, cut into bands of whole rows
// that fit the page height, composited on white and sent to CUPS as a PDF
// whose pages have the queue's default media size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "print/print_request.h"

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

// The whole job: checks, then the document on `system_printer`.
PrintResponse print_system_document(const PrintRequest& request,
                                    std::span<const std::uint8_t> pixels);

}  // namespace zelvik::printer
