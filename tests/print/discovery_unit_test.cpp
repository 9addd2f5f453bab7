// Pieces of the network discovery that need no network: the SNMP request
// bytes, the BER walk, name cleaning, page titles and the sweep's host range;
// and the name probes of a loopback sweep, which all run together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "print/network_discovery.h"
#include "print/usb_printers.h"
#include "tests/port_lock.h"

namespace zelvik::printer {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Snmp, RequestBytes) {
  const Bytes oid1 = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x19, 0x03, 0x02, 0x01, 0x03, 0x01};
  const Bytes want1 = {0x30, 0x29, 0x02, 0x01, 0x00, 0x04, 0x06, 0x70, 0x75, 0x62, 0x6C,
                       0x69, 0x63, 0xA0, 0x1C, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                       0x01, 0x00, 0x30, 0x11, 0x30, 0x0F, 0x06, 0x0B, 0x2B, 0x06, 0x01,
                       0x02, 0x01, 0x19, 0x03, 0x02, 0x01, 0x03, 0x01, 0x05, 0x00};
  EXPECT_EQ(snmp_get_request(oid1), want1);
  const Bytes oid2 = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00};
  Bytes want2 = {0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 0x70, 0x75, 0x62,
                 0x6C, 0x69, 0x63, 0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01,
                 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08};
  want2.insert(want2.end(), oid2.begin(), oid2.end());
  want2.insert(want2.end(), {0x05, 0x00});
  EXPECT_EQ(snmp_get_request(oid2), want2);
}

