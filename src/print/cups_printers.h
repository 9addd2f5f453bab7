// The system's print queues through CUPS: listing with the default queue, and
// raw jobs that CUPS hands to the printer unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "print/entries.h"
#include "print/print_request.h"
#include "runtime/result.h"

typedef struct _http_s http_t;

namespace zelvik::printer {

// A connection to the CUPS scheduler the client library is configured for
// (CUPS_SERVER, client.conf or the local socket), closed when dropped.
class CupsConnection {
 public:
  static Result<CupsConnection> open();
  CupsConnection(CupsConnection&& o) noexcept : http_(o.http_) { o.http_ = nullptr; }
  CupsConnection(const CupsConnection&) = delete;
  CupsConnection& operator=(const CupsConnection&) = delete;
  CupsConnection& operator=(CupsConnection&&) = delete;
  ~CupsConnection();
  http_t* get() const { return http_; }

 private:
  explicit CupsConnection(http_t* h) : http_(h) {}
  http_t* http_;
};

// The text of the last CUPS error of this thread.
std::string cups_error_text();

// The queues in the scheduler's order; empty when the scheduler cannot be read.
std::vector<SystemPrinter> enum_system_printers();

// What a queue's device is shown as: scheme, host and port of its device URI,
// without user name, password, path or query (a device URI may hold
// credentials); a local device keeps its path.
std::string device_uri_port(const std::string& device_uri);

// The answer of discover_system: "Found {} system printers" with the entries.
PrintResponse discover_system_printers();

// A raw job ("Zelvik receipt") on the queue `system_printer`; success only when
// CUPS accepted the whole document.
PrintResponse print_via_spooler(const PrintRequest& request, std::span<const std::uint8_t> job);

}  // namespace zelvik::printer
