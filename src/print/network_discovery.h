// Discovery of raw-TCP printers on the local IPv4 network: a sweep of port
// 9100 over the local /24 in groups of at most 64 hosts, then a name probe of
// every printer found, all at once (SNMP v1 GET, then the title of its web
// page).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/utf8.h"

namespace zelvik::printer {

// The subnet to sweep: an IPv4 address (host byte order) and a prefix length
// (24 to 30; the sweep never leaves the address's /24).
struct SweepTarget {
  std::uint32_t address = 0;
  int prefix_length = 24;
};

// Makes every later sweep of this process use `target` instead of the machine's
// own interface address. Used by the support tool and by tests, which choose a
// subnet inside 127.0.0.0/8; the shell never calls it.
void set_sweep_target(std::optional<SweepTarget> target);

// Parses "a.b.c.d" and a prefix length into a target; nullopt when invalid.
std::optional<SweepTarget> parse_sweep_target(const std::string& address, int prefix_length);

// The local IPv4 address the system would use to reach `route_probe` (a UDP
// connect, which sends nothing); nullopt when there is none or it is IPv6.
std::optional<std::uint32_t> learn_local_ipv4(const std::string& route_probe);

// Whether a sweep may run from this local address: private (RFC 1918),
// link-local or loopback; with `loopback_only` only 127.0.0.0/8.
bool sweep_allowed(std::uint32_t address, bool loopback_only);

// The host addresses that a sweep of `target` tries, ascending (never the
// network or broadcast address, never host number 0 or 255).
std::vector<std::uint32_t> sweep_hosts(const SweepTarget& target);

std::string ipv4_text(std::uint32_t address);

// The sweep and name probe; never fails, an empty list when the local address
// is unknown, IPv6, or outside the ranges above. One sweep runs at a time.
nlohmann::json discover_network_printers();
nlohmann::json discover_network_printers_on(const SweepTarget& target);
// The same with another name probe than probe_printer_name (tests).
using NameProbe = std::function<std::optional<std::string>(const std::string& ip)>;
nlohmann::json discover_network_printers_on(const SweepTarget& target, const NameProbe& probe);

// The SNMP v1 GetRequest (community "public", request id 1) for one object
// identifier given in its encoded form.
std::vector<std::uint8_t> snmp_get_request(std::span<const std::uint8_t> encoded_oid);

// The tag and content of the last primitive TLV in a BER byte sequence.
std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> last_ber_primitive(
    std::span<const std::uint8_t> bytes);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
using zelvik::utf8_lossy;

// The name shown for a printer: "&amp;" unescaped, NULs removed, cut before the
// first ';' or ',', white space collapsed, at most 60 characters.
std::optional<std::string> clean_printer_name(std::string_view text);

// The <title> of an HTTP response, cleaned; nullopt when there is none.
std::optional<std::string> title_from_http_response(std::string_view response);

// Asks the host at `ip` (an IPv4 literal) for its name: SNMP first, then its
// web page's title.
std::optional<std::string> probe_printer_name(const std::string& ip);

}  // namespace zelvik::printer
