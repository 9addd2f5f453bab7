#include "print/cups_printers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "print/print_request.h"
#include "print/system_libs.h"
#include "print/tcp_transport.h"
#include "runtime/os_error.h"

namespace zelvik::printer {

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr std::size_t kChunk = 64 * 1024;
// The second connect that only looks for the cause of a failed one.
constexpr std::chrono::milliseconds kProbeLimit{1000};

// The host as it stands in a URI. An IP literal keeps its brackets (the
// parsed host drops them, and "::1:8631" would read as a longer address), and
// the '%' before a zone id is written "%25".
std::string uri_host(const std::string& authority, const char* parsed_host) {
  std::string literal;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close != std::string::npos) literal = authority.substr(1, close - 1);
  } else if (std::strchr(parsed_host, ':') != nullptr) {
    literal = parsed_host;
  }
  if (literal.empty()) return parsed_host;
  std::string out = "[";
  for (std::size_t i = 0; i < literal.size(); ++i) {
    out += literal[i];
    if (literal[i] == '%' && literal.compare(i + 1, 2, "25") != 0) out += "25";
  }
  return out + "]";
}

// Why the scheduler could not be reached. The library's own connect ends with
// an errno of its making whatever the cause ("Host is down" in its last error,
// EBADF left by its clean-up), so the scheduler's addresses are tried once
// more here to learn the real cause: connection refused, no such socket, a
// time-out. When the name does not resolve, or the second try gets through,
// the library's last error text stands.
std::string unreachable_text() {
  const std::string library = cups_error_text();
  http_addrlist_t* list =
      httpAddrGetList(cupsServer(), AF_UNSPEC, std::to_string(ippPort()).c_str());
  if (list == nullptr) return library;
  std::string cause;
  for (http_addrlist_t* a = list; a != nullptr && cause.empty(); a = a->next) {
    auto tried = connect_address(reinterpret_cast<const sockaddr*>(&a->addr),
                                 static_cast<socklen_t>(httpAddrLength(&a->addr)), kProbeLimit);
    if (!tried) cause = tried.error_text();
  }
  httpAddrFreeList(list);
  return cause.empty() ? library : cause;
}

}  // namespace

Result<CupsConnection> CupsConnection::open() {
  // Every use of CUPS and cairo starts with a connection.
  if (auto loaded = load_system_libs(); !loaded) return loaded.error();
  int cancel = 0;
  http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                           kConnectTimeoutMs, &cancel);
  if (h == nullptr) return Error{unreachable_text()};
  return CupsConnection(h);
}

CupsConnection::~CupsConnection() {
  if (http_) httpClose(http_);
}

std::string cups_error_text() {
  const char* text = cupsLastErrorString();
  std::string out = text && *text ? text : ippErrorString(cupsLastError());
  return out;
}

std::string device_uri_port(const std::string& device_uri) {
  if (device_uri.empty()) return "";
  char scheme[64], user[256], host[256], resource[1024];
  int port = 0;
  auto status =
      httpSeparateURI(HTTP_URI_CODING_NONE, device_uri.c_str(), scheme, sizeof scheme, user,
                      sizeof user, host, sizeof host, &port, resource, sizeof resource);
  if (status < HTTP_URI_STATUS_OK) {
    auto colon = device_uri.find(':');
    return colon == std::string::npos ? "" : device_uri.substr(0, colon + 1);
  }
  std::string out = scheme;
  out += ':';
  if (host[0] != '\0') {
    out += "//";
    // httpSeparateURI fills in the scheme's default port when none is given;
    // show the port only when the URI's authority names one.
    auto start = device_uri.find("//");
    std::string authority = start == std::string::npos ? "" : device_uri.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    out += uri_host(authority, host);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos &&
        colon + 1 < authority.size()) {
      out += ':';
      out += std::to_string(port);
    }
  } else {
    std::string path = resource;
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    out += path;
  }
  return out;
}

std::vector<SystemPrinter> enum_system_printers() {
  auto conn = CupsConnection::open();
  if (!conn) return {};
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const kAttrs[] = {"printer-name", "device-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kAttrs);
  ipp_t* response = cupsDoRequest(conn->get(), request, "/");
  if (response == nullptr) return {};

  std::vector<SystemPrinter> out;
  std::string name, uri;
  auto flush = [&] {
    if (!name.empty()) out.push_back({name, device_uri_port(uri), false});
    name.clear();
    uri.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    const char* an = ippGetName(a);
    if (an == nullptr) {  // separator between printers
      flush();
      continue;
    }
    if (std::strcmp(an, "printer-name") == 0 && ippGetValueTag(a) == IPP_TAG_NAME) {
      name = ippGetString(a, 0, nullptr);
    } else if (std::strcmp(an, "device-uri") == 0) {
      const char* v = ippGetString(a, 0, nullptr);
      uri = v ? v : "";
    }
  }
  flush();
  ippDelete(response);

  // The user's default: LPDEST/PRINTER, the lpoptions default, else the
  // scheduler's.
  if (cups_dest_t* def = cupsGetNamedDest(conn->get(), nullptr, nullptr)) {
    std::string def_name = def->name ? def->name : "";
    for (auto& p : out) p.is_default = p.name == def_name;
    cupsFreeDests(1, def);
  }
  return out;
}

PrintResponse discover_system_printers() {
  auto printers = enum_system_printers();
  auto entries = list_system_printers_json(printers);
  return PrintResponse::ok("Found " + std::to_string(printers.size()) + " system printers",
                           {{"printers", std::move(entries)}});
}

PrintResponse print_via_spooler(const PrintRequest& request, std::span<const std::uint8_t> job) {
  const std::string& name = request.system_printer;
  if (name.empty()) return PrintResponse::fail("System printer name is required");
  auto conn = CupsConnection::open();
  if (!conn)
    return PrintResponse::fail("Không mở được máy in '" + echo_field(name) +
                               "': " + conn.error_text());
  cups_dest_t* dest = cupsGetNamedDest(conn->get(), name.c_str(), nullptr);
  if (dest == nullptr) {
    return PrintResponse::fail("Không mở được máy in '" + echo_field(name) +
                               "': " + cups_error_text());
  }
  cupsFreeDests(1, dest);

  int job_id = cupsCreateJob(conn->get(), name.c_str(), "Zelvik receipt", 0, nullptr);
  if (job_id == 0) return PrintResponse::fail("StartDocPrinter failed: " + cups_error_text());

  std::size_t written = 0;
  bool ok = cupsStartDocument(conn->get(), name.c_str(), job_id, "Zelvik receipt", CUPS_FORMAT_RAW,
                              1) == HTTP_STATUS_CONTINUE;
  while (ok && written < job.size()) {
    std::size_t n = std::min(kChunk, job.size() - written);
    ok = cupsWriteRequestData(conn->get(), reinterpret_cast<const char*>(job.data() + written),
                              n) == HTTP_STATUS_CONTINUE;
    if (ok) written += n;
  }
  // cupsFinishDocument reads the scheduler's answer also after a failed write.
  ipp_status_t finished = cupsFinishDocument(conn->get(), name.c_str());
  if (ok && written == job.size() && finished <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    return PrintResponse::ok("Print job sent successfully (" + std::to_string(job.size()) +
                             " bytes)");
  }
  std::string error = cups_error_text();
  // A partial receipt would print as garbage: the job is withdrawn.
  cupsCancelJob2(conn->get(), name.c_str(), job_id, 0);
  return PrintResponse::fail("WritePrinter failed (" + std::to_string(written) + "/" +
                             std::to_string(job.size()) + " bytes): " + error);
}

}  // namespace zelvik::printer
