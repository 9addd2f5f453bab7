#include "print/document_job.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "print/cups_printers.h"
#include "print/system_libs.h"

namespace zelvik::printer {

namespace {

// The largest width or height of a cairo image surface.
constexpr std::uint32_t kMaxImageSide = 32767;

// Rounds half away from zero into a 32-bit signed integer, saturating; NaN is 0.
std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

}  // namespace

DocumentLayout compute_layout(const DeviceValues& device, std::uint32_t document_width) {
  DocumentLayout l;
  l.page_width = device.page_width < 2 ? 1 : device.page_width;
  l.page_height = device.page_height < 2 ? 1 : device.page_height;
  l.resolution = device.resolution < 97 ? 96 : device.resolution;
  std::int32_t target = round_i32(static_cast<double>(l.resolution) * 80.0 / 25.4);
  if (target <= 0) {
    target = 1;
  } else if (target > l.page_width) {
    target = static_cast<std::int32_t>(l.page_width);
  }
  l.target_width = target;
  l.scale = static_cast<double>(target) / static_cast<double>(document_width);
  double rows = std::floor(static_cast<double>(l.page_height) / l.scale);
  if (std::isnan(rows) || rows < 0) rows = 0;
  if (rows > 4294967295.0) rows = 4294967295.0;
  l.rows_per_page = static_cast<std::uint32_t>(rows);
  if (l.rows_per_page < 2) l.rows_per_page = 1;
  l.left_offset = (l.page_width - target) / 2;
  return l;
}

std::int32_t band_height(const DocumentLayout& layout, std::uint32_t rows) {
  std::int32_t h = round_i32(static_cast<double>(rows) * layout.scale);
  if (h <= 0) return 1;
  if (h > layout.page_height) return static_cast<std::int32_t>(layout.page_height);
  return h;
}

std::vector<std::uint32_t> page_bands(std::uint32_t height, std::uint32_t rows_per_page) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t done = 0; done < height;) {
    std::uint32_t rows = std::min(height - done, rows_per_page);
    out.push_back(rows);
    done += rows;
  }
  return out;
}

namespace {

struct CairoSurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;

// Where the PDF bytes go: straight into the CUPS document as cairo writes them.
struct Stream {
  http_t* http = nullptr;
  bool failed = false;
  std::string error;
};

cairo_status_t write_to_cups(void* closure, const unsigned char* data, unsigned int length) {
  auto* s = static_cast<Stream*>(closure);
  if (s->failed) return CAIRO_STATUS_WRITE_ERROR;
  if (cupsWriteRequestData(s->http, reinterpret_cast<const char*>(data), length) !=
      HTTP_STATUS_CONTINUE) {
    s->failed = true;
    s->error = cups_error_text();
    return CAIRO_STATUS_WRITE_ERROR;
  }
  return CAIRO_STATUS_SUCCESS;
}

// One band of rows as an opaque image: every pixel composited over white, so
// transparent pixels come out as paper. Cairo's images hold at most 32,767
// pixels each way; a band beyond that (a very wide bitmap, or a band of very
// many rows) is shrunk by a whole factor each way, each image pixel the mean
// of its block of band pixels. The printer never shows that much detail: the
// band is printed 80 mm wide and at most a page high.
SurfacePtr band_surface(std::span<const std::uint8_t> band, std::uint32_t width,
                        std::uint32_t rows) {
  const std::uint64_t w = width, h = rows;
  const std::uint64_t fx = (w + kMaxImageSide - 1) / kMaxImageSide;
  const std::uint64_t fy = (h + kMaxImageSide - 1) / kMaxImageSide;
  const std::uint64_t out_w = (w + fx - 1) / fx;
  const std::uint64_t out_h = (h + fy - 1) / fy;
  SurfacePtr img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(out_w),
                                            static_cast<int>(out_h)));
  if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) return img;
  cairo_surface_flush(img.get());
  unsigned char* base = cairo_image_surface_get_data(img.get());
  const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(img.get()));
  auto over_white = [](const std::uint8_t* px, int c) -> std::uint32_t {
    const std::uint32_t a = px[3];
    return (px[c] * a + 255 * (255 - a) + 127) / 255;
  };
  if (fx == 1 && fy == 1) {  // the usual case: pixel for pixel
    for (std::uint64_t y = 0; y < h; ++y) {
      auto* out = reinterpret_cast<std::uint32_t*>(base + y * stride);
      const std::uint8_t* in = band.data() + y * w * 4;
      for (std::uint64_t x = 0; x < w; ++x, in += 4) {
        out[x] = (over_white(in, 0) << 16) | (over_white(in, 1) << 8) | over_white(in, 2);
      }
    }
    cairo_surface_mark_dirty(img.get());
    return img;
  }
  std::vector<std::uint64_t> sums(out_w * 3);
  for (std::uint64_t oy = 0; oy < out_h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const std::uint64_t y_begin = oy * fy, y_end = std::min(h, y_begin + fy);
    for (std::uint64_t y = y_begin; y < y_end; ++y) {
      const std::uint8_t* in = band.data() + y * w * 4;
      for (std::uint64_t x = 0; x < w; ++x, in += 4) {
        std::uint64_t* sum = &sums[x / fx * 3];
        for (int c = 0; c < 3; ++c) sum[c] += over_white(in, c);
      }
    }
    auto* out = reinterpret_cast<std::uint32_t*>(base + oy * stride);
    for (std::uint64_t ox = 0; ox < out_w; ++ox) {
      const std::uint64_t n = (std::min(w, (ox + 1) * fx) - ox * fx) * (y_end - y_begin);
      const std::uint64_t* sum = &sums[ox * 3];
      auto mean = [&](int c) { return static_cast<std::uint32_t>((sum[c] + n / 2) / n); };
      out[ox] = (mean(0) << 16) | (mean(1) << 8) | mean(2);
    }
  }
  cairo_surface_mark_dirty(img.get());
  return img;
}

