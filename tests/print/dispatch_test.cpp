// Action dispatch and every fixed message that needs no printer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "print/document_job.h"
#include "print/lpt_port.h"
#include "print/print_command.h"
#include "runtime/runtime.h"

namespace zelvik::printer {
namespace {

using nlohmann::json;

// Starts print_helper_request as a coroutine on the runtime's io context and blocks the calling
// test thread on the future until the coroutine hands back its JSON answer text.
std::string run_command(std::string request_json, std::uint64_t timeout_ms = 0) {
  auto f = boost::asio::co_spawn(Runtime::get().io(),
                                 print_helper_request(std::move(request_json), timeout_ms),
                                 boost::asio::use_future);
  // With use_future, an exception that ends the coroutine is stored in the future, so get()
  // rethrows it here and the test fails with it instead of hanging.
  return f.get();
}

// One row of the parameterized table: the raw request text sent unchanged, whether the reply must
// report success, and the expected message.
struct ActionCase {
  const char* name;
  std::string request;
  bool success;
  std::string message;  // exact, or a prefix when it ends with '*'
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of a byte dump of the struct.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class ActionTable : public ::testing::TestWithParam<ActionCase> {};

// Each case runs one request through the whole dispatch path and checks only the reply's success
// flag, its message and, for failures, that no data field is present.
TEST_P(ActionTable, AnswersWithItsMessage) {
  const auto& c = GetParam();
  auto text = run_command(c.request);
  auto r = json::parse(text);
  EXPECT_EQ(r["success"], c.success) << text;
  std::string msg = r["message"];
  // A trailing '*' turns the check into a prefix match: rfind with start position 0 only tries
  // position 0, so it returns 0 exactly when msg begins with the prefix. For example "Invalid
  // request: *" accepts "Invalid request: invalid JSON: ...". An empty expected message skips this
  // branch and must match an empty message exactly.
  if (!c.message.empty() && c.message.back() == '*') {
    EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << msg;
  } else {
    EXPECT_EQ(msg, c.message);
  }
  // A failed reply must not carry a data field, so every error answer keeps the shape {success,
  // message}.
  if (!c.success) {
    EXPECT_FALSE(r.contains("data")) << text;
  }
}

// Shared tail of the "unsupported printer type" messages; a case writes "Loại máy in '<type>'" in
// front of it.
const std::string kUnsupported =
    " chưa được hỗ trợ trên zelvik_native_shell (USB/Bluetooth, xem Milestone 8)";

// The last argument names each instance after its case, so the names must be unique and hold only
// letters, digits and underscores, as GoogleTest requires. Long echoed values are cut: a 10 MiB
// action comes back as its first 64 characters plus U+2026, while an action of exactly 64
// characters is echoed whole with no ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionTable,
    ::testing::Values(
        ActionCase{"empty_object", "{}", false, "Unknown action: "},
        ActionCase{"capital_action", R"({"action":"Print"})", false, "Unknown action: Print"},
        ActionCase{"long_action_echoed_as_prefix",
                   R"({"action":")" + std::string(10 * 1024 * 1024, 'a') + R"("})", false,
                   "Unknown action: " + std::string(64, 'a') + "\u2026"},
        ActionCase{"action_of_64_characters_whole",
                   R"({"action":")" + std::string(64, 'b') + R"("})", false,
                   "Unknown action: " + std::string(64, 'b')},
        ActionCase{
            "long_printer_type_echoed_as_prefix",
            R"({"action":"print","data":"AA==","printer_type":")" + std::string(100, 'c') + R"("})",
            false, "Loại máy in '" + std::string(64, 'c') + "\u2026'*"},
        ActionCase{"deep_request",
                   R"({"action":)" + std::string(50000, '[') + std::string(50000, ']') + "}", false,
                   "Invalid request: invalid JSON: *"},
        ActionCase{"not_json", "nope", false, "Invalid request: *"},
        ActionCase{"json_null", "null", false, "Invalid request: *"},
        ActionCase{"duplicate", R"({"action":"x","action":"y"})", false,
                   "Invalid request: duplicate field `action`"},
        ActionCase{"port_range", R"({"action":"print","printer_port":70000})", false,
                   "Invalid request: *"},
        ActionCase{"print_no_data", R"({"action":"print","printer_type":"bluetooth"})", false,
                   "Print data is required"},
        ActionCase{"print_unsupported",
                   R"({"action":"print","printer_type":"bluetooth","data":"AA=="})", false,
                   "Loại máy in 'bluetooth'" + kUnsupported},
        ActionCase{"print_b64_one", R"({"action":"print","data":"A"})", false,
                   "Invalid base64 data: *"},
        ActionCase{"print_b64_three", R"({"action":"print","data":"AAA"})", false,
                   "Invalid base64 data: *"},
        ActionCase{"print_b64_newline", R"({"action":"print","data":"AAAA\nAAAA"})", false,
                   "Invalid base64 data: *"},
        ActionCase{"print_wifi_no_ip", R"({"action":"print","data":"AA=="})", false,
                   "Printer IP is required"},
        ActionCase{"print_wifi_ip_with_port",
                   R"({"action":"print","data":"AA==","printer_ip":"127.0.0.1:9100"})", false,
                   "Connection failed: *"},
        ActionCase{"print_serial_no_port",
                   R"({"action":"print","printer_type":"serial","data":"AA=="})", false,
                   "Serial port is required"},
        ActionCase{"print_system_no_name",
                   R"({"action":"print","printer_type":"system","data":"AA=="})", false,
                   "System printer name is required"},
        ActionCase{"print_usb_zero",
                   R"({"action":"print","printer_type":"usb","data":"AA==","usb_product_id":1})",
                   false, "USB vendor_id and product_id are required"},
        ActionCase{
            "print_usb_too_big",
            R"({"action":"print","printer_type":"usb","data":"AA==","usb_vendor_id":65536,"usb_product_id":1})",
            false, "USB vendor_id and product_id are required"},
        ActionCase{"print_lpt_refused",
                   R"({"action":"print","printer_type":"lpt","data":"AA==","lpt_port":"PRN"})",
                   false, "Unsupported LPT port 'PRN' (use LPT1, LPT2, LPT3 or /dev/usb/lpN)"},
        ActionCase{"print_lpt_path_refused",
                   R"({"action":"print","printer_type":"lpt","data":"AA==","lpt_port":"/tmp/x"})",
                   false, "Unsupported LPT port '/tmp/x' (use LPT1, LPT2, LPT3 or /dev/usb/lpN)"},
        ActionCase{"print_lpt_empty", R"({"action":"print","printer_type":"lpt","data":"AA=="})",
                   false, "Unsupported LPT port '' (use LPT1, LPT2, LPT3 or /dev/usb/lpN)"},
        ActionCase{"doc_no_printer",
                   R"({"action":"print","printer_type":"system_document","data":"AA=="})", false,
                   "System printer name is required"},
        ActionCase{
            "doc_zero_size",
            R"({"action":"print","printer_type":"system_document","data":"AA==","system_printer":"Q","document_height":2})",
            false, "Kích thước tài liệu không hợp lệ"},
        ActionCase{
            "doc_format",
            R"({"action":"print","printer_type":"system_document","data":"AA==","system_printer":"Q","document_width":2,"document_height":2,"document_format":"RGBA"})",
            false, "Định dạng tài liệu 'RGBA' chưa được hỗ trợ"},
        ActionCase{
            "doc_too_large",
            R"({"action":"print","printer_type":"system_document","data":"AA==","system_printer":"Q","document_width":4294967295,"document_height":4294967295,"document_format":"rgba"})",
            false, "Kích thước tài liệu quá lớn"},
        ActionCase{
            "doc_wrong_length",
            R"({"action":"print","printer_type":"system_document","data":"AAAAAAAAAAAAAAAAAAAA","system_printer":"Q","document_width":2,"document_height":2,"document_format":"rgba"})",
            false, "Dữ liệu RGBA không đúng kích thước: 15/16 byte"},
        ActionCase{"test_wifi_no_ip", R"({"action":"test_connection"})", false,
                   "Printer IP is required"},
        ActionCase{"test_wifi_refused",
                   R"({"action":"test_connection","printer_ip":"127.0.0.1","printer_port":1})",
                   false, "WiFi connection failed"},
        ActionCase{"test_serial_no_port", R"({"action":"test_connection","printer_type":"serial"})",
                   false, "Serial port is required"},
        ActionCase{
            "test_serial_not_listed",
            R"({"action":"test_connection","printer_type":"serial","serial_port":"/dev/null"})",
            false, "Serial connection failed"},
        ActionCase{"test_system_empty", R"({"action":"test_connection","printer_type":"system"})",
                   false, "System printer not found"},
        ActionCase{"test_usb_zero", R"({"action":"test_connection","printer_type":"usb"})", false,
                   "USB vendor_id and product_id are required"},
        ActionCase{
            "test_usb_too_big",
            R"({"action":"test_connection","printer_type":"usb","usb_vendor_id":70000,"usb_product_id":1})",
            false, "USB connection failed"},
        ActionCase{"test_lpt", R"({"action":"test_connection","printer_type":"lpt"})", false,
                   "Loại máy in 'lpt'" + kUnsupported},
        ActionCase{"test_document",
                   R"({"action":"test_connection","printer_type":"system_document"})", false,
                   "Loại máy in 'system_document'" + kUnsupported},
        ActionCase{"discover_lpt", R"({"action":"discover_lpt"})", true, "Found 3 LPT ports"},
        ActionCase{"discover_bluetooth",
                   R"({"action":"discover_printers","printer_type":"bluetooth"})", true,
                   "Found 0 printers"},
        ActionCase{"discover_printers_lpt",
                   R"({"action":"discover_printers","printer_type":"lpt"})", true,
                   "Found 3 printers"}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole reply text is compared byte for byte, so its field order, its list of supported types
// and its version string are fixed; an unknown extra field and a nonzero timeout of 1234 do not
// change it.
TEST(Actions, GetStatusIsExact) {
  EXPECT_EQ(
      run_command(R"({"action":"get_status","extra":{"k":[1]}})", 1234),
      R"({"success":true,"message":"OK","data":{"running":true,"supported_types":["wifi","system","system_document","serial","lpt","usb"],"version":"1.3.3"}})");
  // A JSON array holding "get_status" gets the same answer as the object form.
  EXPECT_EQ(run_command(R"(["get_status"])"), run_command(R"({"action":"get_status"})"));
}

// The LPT and Bluetooth answers are compared as exact text; for the LPT printer list only the
// second entry is checked, after a parse and dump.
TEST(Actions, DiscoveryShapes) {
  EXPECT_EQ(
      run_command(R"({"action":"discover_lpt"})"),
      R"({"success":true,"message":"Found 3 LPT ports","data":{"ports":[{"name":"Parallel Port LPT1","port":"LPT1"},{"name":"Parallel Port LPT2","port":"LPT2"},{"name":"Parallel Port LPT3","port":"LPT3"}]}})");
  EXPECT_EQ(run_command(R"({"action":"discover_printers","printer_type":"bluetooth"})"),
            R"({"success":true,"message":"Found 0 printers","data":{"printers":[]}})");
  auto lpt = json::parse(run_command(R"({"action":"discover_printers","printer_type":"lpt"})"));
  EXPECT_EQ(lpt["data"]["printers"][1].dump(),
            R"({"id":"LPT2","lpt_port":"LPT2","name":"Parallel Port LPT2","type":"lpt"})");
}

// The device name is checked to be absent first; after the print attempt it must still be absent,
// so the LPT path retries three times but never creates the file it writes to.
TEST(Lpt, MissingDeviceIsRetriedAndNothingIsCreated) {
  const char* dev = "/dev/usb/lp97";
  struct stat st {};
  // If this name exists on the machine, the test cannot tell a failed open from a created file, so
  // it stops here.
  ASSERT_NE(::stat(dev, &st), 0) << "test device name exists on this machine";
  auto r = json::parse(run_command(
      R"({"action":"print","printer_type":"lpt","lpt_port":"/dev/usb/lp97","data":"AA=="})"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(
      r["message"],
      "Failed to print via LPT after 3 attempts: /dev/usb/lp97: No such file or directory (os "
      "error 2)");
  // Still missing: the failed attempts left nothing behind at that path.
  EXPECT_NE(::stat(dev, &st), 0);
}

// LPT1 to LPT3 map to /dev/lp0 to /dev/lp2, a lowercase name with a trailing colon is accepted,
// and /dev/usb/lpN passes through unchanged.
TEST(Lpt, PortNamesMapToDevices) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"LPT1", "/dev/lp0"}, Case{"lpt2:", "/dev/lp1"}, Case{"LPT3", "/dev/lp2"},
                 Case{"/dev/usb/lp0", "/dev/usb/lp0"}, Case{"/dev/usb/lp12", "/dev/usb/lp12"}}) {
    auto p = lpt_device_path(c.in);
    ASSERT_TRUE(p.ok()) << c.in;
    EXPECT_EQ(*p, c.out);
  }
  // Each of these is refused: numbers outside 1 to 3, trailing space, bare /dev/lp0, no digits or
  // non-digits after lp, a path that climbs with "..", a Windows device path, a COM port and shell
  // characters.
  for (const char* bad : {"LPT0", "LPT4", "LPT1 ", "/dev/lp0", "/dev/usb/lp", "/dev/usb/lp0/../x",
                          "/dev/usb/lpx", "\\\\.\\LPT1", "COM1", "LPT1&calc"}) {
    EXPECT_FALSE(lpt_device_path(bad).ok()) << bad;
  }
}

// The expected values fit a scale of target width over 576 source pixels: 639/576 ≈ 1.109.
TEST(DocumentLayout, FollowsTheDriverValues) {
  // 203 dpi, printable 640 x 3000: one page of 2704 rows.
  auto l = compute_layout({640, 3000, 203}, 576);
  EXPECT_EQ(l.target_width, 639);
  EXPECT_DOUBLE_EQ(l.scale, 639.0 / 576.0);
  // 3000 device rows divided by that scale: 3000 · 576 / 639 ≈ 2704.2, rounded down to 2704 source
  // rows.
  EXPECT_EQ(l.rows_per_page, 2704u);
  EXPECT_EQ(l.left_offset, 0);
  // 1000 source rows times 639/576 ≈ 1109.4, truncated to 1109 device rows.
  EXPECT_EQ(band_height(l, 1000), 1109);
  // 1000 rows fit in one page of 2704, so there is a single band.
  EXPECT_EQ(page_bands(1000, l.rows_per_page), std::vector<std::uint32_t>{1000});

  auto short_page = compute_layout({640, 500, 203}, 576);
  // 500 · 576 / 639 ≈ 450.7, rounded down to 450.
  EXPECT_EQ(short_page.rows_per_page, 450u);
  // Full pages of 450 rows come first, and the last band holds the remainder: 1000 − 900 = 100.
  EXPECT_EQ(page_bands(1000, 450), (std::vector<std::uint32_t>{450, 450, 100}));

  EXPECT_EQ(compute_layout({2000, 3000, 300}, 576).target_width, 945);
  EXPECT_EQ(compute_layout({2000, 3000, 72}, 576).target_width, 302);
  // A printable width of 200 holds the target width at 200.
  EXPECT_EQ(compute_layout({200, 3000, 72}, 576).target_width, 200);
  // When the printable area is wider than the target, the image is centered: (1000 − 639) / 2 =
  // 180.
  EXPECT_EQ(compute_layout({1000, 3000, 203}, 576).left_offset, (1000 - 639) / 2);
  // Degenerate device values are held at their lower bounds.
  auto tiny = compute_layout({0, 0, 0}, 576);
  EXPECT_EQ(tiny.target_width, 1);
  EXPECT_EQ(tiny.rows_per_page, 576u);  // 1 device row holds 576 source rows
  // Even at the smallest layout, one source row still yields one device row, never zero.
  EXPECT_EQ(band_height(tiny, 1), 1);
}

}  // namespace
}  // namespace zelvik::printer
