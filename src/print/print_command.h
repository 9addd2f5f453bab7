// The print_helper_request command: one PrintRequest in, one PrintResponse
// out, always as text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "print/print_request.h"

namespace zelvik::printer {

// Never fails: returns the compact JSON text of a PrintResponse. The request
// runs as one job on the run time's print pool; `timeout_ms` is accepted and
// not used (the page keeps its own time limit).
boost::asio::awaitable<std::string> print_helper_request(std::string request_json,
                                                         std::uint64_t timeout_ms);

// The blocking job behind the command: dispatches on `action`. A print job is
// decoded in place, in the request's own `data`.
PrintResponse handle_print_request(PrintRequest request);

// The message for a printer type that this helper cannot serve.
std::string unsupported_type_message(const std::string& printer_type);

}  // namespace zelvik::printer
