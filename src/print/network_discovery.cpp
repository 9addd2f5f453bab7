#include "print/network_discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "print/tcp_transport.h"
#include "runtime/utf8.h"

namespace zelvik::printer {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Where the route probe points: a documentation address (never a real host).
// A UDP connect only asks the kernel which interface it would use.
constexpr const char* kRouteProbe = "203.0.113.1";

constexpr std::uint16_t kRawPort = 9100;
constexpr std::uint16_t kSnmpPort = 161;
constexpr std::uint16_t kHttpPort = 80;
constexpr std::size_t kGroupSize = 64;
constexpr auto kScanLimit = 700ms;
constexpr auto kSnmpWait = 700ms;
constexpr auto kHttpConnectLimit = 500ms;
constexpr auto kHttpReadLimit = 1000ms;
// The whole page read, however the server dribbles its bytes.
constexpr auto kHttpTotalLimit = 3000ms;
constexpr std::size_t kHttpMaxBytes = 32768;

std::mutex g_target_mutex;
std::optional<SweepTarget> g_target;

// One sweep at a time in the process.
std::mutex g_sweep_mutex;

constexpr std::array<std::array<std::uint8_t, 11>, 1> kOidPrinterName = {
    {{0x2B, 0x06, 0x01, 0x02, 0x01, 0x19, 0x03, 0x02, 0x01, 0x03, 0x01}}};
constexpr std::array<std::uint8_t, 8> kOidSysName = {0x2B, 0x06, 0x01, 0x02,
                                                     0x01, 0x01, 0x05, 0x00};
constexpr std::array<std::uint8_t, 8> kOidSysDescr = {0x2B, 0x06, 0x01, 0x02,
                                                      0x01, 0x01, 0x01, 0x00};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool in_block(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

}  // namespace

void set_sweep_target(std::optional<SweepTarget> target) {
  std::lock_guard lock(g_target_mutex);
  g_target = target;
}

std::optional<SweepTarget> parse_sweep_target(const std::string& address, int prefix_length) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  if (prefix_length < 24 || prefix_length > 30) return std::nullopt;
  return SweepTarget{ntohl(a.s_addr), prefix_length};
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> learn_local_ipv4(const std::string& route_probe) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  if (inet_pton(AF_INET, route_probe.c_str(), &probe.sin_addr) != 1) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0)
    return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  return ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr);
}

bool sweep_allowed(std::uint32_t a, bool loopback_only) {
  if (in_block(a, 0x7F000000u, 8)) return true;  // 127.0.0.0/8
  if (loopback_only) return false;
  return in_block(a, 0x0A000000u, 8) ||   // 10.0.0.0/8
         in_block(a, 0xAC100000u, 12) ||  // 172.16.0.0/12
         in_block(a, 0xC0A80000u, 16) ||  // 192.168.0.0/16
         in_block(a, 0xA9FE0000u, 16);    // 169.254.0.0/16
}

std::vector<std::uint32_t> sweep_hosts(const SweepTarget& target) {
  int bits = std::clamp(target.prefix_length, 24, 30);
  std::uint32_t mask = ~std::uint32_t{0} << (32 - bits);
  std::uint32_t net = target.address & mask;
  std::uint32_t last = net | ~mask;
  std::vector<std::uint32_t> out;
  for (std::uint32_t h = net + 1; h < last; ++h) {
    auto low = h & 0xFF;
    if (low != 0 && low != 255) out.push_back(h);
  }
  return out;
}