// A GetResponse for one binding whose value is `value` (tag + content).
Bytes response_with(std::uint8_t tag, const std::string& content) {
  Bytes value = {tag, static_cast<std::uint8_t>(content.size())};
  value.insert(value.end(), content.begin(), content.end());
  Bytes bind = {0x06, 0x03, 0x2B, 0x06, 0x01};
  bind.insert(bind.end(), value.begin(), value.end());
  Bytes vb = {0x30, static_cast<std::uint8_t>(bind.size())};
  vb.insert(vb.end(), bind.begin(), bind.end());
  Bytes list = {0x30, static_cast<std::uint8_t>(vb.size())};
  list.insert(list.end(), vb.begin(), vb.end());
  Bytes pdu = {0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
  pdu.insert(pdu.end(), list.begin(), list.end());
  Bytes body = {0x02,
                0x01,
                0x00,
                0x04,
                0x06,
                'p',
                'u',
                'b',
                'l',
                'i',
                'c',
                0xA2,
                static_cast<std::uint8_t>(pdu.size())};
  body.insert(body.end(), pdu.begin(), pdu.end());
  Bytes out = {0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Ber, LastPrimitiveIsTheBindingValue) {
  auto r = last_ber_primitive(response_with(0x04, "TM-T20II;fw 1.0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0x04);
  EXPECT_EQ(std::string(r->second.begin(), r->second.end()), "TM-T20II;fw 1.0");

  auto null_value = last_ber_primitive(response_with(0x05, ""));
  ASSERT_TRUE(null_value);
  EXPECT_EQ(null_value->first, 0x05);
}

TEST(Ber, LengthForms) {
  // 0x81 and 0x82 long forms.
  Bytes long1 = {0x04, 0x81, 0x03, 'a', 'b', 'c'};
  auto a = last_ber_primitive(long1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second.size(), 3u);
  Bytes long2 = {0x30, 0x82, 0x00, 0x03, 0x04, 0x01, 'z'};
  auto b = last_ber_primitive(long2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->second, Bytes{'z'});
  // A length that runs past the bytes drops everything at that level.
  auto trunc = response_with(0x04, "name");
  trunc.pop_back();
  EXPECT_FALSE(last_ber_primitive(trunc));
  // The indefinite form stops the walk and keeps what was found.
  Bytes indefinite = {0x04, 0x01, 'q', 0x30, 0x80, 0x04, 0x01, 'r'};
  auto c = last_ber_primitive(indefinite);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second, Bytes{'q'});
  EXPECT_FALSE(last_ber_primitive(Bytes{0x04}));
  EXPECT_FALSE(last_ber_primitive(Bytes{0x04, 0x81}));
}

TEST(Ber, NestingLevelsAreWalkedWithoutRecursion) {
  // 16,000 constructed levels around one leaf, far past what a datagram can
  // hold: the walk keeps its levels off the call stack. The headers are
  // written outermost first, each with the length of all that follows it.
  const Bytes model = {0x04, 0x05, 'M', 'o', 'd', 'e', 'l'};
  constexpr std::size_t kLevels = 16'000;
  Bytes data;
  data.reserve(4 * kLevels + model.size());
  for (std::size_t i = 0; i < kLevels; ++i) {
    const std::size_t inner = 4 * (kLevels - 1 - i) + model.size();
    ASSERT_LE(inner, 0xFFFFu);
    data.insert(data.end(), {0x30, 0x82, static_cast<std::uint8_t>(inner >> 8),
                             static_cast<std::uint8_t>(inner & 0xFF)});
  }
  data.insert(data.end(), model.begin(), model.end());
  auto leaf = last_ber_primitive(data);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->first, 0x04);
  EXPECT_EQ(leaf->second, (Bytes{'M', 'o', 'd', 'e', 'l'}));
  // A level cut short deep inside drops only that level's findings: the
  // primitive after it at the outer level is the answer.
  Bytes broken = {0x30, 0x06, 0x30, 0x04, 0x30, 0x05, 0x04, 0x00, 0x04, 0x01, 'x'};
  auto after = last_ber_primitive(broken);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, Bytes{'x'});
}

TEST(Names, Cleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string sixty_one(61, 'x');
  for (const auto& c : std::vector<Case>{
           {"EPSON TM-T20II; firmware 2.1", "EPSON TM-T20II"},
           {"Star, Inc", "Star"},
           {"  Xprinter \t\n XP-80  ", "Xprinter XP-80"},
           {"A &amp; B", "A & B"},
           {std::string("Na\0me", 5), "Name"},
           {"   ", std::nullopt},
           {"", std::nullopt},
           {"; model", std::nullopt},
           {sixty_one, std::string(60, 'x')},
           {std::string(30, 'a') + "\xC3\xA9" + std::string(40, 'b'),
            std::string(30, 'a') + "\xC3\xA9" + std::string(29, 'b')},
           {"Máy\xE2\x80\x83in\xC2\xA0nhiệt", "Máy in nhiệt"},
           {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},
       }) {
    EXPECT_EQ(clean_printer_name(c.in), c.out) << c.in;
  }
}

TEST(Names, PageTitle) {
  EXPECT_EQ(title_from_http_response("HTTP/1.0 200 OK\r\n\r\n<HTML><HEAD><TITLE>Star &amp; Co\n"
                                     "  TSP100</TITLE></HEAD>"),
            "Star & Co TSP100");
  EXPECT_EQ(title_from_http_response("<title lang=\"vi\">Máy in</title>"), "Máy in");
  EXPECT_EQ(title_from_http_response("<title>   </title>"), std::nullopt);
  EXPECT_EQ(title_from_http_response("<title>unclosed"), std::nullopt);
  EXPECT_EQ(title_from_http_response("<h1>no title</h1>"), std::nullopt);
}

TEST(Sweep, HostRangeAndAllowedSubnets) {
  auto t = parse_sweep_target("127.9.8.7", 24);
  ASSERT_TRUE(t);
  auto hosts = sweep_hosts(*t);
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(ipv4_text(hosts.front()), "127.9.8.1");
  EXPECT_EQ(ipv4_text(hosts.back()), "127.9.8.254");
  auto small = sweep_hosts(*parse_sweep_target("127.9.8.70", 28));
  ASSERT_EQ(small.size(), 14u);
  EXPECT_EQ(ipv4_text(small.front()), "127.9.8.65");
  EXPECT_FALSE(parse_sweep_target("127.9.8.7", 16));
  EXPECT_FALSE(parse_sweep_target("host", 24));

  auto addr = [](const char* s) { return parse_sweep_target(s, 24)->address; };
  for (const char* ok :
       {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.20", "169.254.3.4", "127.0.0.1"}) {
    EXPECT_TRUE(sweep_allowed(addr(ok), false)) << ok;
  }
  for (const char* no : {"8.8.4.4", "172.32.0.1", "100.64.0.1", "192.169.0.1", "0.0.0.0"}) {
    EXPECT_FALSE(sweep_allowed(addr(no), false)) << no;
  }
  EXPECT_FALSE(sweep_allowed(addr("192.168.1.20"), true));
  EXPECT_TRUE(sweep_allowed(addr("127.3.2.1"), true));
}

TEST(Sweep, LocalAddressFromRoute) {
  // A UDP connect sends nothing; toward a loopback address the kernel picks
  // the loopback interface.
  auto local = learn_local_ipv4("127.0.0.9");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local >> 24, 127u);
  EXPECT_FALSE(learn_local_ipv4("not-an-address"));
}

TEST(Sweep, PublicSubnetGivesNothing) {
  // Never touches the network: the address is refused before any connect.
  auto t = parse_sweep_target("198.51.100.7", 24);
  EXPECT_TRUE(discover_network_printers_on(*t).empty());
}

// Every printer found is probed at the same time: each probe waits until the
// probes of all of them have started. Probes run in groups would wait for
// printers whose probes never start while they wait, and give up at the
// deadline.
TEST(Sweep, NameProbesOfEveryPrinterRunTogether) {
  constexpr int kCount = 130;  // more than the sweep's groups of 64
  // The sweep subnets are shared with other test runs and the print bench.
  test::hold_port_lock("sweep-127.77");
  struct Listeners {
    std::vector<int> fds;
    ~Listeners() {
      for (int fd : fds) ::close(fd);
    }
  } listeners;
  for (int h = 1; h <= kCount; ++h) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    listeners.fds.push_back(fd);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    a.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | (3u << 8) | static_cast<unsigned>(h));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "host " << h;
    ASSERT_EQ(::listen(fd, 4), 0);
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto probe = [&](const std::string& ip) -> std::optional<std::string> {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return started == kCount; })) {
      return std::nullopt;
    }
    return "together " + ip;
  };
  auto found = discover_network_printers_on(*parse_sweep_target("127.77.3.200", 24), probe);
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kCount));
  for (const auto& p : found) {
    EXPECT_EQ(p["name"], "together " + p["ip"].get<std::string>()) << p.dump();
  }
}

