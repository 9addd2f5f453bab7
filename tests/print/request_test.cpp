// The request reader, the response writer and the strict base64 decoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "print/base64.h"
#include "print/print_request.h"

namespace zelvik::printer {
namespace {

// One row of the reader table. error_part is only checked when reading fails, and an empty
// error_part matches any error text because std::string::find("") returns 0.
struct ReadCase {
  const char* name;
  std::string json;
  bool ok;
  std::string error_part;  // a text the reader's description must contain
};

// gtest calls this overload to print a parameter, so a failing row is shown by its name rather
// than as a byte dump of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReaderTable : public ::testing::TestWithParam<ReadCase> {};

// The case's ok flag is always compared. The error text is checked only when reading fails, so a
// row expected to pass that fails still shows the reader's message.
TEST_P(ReaderTable, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = deserialize_print_request(c.json);
  EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error_text());
  if (!r.ok()) {
    EXPECT_NE(r.error_text().find(c.error_part), std::string::npos) << r.error_text();
  }
}

// The rows pin limits at their edges. A positional array of 16 values is read and one of 17 is
// refused. printer_port takes 65535 but not 65536, and usb_vendor_id takes 4294967295 but not one
// more. An unknown value nested 127 arrays deep is skipped, while 128 deep is invalid JSON.
// Integral floats such as 2.0 are refused like fractions. Trailing text or a second top-level
// value spoils the whole text. The nul_byte row builds its string with an explicit length of 8 so
// the embedded NUL is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTable,
    ::testing::Values(
        ReadCase{"empty_object", "{}", true, ""},
        ReadCase{"unknown_key_skipped", R"({"action":"get_status","x":[1,{"a":1,"a":2}]})", true,
                 ""},
        ReadCase{"array_form", R"(["get_status"])", true, ""},
        ReadCase{"array_16", R"(["a","b","c",1,"e",2,"g",3,4,"j","k","l",5,6,"o","p"])", true, ""},
        ReadCase{"array_17", R"(["a","b","c",1,"e",2,"g",3,4,"j","k","l",5,6,"o","p","q"])", false,
                 "struct PrintRequest"},
        ReadCase{"array_wrong_type", R"(["print", 5])", false, "printer_type"},
        ReadCase{"duplicate_action", R"({"action":"print","action":"get_status"})", false,
                 "duplicate field `action`"},
        ReadCase{"duplicate_unknown_key", R"({"zz":1,"zz":2})", false, "duplicate field `zz`"},
        ReadCase{"not_json", "print please", false, "invalid JSON"},
        ReadCase{"trailing_text", "{} x", false, "invalid JSON"},
        ReadCase{"empty_text", "", false, "invalid JSON"},
        ReadCase{"bad_utf8", "{\"action\":\"\xff\"}", false, "invalid JSON"},
        ReadCase{"huge_number", R"({"baud_rate":123456789012345678901234})", false, ""},
        ReadCase{"json_null", "null", false, "struct PrintRequest"},
        ReadCase{"json_number", "42", false, "struct PrintRequest"},
        ReadCase{"json_string", R"("get_status")", false, "struct PrintRequest"},
        ReadCase{"null_text_field", R"({"printer_type":null})", false, "printer_type"},
        ReadCase{"number_for_text", R"({"action":1})", false, "action"},
        ReadCase{"string_for_number", R"({"printer_port":"9100"})", false, "printer_port"},
        ReadCase{"port_too_big", R"({"printer_port":70000})", false, "printer_port"},
        ReadCase{"port_max", R"({"printer_port":65535})", true, ""},
        ReadCase{"port_one_past_max", R"({"printer_port":65536})", false,
                 "invalid value: integer `65536`, expected u16"},
        ReadCase{"port_one_past_max_positional", R"(["print","wifi","1.2.3.4",65536])", false,
                 "integer `65536`, expected u16"},
        ReadCase{"usb_product_one_past_u32", R"({"usb_product_id":4294967296})", false,
                 "integer `4294967296`, expected u32"},
        ReadCase{"baud_negative", R"({"baud_rate":-1})", false, "baud_rate"},
        ReadCase{"fraction", R"({"document_width":2.5})", false, "document_width"},
        ReadCase{"float_integral", R"({"document_width":2.0})", false, "document_width"},
        ReadCase{"u32_max", R"({"usb_vendor_id":4294967295})", true, ""},
        ReadCase{"u32_over", R"({"usb_vendor_id":4294967296})", false, "usb_vendor_id"},
        ReadCase{"bool_for_number", R"({"document_height":true})", false, "document_height"},
        ReadCase{"case_sensitive_keys", R"({"Action":1})", true, ""},
        ReadCase{"second_value", "{} {}", false, "invalid JSON"},
        ReadCase{"scalar_then_text", "42 x", false, "invalid JSON"},
        ReadCase{"unknown_value_broken_array", R"({"x":[1,2,],"action":"get_status"})", false,
                 "invalid JSON"},
        ReadCase{"unknown_value_bad_atom", R"({"x":tru})", false, "invalid JSON"},
        ReadCase{"unknown_value_bad_escape", R"({"x":"\q"})", false, "invalid JSON"},
        ReadCase{"unknown_value_bad_number", R"({"x":[{"y":-}]})", false, "invalid JSON"},
        ReadCase{"data_bad_escape", R"({"data":"AA\q="})", false, "invalid JSON"},
        ReadCase{"data_control_character", "{\"data\":\"AA\x01=\"}", false, "invalid JSON"},
        ReadCase{"data_number", R"({"data":4})", false, "data"},
        ReadCase{"float_text", R"({"baud_rate":2.50})", false, "floating point `2.50`"},
        ReadCase{"negative_text", R"({"baud_rate":-7})", false, "integer `-7`"},
        ReadCase{"top_level_word_then_blanks", "true \t\n", false, "boolean `true`"},
        ReadCase{"top_level_null_then_blanks", "null \n", false, "null, expected struct"},
        ReadCase{"zero_with_long_exponent", R"({"baud_rate":0e4444444444444444444})", false,
                 "floating point"},
        ReadCase{"nul_byte", std::string("{\"x\":1\0}", 8), false, "invalid JSON"},
        ReadCase{"unknown_value_127_levels_down",
                 R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", true, ""},
        ReadCase{"unknown_value_128_levels_down",
                 R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}", false,
                 "invalid JSON"},
        ReadCase{"unknown_value_60000_levels_down",
                 R"({"x":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}", false,
                 "invalid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// In the object form every field is read by name, so this checks each field's type and range once
// with in-range values.
TEST(Reader, FillsEveryFieldFromObjectAndArray) {
  auto o = deserialize_print_request(
      R"({"action":"print","printer_type":"wifi","printer_ip":"127.0.0.1","printer_port":9101,
          "serial_port":"/dev/ttyUSB0","baud_rate":19200,"lpt_port":"LPT1","usb_vendor_id":1208,
          "usb_product_id":3605,"bluetooth_mac":"m","bluetooth_name":"n","system_printer":"Q",
          "document_width":576,"document_height":10,"document_format":"rgba","data":"AA=="})");
  ASSERT_TRUE(o.ok()) << o.error_text();
  EXPECT_EQ(o->action, "print");
  EXPECT_EQ(o->printer_port, 9101);
  EXPECT_EQ(o->baud_rate, 19200u);
  EXPECT_EQ(o->usb_vendor_id, 1208u);
  EXPECT_EQ(o->usb_product_id, 3605u);
  EXPECT_EQ(o->system_printer, "Q");
  EXPECT_EQ(o->document_width, 576u);
  EXPECT_EQ(o->document_height, 10u);
  EXPECT_EQ(o->document_format, "rgba");
  EXPECT_EQ(o->data, "AA==");

  // In the positional form, values fill fields in order: action, printer_type, printer_ip,
  // printer_port, serial_port, baud_rate. Fields past the array's end, such as lpt_port, keep
  // their empty defaults.
  auto a = deserialize_print_request(R"(["print","serial","",0,"/dev/ttyS0",115200])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->printer_type, "serial");
  EXPECT_EQ(a->serial_port, "/dev/ttyS0");
  EXPECT_EQ(a->baud_rate, 115200u);
  EXPECT_EQ(a->lpt_port, "");
}

// `data` is read where it lies: unescaped only when the text escapes it, and
// otherwise the request takes over the text's own buffer.
TEST(Reader, DataInPlaceOrUnescaped) {
  // The expected data is the text after JSON unescaping, still base64 and not yet decoded.
  struct DataCase {
    const char* name;
    std::string json;
    std::string data;
  };
  for (const auto& c : std::vector<DataCase>{
           {"plain", R"({"data":"AAE=","action":"print"})", "AAE="},
           {"escaped_slash", R"({"action":"print","data":"+\/+\/"})", "+/+/"},
           {"unicode_escape", R"({"data":"AA\u003d\u003d"})", "AA=="},
           {"array_form", R"(["print","","",0,"",0,"",0,0,"","","",0,0,"","AA=="])", "AA=="},
           {"empty", R"({"data":""})", ""}}) {
    auto r = deserialize_print_request(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
    EXPECT_EQ(r->data, c.data) << c.name;
  }

  // A 100000-byte payload is far past any small-string buffer, so the string's text lives on the
  // heap and its address survives the move.
  std::string text = R"({"action":"print","data":")" + std::string(100000, 'Q') + R"("})";
  // The text is given kRequestPadding bytes of spare capacity before it is handed over, matching
  // what take_print_request is meant to receive.
  text.reserve(text.size() + kRequestPadding);
  // The address is taken before the move, because text is empty or unspecified afterwards.
  const char* buffer = text.data();
  auto r = take_print_request(std::move(text));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->action, "print");
  EXPECT_EQ(r->data, std::string(100000, 'Q'));
  // The request's data must begin at the very start of the buffer that held the whole request. So
  // the payload bytes end up at the front of that buffer rather than in a new allocation.
  EXPECT_EQ(r->data.data(), buffer) << "data was copied instead of taking over the text";
}

// The output is compact, with success, message and then data, and data appears only when one is
// given.
TEST(Writer, CompactWithDataOnlyWhenPresent) {
  EXPECT_EQ(serialize_print_response(PrintResponse::fail("Print data is required")),
            R"({"success":false,"message":"Print data is required"})");
  // The object's keys come out sorted ("a" before "z"), as nlohmann::json stores objects in an
  // ordered map by default.
  nlohmann::json data = {{"z", 1}, {"a", "Đã"}};
  EXPECT_EQ(serialize_print_response(PrintResponse::ok("OK", data)),
            R"({"success":true,"message":"OK","data":{"a":"Đã","z":1}})");
  // Invalid UTF-8 never makes the writer fail.
  auto text = serialize_print_response(PrintResponse::fail(std::string("bad \xff byte")));
  // The lone 0xFF byte is written as U+FFFD, the bytes EF BF BD, and the rest of the message is
  // kept.
  EXPECT_EQ(text, "{\"success\":false,\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

// out holds the decoded bytes and is compared only when ok is true.
struct B64Case {
  const char* name;
  std::string in;
  bool ok;
  std::string out;
};

void PrintTo(const B64Case& c, std::ostream* os) { *os << c.name; }

class Base64Table : public ::testing::TestWithParam<B64Case> {};

// Both forms of the decoder: into a new buffer, and over the text itself.
TEST_P(Base64Table, DecodesStrictly) {
  const auto& c = GetParam();
  auto r = decode_base64_strict(c.in);
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error_text());
  // The in-place decoder writes over its argument, so it gets its own copy of the input.
  std::string in_place = c.in;
  auto p = decode_base64_strict_in_place(in_place);
  ASSERT_EQ(p.ok(), c.ok);
  if (r.ok()) {
    EXPECT_EQ(std::string(r->begin(), r->end()), c.out);
    EXPECT_EQ(in_place, c.out);
  } else {
    // On refusal both forms must give the same error text, so a caller sees one message whichever
    // form it uses.
    EXPECT_EQ(p.error_text(), r.error_text());
  }
}

// Trailing bits must be zero. In "AB==", A is 0 and B is 1, giving 12 bits 000000 000001. The
// first byte is 00000000, but the leftover 0001 is not zero, so it is refused. In "+/+/", + is 62
// and / is 63, giving 111110 111111 111110 111111, which is the bytes fb ff bf. Missing padding,
// whitespace and the URL-safe symbols are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Table,
    ::testing::Values(
        B64Case{"one_byte", "AA==", true, std::string(1, '\0')},
        B64Case{"two_bytes", "AAE=", true, std::string("\0\1", 2)},
        B64Case{"text", "aGVsbG8gd29ybGQ=", true, "hello world"},
        B64Case{"all_symbols", "+/+/", true, "\xfb\xff\xbf"}, B64Case{"one_symbol", "A", false, ""},
        B64Case{"three_symbols", "AAA", false, ""}, B64Case{"no_padding", "AAE", false, ""},
        B64Case{"line_break", "AAAA\nAAAA", false, ""}, B64Case{"space", "AA A", false, ""},
        B64Case{"url_safe", "-_-_", false, ""}, B64Case{"trailing_bits", "AB==", false, ""},
        B64Case{"trailing_bits_2", "AAF=", false, ""},
        B64Case{"pad_in_middle", "AA==AAAA", false, ""}, B64Case{"three_pads", "A===", false, ""},
        B64Case{"only_pads", "====", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every length from 0 to 600 bytes, and 1 MiB, as encoded by OpenSSL.
TEST(Base64, DecodesWhatAnotherEncoderWrote) {
  // The fixed seed makes the random bytes the same on every run, so a failing length can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  // Lengths 0 to 600 cover every remainder modulo 3, and so every padding form: none, "=" and
  // "==".
  for (std::size_t n = 0; n <= 600; ++n) sizes.push_back(n);
  sizes.push_back(1 << 20);
  for (std::size_t n : sizes) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // EVP_EncodeBlock writes 4 symbols per started 3-byte group plus a NUL. For n = 4 that is 4 *
    // 2 + 1 = 9 bytes. It returns the length without the NUL, which resize then drops.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    int len =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    text.resize(static_cast<std::size_t>(len));
    auto copy = decode_base64_strict(text);
    ASSERT_TRUE(copy.ok()) << n << ": " << copy.error_text();
    ASSERT_EQ(std::string(copy->begin(), copy->end()), bytes) << n;
    // After decoding in place, the text must hold exactly the decoded bytes, with its size shrunk
    // to match.
    ASSERT_TRUE(decode_base64_strict_in_place(text).ok()) << n;
    ASSERT_EQ(text, bytes) << n;
  }
}

TEST(Base64, ErrorTellsWhatIsWrong) {
  // The newline is at offset 4, after "AAAA". It is unprintable, so it is named in hex. The '*' in
  // the last case is printable and so is quoted.
  auto r = decode_base64_strict("AAAA\nAAA");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "invalid symbol 0x0a at offset 4");
  // Offset 1 is the 'B', whose low bits would spill past the single decoded byte.
  auto t = decode_base64_strict("AB==");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error_text().find("offset 1"), std::string::npos);
  // A bad symbol after good groups is named at its own offset, also when the
  // groups before it were already decoded over the text.
  std::string text = std::string(4000, 'A') + "AA*A";
  // Here 4000 'A's are 1000 full groups, and "AA*A" follows, putting '*' at 4000 + 2 = 4002. The
  // offset is counted in the original text, not in the shorter decoded output already written over
  // it.
  auto u = decode_base64_strict_in_place(text);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error_text(), "invalid symbol '*' at offset 4002");
}

}  // namespace
}  // namespace zelvik::printer