struct Media {
  double width_pt = 595.28, length_pt = 841.89;  // A4 when the queue names none
  double left_pt = 0, top_pt = 0, right_pt = 0, bottom_pt = 0;
  std::string name = "iso_a4_210x297mm";
};

double hundredths_mm_to_pt(int v) { return v * 72.0 / 2540.0; }

}  // namespace

Result<void> paint_band(cairo_t* cr, std::span<const std::uint8_t> band, std::uint32_t width,
                        std::uint32_t rows, double dest_w, double dest_h) {
  SurfacePtr img = band_surface(band, width, rows);
  if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) {
    return Error{cairo_status_to_string(cairo_surface_status(img.get()))};
  }
  const int img_w = cairo_image_surface_get_width(img.get());
  const int img_h = cairo_image_surface_get_height(img.get());
  cairo_save(cr);
  cairo_scale(cr, dest_w / img_w, dest_h / img_h);
  cairo_set_source_surface(cr, img.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, img_w, img_h);
  cairo_fill(cr);
  cairo_restore(cr);
  return ok_result();
}

PrintResponse print_system_document(const PrintRequest& request,
                                    std::span<const std::uint8_t> pixels) {
  const std::string& name = request.system_printer;
  if (name.empty()) return PrintResponse::fail("System printer name is required");
  if (request.document_width == 0 || request.document_height == 0) {
    return PrintResponse::fail("Kích thước tài liệu không hợp lệ");
  }
  if (request.document_format != "rgba") {
    return PrintResponse::fail("Định dạng tài liệu '" + request.document_format +
                               "' chưa được hỗ trợ");
  }
  const std::uint64_t area = std::uint64_t{request.document_width} * request.document_height;
  if (area >= (std::uint64_t{1} << 62)) return PrintResponse::fail("Kích thước tài liệu quá lớn");
  if (pixels.size() != area * 4) {
    return PrintResponse::fail(
        "Dữ liệu RGBA không đúng kích thước: " + std::to_string(pixels.size()) + "/" +
        std::to_string(area * 4) + " byte");
  }

  auto conn = CupsConnection::open();
  if (!conn) {
    return PrintResponse::fail("Không mở được driver máy in '" + name + "': " + conn.error_text());
  }
  http_t* http = conn->get();
  cups_dest_t* dest = cupsGetNamedDest(http, name.c_str(), nullptr);
  if (dest == nullptr) {
    return PrintResponse::fail("Không mở được driver máy in '" + name + "': " + cups_error_text());
  }
  cups_dinfo_t* info = cupsCopyDestInfo(http, dest);
  if (info == nullptr) {
    std::string error = cups_error_text();
    cupsFreeDests(1, dest);
    return PrintResponse::fail("Không mở được driver máy in '" + name + "': " + error);
  }

  // Page size and printable area from the queue's default media; resolution
  // from its default resolution.
  Media media;
  std::string media_name;
  if (const char* chosen = cupsGetOption("media", dest->num_options, dest->options)) {
    media_name = chosen;  // the user's own default for this queue
  } else if (ipp_attribute_t* def = cupsFindDestDefault(http, dest, info, "media")) {
    if (const char* keyword = ippGetString(def, 0, nullptr)) media_name = keyword;
  }
  cups_size_t size{};
  bool sized = !media_name.empty() && cupsGetDestMediaByName(http, dest, info, media_name.c_str(),
                                                             CUPS_MEDIA_FLAGS_DEFAULT, &size);
  if (!sized && cupsGetDestMediaDefault(http, dest, info, CUPS_MEDIA_FLAGS_DEFAULT, &size)) {
    sized = true;
    media_name = size.media;
  }
  if (sized && size.width > 0 && size.length > 0) {
    media.width_pt = hundredths_mm_to_pt(size.width);
    media.length_pt = hundredths_mm_to_pt(size.length);
    media.left_pt = hundredths_mm_to_pt(size.left);
    media.right_pt = hundredths_mm_to_pt(size.right);
    media.top_pt = hundredths_mm_to_pt(size.top);
    media.bottom_pt = hundredths_mm_to_pt(size.bottom);
    media.name = media_name;
  }
  std::int64_t dpi = 0;
  if (ipp_attribute_t* res = cupsFindDestDefault(http, dest, info, "printer-resolution")) {
    int yres = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int xres = ippGetResolution(res, 0, &yres, &units);
    dpi = units == IPP_RES_PER_CM ? std::llround(xres * 2.54) : xres;
  }
  if (dpi <= 0) dpi = 300;  // a queue without a driver names no resolution
  cupsFreeDestInfo(info);
  cupsFreeDests(1, dest);

  DeviceValues device;
  device.resolution = dpi;
  device.page_width = std::llround((media.width_pt - media.left_pt - media.right_pt) / 72.0 *
                                   static_cast<double>(dpi));
  device.page_height = std::llround((media.length_pt - media.top_pt - media.bottom_pt) / 72.0 *
                                    static_cast<double>(dpi));
  const DocumentLayout layout = compute_layout(device, request.document_width);
  const double pt_per_px = 72.0 / static_cast<double>(layout.resolution);

  cups_option_t* options = nullptr;
  int num_options = 0;
  num_options = cupsAddOption("media", media.name.c_str(), num_options, &options);
  num_options = cupsAddOption("print-scaling", "none", num_options, &options);
  int job_id = cupsCreateJob(http, name.c_str(), "Zelvik receipt", num_options, options);
  cupsFreeOptions(num_options, options);
  if (job_id == 0) return PrintResponse::fail("StartDoc failed: " + cups_error_text());
  if (cupsStartDocument(http, name.c_str(), job_id, "Zelvik receipt", CUPS_FORMAT_PDF, 1) !=
      HTTP_STATUS_CONTINUE) {
    std::string error = cups_error_text();
    cupsCancelJob2(http, name.c_str(), job_id, 0);
    return PrintResponse::fail("StartDoc failed: " + error);
  }

  Stream stream{http, false, {}};
  std::optional<std::string> failure;
  std::uint32_t pages = 0;
  {
    SurfacePtr pdf(cairo_pdf_surface_create_for_stream(write_to_cups, &stream, media.width_pt,
                                                       media.length_pt));
    CairoPtr cr(cairo_create(pdf.get()));
    std::uint64_t rows_done = 0;
    for (std::uint32_t rows : page_bands(request.document_height, layout.rows_per_page)) {
      auto band = pixels.subspan(rows_done * request.document_width * 4,
                                 std::uint64_t{rows} * request.document_width * 4);
      const double dest_w = layout.target_width * pt_per_px;
      const double dest_h = band_height(layout, rows) * pt_per_px;
      cairo_save(cr.get());
      cairo_translate(cr.get(), media.left_pt + static_cast<double>(layout.left_offset) * pt_per_px,
                      media.top_pt);
      auto painted = paint_band(cr.get(), band, request.document_width, rows, dest_w, dest_h);
      cairo_restore(cr.get());
      if (!painted) {
        failure = "StartPage failed: " + painted.error_text();
        break;
      }
      cairo_show_page(cr.get());
      if (stream.failed || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        failure = "Driver không nhận được trang in: " +
                  (stream.failed ? stream.error
                                 : std::string(cairo_status_to_string(cairo_status(cr.get()))));
        break;
      }
      ++pages;
      rows_done += rows;
    }
    cr.reset();
    cairo_surface_finish(pdf.get());
    if (!failure && (stream.failed || cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS)) {
      failure =
          "Driver không nhận được trang in: " +
          (stream.failed ? stream.error
                         : std::string(cairo_status_to_string(cairo_surface_status(pdf.get()))));
    }
  }
  ipp_status_t finished = cupsFinishDocument(http, name.c_str());
  if (failure) {
    cupsCancelJob2(http, name.c_str(), job_id, 0);
    return PrintResponse::fail(*failure);
  }
  if (finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
    return PrintResponse::fail("EndDoc failed: " + cups_error_text());
  }
  return PrintResponse::ok("Đã gửi tài liệu qua driver (" + std::to_string(pages) + " trang, " +
                           std::to_string(request.document_width) + "x" +
                           std::to_string(request.document_height) + ")");
}

}  // namespace zelvik::printer
