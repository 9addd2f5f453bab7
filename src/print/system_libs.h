// CUPS and cairo, loaded with the first connection to the print server instead
// of with the program. Most jobs (raw TCP, serial, USB, parallel port) never
// use them, and loading them with the fifty-odd libraries they depend on costs
// zelvik_print more than sending a whole 8 MiB job over TCP.
//
// Within the print files that include this header (and only there), a call
// such as cupsCreateJob(...) reaches the library through an object of the
// same name in zelvik::printer: unqualified lookup finds that object before
// the library's own declaration, so call sites read as plain library calls.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <cstddef>

#include "runtime/result.h"

namespace zelvik::printer {

// Loads both libraries and resolves every function named below, once; later
// calls give the first outcome. The error names the library or function
// that could not be loaded.
Result<void> load_system_libs();

namespace system_libs {

enum class Lib { cups, cairo };

// Registers a function (at static initialisation) and gives its index.
std::size_t add(Lib lib, const char* name);
// The address of a registered function, loading the libraries if that has
// not been done yet (a caller that went through load_system_libs first
// cannot find them missing here).
void* address(std::size_t index);

template <class F>
class Fn;

template <class R, class... A>
class Fn<R(A...)> {
 public:
  Fn(Lib lib, const char* name) : index_(add(lib, name)) {}
  R operator()(A... a) const { return reinterpret_cast<R (*)(A...)>(address(index_))(a...); }

 private:
  std::size_t index_;
};

}  // namespace system_libs

#define ZELVIK_SYSTEM_FN(lib, fn) \
  inline const system_libs::Fn<decltype(::fn)> fn{system_libs::Lib::lib, #fn};

ZELVIK_SYSTEM_FN(cups, cupsAddOption)
ZELVIK_SYSTEM_FN(cups, cupsCancelJob2)
ZELVIK_SYSTEM_FN(cups, cupsCopyDestInfo)
ZELVIK_SYSTEM_FN(cups, cupsCreateJob)
ZELVIK_SYSTEM_FN(cups, cupsDoRequest)
ZELVIK_SYSTEM_FN(cups, cupsEncryption)
ZELVIK_SYSTEM_FN(cups, cupsFindDestDefault)
ZELVIK_SYSTEM_FN(cups, cupsFinishDocument)
ZELVIK_SYSTEM_FN(cups, cupsFreeDestInfo)
ZELVIK_SYSTEM_FN(cups, cupsFreeDests)
ZELVIK_SYSTEM_FN(cups, cupsFreeOptions)
ZELVIK_SYSTEM_FN(cups, cupsGetDestMediaByName)
ZELVIK_SYSTEM_FN(cups, cupsGetDestMediaDefault)
ZELVIK_SYSTEM_FN(cups, cupsGetNamedDest)
ZELVIK_SYSTEM_FN(cups, cupsGetOption)
ZELVIK_SYSTEM_FN(cups, cupsLastError)
ZELVIK_SYSTEM_FN(cups, cupsLastErrorString)
ZELVIK_SYSTEM_FN(cups, cupsServer)
ZELVIK_SYSTEM_FN(cups, cupsStartDocument)
ZELVIK_SYSTEM_FN(cups, cupsWriteRequestData)
ZELVIK_SYSTEM_FN(cups, httpAddrFreeList)
ZELVIK_SYSTEM_FN(cups, httpAddrGetList)
ZELVIK_SYSTEM_FN(cups, httpAddrLength)
ZELVIK_SYSTEM_FN(cups, httpClose)
ZELVIK_SYSTEM_FN(cups, httpConnect2)
ZELVIK_SYSTEM_FN(cups, httpSeparateURI)
ZELVIK_SYSTEM_FN(cups, ippAddStrings)
ZELVIK_SYSTEM_FN(cups, ippDelete)
ZELVIK_SYSTEM_FN(cups, ippErrorString)
ZELVIK_SYSTEM_FN(cups, ippFirstAttribute)
ZELVIK_SYSTEM_FN(cups, ippGetName)
ZELVIK_SYSTEM_FN(cups, ippGetResolution)
ZELVIK_SYSTEM_FN(cups, ippGetString)
ZELVIK_SYSTEM_FN(cups, ippGetValueTag)
ZELVIK_SYSTEM_FN(cups, ippNewRequest)
ZELVIK_SYSTEM_FN(cups, ippNextAttribute)
ZELVIK_SYSTEM_FN(cups, ippPort)
ZELVIK_SYSTEM_FN(cairo, cairo_create)
ZELVIK_SYSTEM_FN(cairo, cairo_destroy)
ZELVIK_SYSTEM_FN(cairo, cairo_fill)
ZELVIK_SYSTEM_FN(cairo, cairo_get_source)
ZELVIK_SYSTEM_FN(cairo, cairo_image_surface_create)
ZELVIK_SYSTEM_FN(cairo, cairo_image_surface_get_data)
ZELVIK_SYSTEM_FN(cairo, cairo_image_surface_get_height)
ZELVIK_SYSTEM_FN(cairo, cairo_image_surface_get_stride)
ZELVIK_SYSTEM_FN(cairo, cairo_image_surface_get_width)
ZELVIK_SYSTEM_FN(cairo, cairo_pattern_set_filter)
ZELVIK_SYSTEM_FN(cairo, cairo_pdf_surface_create_for_stream)
ZELVIK_SYSTEM_FN(cairo, cairo_rectangle)
ZELVIK_SYSTEM_FN(cairo, cairo_restore)
ZELVIK_SYSTEM_FN(cairo, cairo_save)
ZELVIK_SYSTEM_FN(cairo, cairo_scale)
ZELVIK_SYSTEM_FN(cairo, cairo_set_source_surface)
ZELVIK_SYSTEM_FN(cairo, cairo_show_page)
ZELVIK_SYSTEM_FN(cairo, cairo_status)
ZELVIK_SYSTEM_FN(cairo, cairo_status_to_string)
ZELVIK_SYSTEM_FN(cairo, cairo_surface_destroy)
ZELVIK_SYSTEM_FN(cairo, cairo_surface_finish)
ZELVIK_SYSTEM_FN(cairo, cairo_surface_flush)
ZELVIK_SYSTEM_FN(cairo, cairo_surface_mark_dirty)
ZELVIK_SYSTEM_FN(cairo, cairo_surface_status)
ZELVIK_SYSTEM_FN(cairo, cairo_translate)

#undef ZELVIK_SYSTEM_FN

}  // namespace zelvik::printer