namespace {

// tag, one-byte length, then `head` and `content`, in a vector sized once
// (growing one by insert makes GCC 12 at -O3 warn falsely about its bounds).
std::vector<std::uint8_t> ber_wrap(std::uint8_t tag, std::initializer_list<std::uint8_t> head,
                                   std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out(2 + head.size() + content.size());
  out[0] = tag;
  out[1] = static_cast<std::uint8_t>(head.size() + content.size());
  std::copy(head.begin(), head.end(), out.begin() + 2);
  std::copy(content.begin(), content.end(),
            out.begin() + 2 + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

}  // namespace

std::vector<std::uint8_t> snmp_get_request(std::span<const std::uint8_t> oid) {
  // SEQUENCE { version 0, community "public", GetRequest { id 1, 0, 0,
  //   SEQUENCE { SEQUENCE { OID, NULL } } } }, one-byte lengths throughout.
  std::vector<std::uint8_t> binding = ber_wrap(0x06, {}, oid);
  binding.resize(binding.size() + 2);
  binding[binding.size() - 2] = 0x05;  // NULL
  binding[binding.size() - 1] = 0x00;
  const std::vector<std::uint8_t> varbind = ber_wrap(0x30, {}, binding);
  const std::vector<std::uint8_t> list = ber_wrap(0x30, {}, varbind);
  const std::vector<std::uint8_t> pdu =
      ber_wrap(0xA0, {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}, list);
  return ber_wrap(0x30, {0x02, 0x01, 0x00, 0x04, 0x06, 'p', 'u', 'b', 'l', 'i', 'c'}, pdu);
}

std::optional<std::pair<std::uint8_t, std::vector<std::uint8_t>>> last_ber_primitive(
    std::span<const std::uint8_t> bytes) {
  using Leaf = std::pair<std::uint8_t, std::vector<std::uint8_t>>;
  // One walk per nesting level, kept on the heap rather than on the call
  // stack: a datagram of nested headers cannot exhaust the thread's stack.
  struct Level {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
    std::optional<Leaf> last;
  };
  std::vector<Level> levels;
  levels.push_back(Level{bytes, 0, std::nullopt});
  for (;;) {
    Level& level = levels.back();
    const auto rest = level.bytes.subspan(level.pos);
    std::optional<Leaf> answer;
    bool finished = true;
    if (rest.size() >= 2) {
      std::uint8_t tag = rest[0];
      std::uint8_t l = rest[1];
      std::size_t header = 2;
      std::size_t length = 0;
      bool known = true;
      if (l < 0x80) {
        length = l;
      } else if (l == 0x81 && rest.size() >= 3) {
        length = rest[2];
        header = 3;
      } else if (l == 0x82 && rest.size() >= 4) {
        length = (std::size_t{rest[2]} << 8) | rest[3];
        header = 4;
      } else if (l == 0x81 || l == 0x82) {
        header = rest.size() + 1;  // the length bytes run past the end
      } else {
        known = false;  // indefinite or longer forms end the walk
      }
      if (!known) {
        answer = std::move(level.last);
      } else if (header > rest.size() || length > rest.size() - header) {
        answer = std::nullopt;  // this level's findings are dropped
      } else {
        auto content = rest.subspan(header, length);
        level.pos += header + length;
        finished = false;
        if (tag & 0x20) {
          levels.push_back(Level{content, 0, std::nullopt});
        } else {
          level.last.emplace(tag, std::vector<std::uint8_t>(content.begin(), content.end()));
        }
      }
    } else {
      answer = std::move(level.last);
    }
    if (finished) {
      levels.pop_back();
      if (levels.empty()) return answer;
      if (answer) levels.back().last = std::move(answer);
    }
  }
}

std::optional<std::string> clean_printer_name(std::string_view text) {
  // "&amp;" read as "&", copied over rather than replaced in place (GCC 12
  // at -O3 warns falsely about the overlap of a shrinking replace).
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 5) == "&amp;") {
      s += '&';
      i += 5;
    } else {
      s += text[i++];
    }
  }
  std::erase(s, '\0');
  if (auto cut = s.find_first_of(";,"); cut != std::string::npos) s.resize(cut);
  s = utf8_lossy(s);

  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size() && count < 60;) {
    std::size_t start = i;
    const std::int32_t c = next_scalar(s, i);
    if (is_unicode_white_space(static_cast<char32_t>(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++count;
      pending_space = false;
      if (count >= 60) break;
    }
    out.append(s, start, i - start);
    ++count;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> title_from_http_response(std::string_view response) {
  std::string text = utf8_lossy(response);
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  auto gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  auto close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  return clean_printer_name(std::string_view(text).substr(gt + 1, close - gt - 1));
}

namespace {

bool numeric_address(const std::string& ip, std::uint16_t port, sockaddr_storage& out,
                     socklen_t& len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    return false;
  }
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

std::optional<std::string> snmp_name(const std::string& ip, std::span<const std::uint8_t> oid) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!numeric_address(ip, kSnmpPort, addr, len)) return std::nullopt;
  UniqueFd fd(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // A connected socket receives datagrams only from the address it was sent
  // to, so a third host cannot answer in the printer's name.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
  auto request = snmp_get_request(oid);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  auto deadline = Clock::now() + kSnmpWait;
  std::array<std::uint8_t, 1500> buf{};
  ssize_t n = -1;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (n < 0) return std::nullopt;
  auto leaf = last_ber_primitive(std::span(buf.data(), static_cast<std::size_t>(n)));
  if (!leaf || leaf->first != 0x04) return std::nullopt;
  std::string text(leaf->second.begin(), leaf->second.end());
  return clean_printer_name(utf8_lossy(text));
}

std::optional<std::string> http_title(const std::string& ip) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!numeric_address(ip, kHttpPort, addr, len)) return std::nullopt;
  auto conn = connect_with_timeout(ip, kHttpPort, kHttpConnectLimit);
  if (!conn) return std::nullopt;
  std::string request = "GET / HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
  if (!send_all(conn->get(),
                std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                kHttpReadLimit)) {
    return std::nullopt;
  }
  std::string body;
  auto deadline = Clock::now() + kHttpTotalLimit;
  char buf[4096];
  while (body.size() < kHttpMaxBytes) {
    int wait = std::min(remaining_ms(deadline), static_cast<int>(kHttpReadLimit.count()));
    pollfd p{conn->get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::size_t want = std::min(sizeof buf, kHttpMaxBytes - body.size());
    ssize_t n = ::recv(conn->get(), buf, want, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return title_from_http_response(body);
}

}  // namespace

std::optional<std::string> probe_printer_name(const std::string& ip) {
  const std::array<std::span<const std::uint8_t>, 3> oids = {
      std::span<const std::uint8_t>(kOidPrinterName[0]), std::span<const std::uint8_t>(kOidSysName),
      std::span<const std::uint8_t>(kOidSysDescr)};
  for (auto oid : oids) {
    if (auto name = snmp_name(ip, oid)) return name;
  }
  return http_title(ip);
}

namespace {

json network_entry(const std::string& ip) {
  return {{"type", "wifi"},
          {"id", ip + ":9100"},
          {"name", "Printer at " + ip},
          {"ip", ip},
          {"port", kRawPort}};
}

// Runs `work(i)` for every index on its own thread, at most `group` at a
// time; a group starts when the previous one has ended.
template <class F>
void run_in_groups(std::size_t count, std::size_t group, F work) {
  for (std::size_t start = 0; start < count; start += group) {
    std::size_t end = std::min(count, start + group);
    std::vector<std::thread> threads;
    threads.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      try {
        threads.emplace_back(work, i);
      } catch (const std::system_error&) {
        work(i);  // no thread could be started: do this one here
      }
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace

json discover_network_printers_on(const SweepTarget& target) {
  return discover_network_printers_on(target, probe_printer_name);
}

json discover_network_printers_on(const SweepTarget& target, const NameProbe& probe) {
  if (!sweep_allowed(target.address, ZELVIK_PRINTER_SWEEP_LOOPBACK_ONLY != 0)) return json::array();
  std::lock_guard sweep(g_sweep_mutex);

  auto hosts = sweep_hosts(target);
  std::mutex found_mutex;
  std::vector<json> found;
  run_in_groups(hosts.size(), kGroupSize, [&](std::size_t i) {
    std::string ip = ipv4_text(hosts[i]);
    auto conn = connect_with_timeout(ip, kRawPort, kScanLimit);
    if (!conn) return;
    { UniqueFd close_now = std::move(*conn); }  // nothing is sent or read
    std::lock_guard lock(found_mutex);
    found.push_back(network_entry(ip));
  });

  // One probe per printer found, all at once (at most 254): a printer that
  // never answers costs the others nothing.
  run_in_groups(found.size(), std::max<std::size_t>(found.size(), 1), [&](std::size_t i) {
    auto ip_it = found[i].find("ip");
    std::string ip =
        (ip_it != found[i].end() && ip_it->is_string()) ? ip_it->get<std::string>() : "";
    if (auto name = probe(ip)) found[i]["name"] = *name;
  });

  json out = json::array();
  for (auto& e : found) out.push_back(std::move(e));
  return out;
}

json discover_network_printers() {
  std::optional<SweepTarget> target;
  {
    std::lock_guard lock(g_target_mutex);
    target = g_target;
  }
  if (!target) {
    if (ZELVIK_PRINTER_SWEEP_LOOPBACK_ONLY) return json::array();
    auto local = learn_local_ipv4(kRouteProbe);
    if (!local) return json::array();
    target = SweepTarget{*local, 24};
  }
  return discover_network_printers_on(*target);
}

}  // namespace zelvik::printer