TEST(Usb, Entries) {
  UsbDeviceInfo epson{0x04B8, 0x0E15, false, "", "", ""};
  auto e = usb_printer_entry(epson);
  ASSERT_TRUE(e);
  EXPECT_EQ(
      e->dump(),
      R"({"manufacturer":"","name":"EPSON","product_id":3605,"product_id_hex":"0x0e15","serial_number":"","vendor_id":1208,"vendor_id_hex":"0x04b8"})");
  UsbDeviceInfo generic{0x1234, 0x00AB, true, "", "", ""};
  EXPECT_EQ((*usb_printer_entry(generic))["name"], "USB Printer 1234:00ab");
  UsbDeviceInfo winbond{0x0416, 0x5011, false, "Acme", "", "S1"};
  auto w = usb_printer_entry(winbond);
  EXPECT_EQ((*w)["name"], "Acme Winbond");
  EXPECT_EQ((*w)["serial_number"], "S1");
  UsbDeviceInfo full{0x1234, 1, true, "Acme", "Receipt 80", ""};
  EXPECT_EQ((*usb_printer_entry(full))["name"], "Acme Receipt 80");
  UsbDeviceInfo mouse{0x1234, 1, false, "Acme", "Mouse", ""};
  EXPECT_FALSE(usb_printer_entry(mouse));
}

TEST(Usb, BufferSize) {
  EXPECT_EQ(usb_buffer_size(10, 64), 64u);
  EXPECT_EQ(usb_buffer_size(100000, 64), 65536u);
  EXPECT_EQ(usb_buffer_size(100, 64), 128u);
  EXPECT_EQ(usb_buffer_size(100, 512), 512u);
  EXPECT_EQ(usb_buffer_size(65536, 1000), 66000u);
}

}  // namespace
}  // namespace zelvik::printer
