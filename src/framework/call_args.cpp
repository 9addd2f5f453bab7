#include "framework/call_args.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/json_limited.h"
#include "runtime/large_buffer.h"
#include "runtime/secret.h"

namespace fw {

namespace {

using nlohmann::json;
namespace od = simdjson::ondemand;

struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T must(simdjson::simdjson_result<T> r) {
  T v{};
  if (std::move(r).get(v)) throw Unreadable("not JSON");
  return v;
}

constexpr std::size_t kLongString = 1024;

// Deepest nesting read; a deeper text is refused (the parser leaves the depth
// of a text it reads lazily to its reader).
constexpr int kMaxDepth = static_cast<int>(zelvik::kJsonNestingLimit);

// Room before the text in the reader's buffer. The parser's unescaper copies
// at most SIMDJSON_PADDING bytes at a time ahead of where it writes, so a
// string can be unescaped over the start of the buffer while the text that
// follows it is still being read, as long as it starts this far in.
constexpr std::size_t kFront = simdjson::SIMDJSON_PADDING;

// Wipes a value being built when the reader gives up on the text: the
// strings already copied out of it may be secrets.
class WipeOnFault {
 public:
  explicit WipeOnFault(json& value) : value_(value), exceptions_(std::uncaught_exceptions()) {}
  ~WipeOnFault() {
    if (std::uncaught_exceptions() > exceptions_) zelvik::wipe_json(value_);
  }
  WipeOnFault(const WipeOnFault&) = delete;
  WipeOnFault& operator=(const WipeOnFault&) = delete;

 private:
  json& value_;
  int exceptions_;
};

// Reads a text copied once into a buffer of its own. The first long string
// member of the top-level object (a print request, nearly all of its call)
// takes that buffer over: it is moved or unescaped to the buffer's start,
// behind what the parser still has to read, so the text is held once, not
// twice, while it is read.
class Reader {
 public:
  // `buffer`: kFront bytes, then the text, with SIMDJSON_PADDING bytes of
  // capacity after it (see text_buffer).
  // The text may hold secrets (the Viettel bridge's calls): what is left of
  // the copy is zeroed.
  ~Reader() { zelvik::wipe(buffer_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  explicit Reader(std::string buffer) : buffer_(std::move(buffer)) {
    text_ = buffer_.data() + kFront;
    end_ = buffer_.data() + buffer_.size();
    capacity_ = buffer_.capacity() - kFront;
  }

  json read() {
    od::document doc =
        must(parser_.iterate(text_, static_cast<std::size_t>(end_ - text_), capacity_));
    json out;
    // A scalar at the top (page calls send objects) is left to the generic
    // reader: the parser hands out a document there, not a value.
    switch (must(doc.type())) {
      case od::json_type::object:
        out = top_object(must(doc.get_object()));
        break;
      case od::json_type::array:
        out = value_of(must(doc.get_value()));
        break;
      default:
        out = json::parse(std::string_view(text_, end_ - text_), nullptr, false);
        if (out.is_discarded()) throw Unreadable("not JSON");
        return out;
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      zelvik::wipe_json(out);
      throw Unreadable("text after the value");
    }
    if (taken_key_) {
      // The parser is done with the buffer: it becomes the member's value.
      buffer_.resize(taken_length_);
      out[*taken_key_] = std::move(buffer_);
    }
    return out;
  }

 private:
  // The members of the top-level object. The first member whose value is a
  // long string takes the buffer over once the whole text has been read (a
  // later member of the same name replaces it, as in any object).
  json top_object(od::object object) {
    json out = json::object();
    WipeOnFault wipe(out);
    for (auto f : object) {
      od::field field = must(std::move(f));
      std::string key(must(field.unescaped_key()));
      od::value v = field.value();
      if (taken_key_ == key) taken_key_.reset();
      if (!taken_ && must(v.type()) == od::json_type::string) {
        if (auto n = take_long_string(v)) {
          taken_key_ = key;
          taken_length_ = *n;
          out[key] = "";
          continue;
        }
      }
      out[key] = value_of(v, 2);
    }
    return out;
  }

  // Moves or unescapes a long string value to the start of the buffer, behind
  // what the parser still has to read; its length, or none for a short one.
  std::optional<std::size_t> take_long_string(od::value v) {
    std::string_view token = v.raw_json_token();  // from the opening quote on
    const char* begin = token.data() + 1;
    auto* quote = static_cast<const char*>(std::memchr(begin, '"', end_ - begin));
    const bool plain = quote && !std::memchr(begin, '\\', quote - begin);
    const std::size_t length = plain ? static_cast<std::size_t>(quote - begin) : token.size();
    if (length < kLongString) return std::nullopt;
    od::raw_json_string raw = must(v.get_raw_json_string());
    taken_ = true;
    if (plain) {
      std::memmove(buffer_.data(), begin, length);
      return length;
    }
    auto* dst = reinterpret_cast<std::uint8_t*>(buffer_.data());
    return must(parser_.unescape(raw, dst)).size();
  }

  json value_of(od::value v, int depth = 1) {
    if (depth > kMaxDepth) throw Unreadable("too deep");
    switch (must(v.type())) {
      case od::json_type::object: {
        json out = json::object();
        WipeOnFault wipe(out);
        for (auto f : must(v.get_object())) {
          od::field field = must(std::move(f));
          std::string key(must(field.unescaped_key()));
          out[key] = value_of(field.value(), depth + 1);
        }
        return out;
      }
      case od::json_type::array: {
        json out = json::array();
        WipeOnFault wipe(out);
        for (auto item : must(v.get_array())) {
          out.push_back(value_of(must(std::move(item)), depth + 1));
        }
        return out;
      }
      case od::json_type::string:
        return string_of(v);
      case od::json_type::number:
        return number_of(v);
      case od::json_type::boolean:
        return must(v.get_bool());
      case od::json_type::null:
        if (!must(v.is_null())) throw Unreadable("not null");
        return nullptr;
    }
    throw Unreadable("unknown value");
  }

  // One string value, copied once: straight from the text when it holds no
  // escape, else unescaped by the parser.
  std::string string_of(od::value v) {
    std::string_view token = v.raw_json_token();  // from the opening quote on
    od::raw_json_string raw = must(v.get_raw_json_string());
    const char* begin = token.data() + 1;
    // The text was checked as a whole: without a backslash, the first quote
    // ends the string.
    auto* quote = static_cast<const char*>(std::memchr(begin, '"', end_ - begin));
    std::string out;
    if (quote && !std::memchr(begin, '\\', quote - begin)) {
      const auto n = static_cast<std::size_t>(quote - begin);
      if (n >= kLongString) zelvik::reserve_large(out, n + kLongStringPadding);
      out.assign(begin, n);
      return out;
    }
    zelvik::reserve_large(out, token.size() + simdjson::SIMDJSON_PADDING);
    out.resize(token.size() + simdjson::SIMDJSON_PADDING);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    out.resize(must(parser_.unescape(raw, dst)).size());
    if (out.size() < kLongString) out.shrink_to_fit();
    return out;
  }

  static json number_of(od::value v) {
    std::string_view token = v.raw_json_token();
    od::number_type type{};
    if (!v.get_number_type().get(type)) {
      if (type == od::number_type::floating_point_number) {
        double d = 0;
        if (!v.get_double().get(d)) return d;
      } else if (v.is_negative()) {
        std::int64_t i = 0;
        if (!v.get_int64().get(i)) return i;
      } else {
        std::uint64_t u = 0;
        if (!v.get_uint64().get(u)) return u;
      }
    }
    // Beyond 64 bits: read as the generic reader does (a floating-point number).
    json n = json::parse(token, nullptr, false);
    if (!n.is_number()) throw Unreadable("not a number");
    return n;
  }

  od::parser parser_;
  std::string buffer_;
  bool taken_ = false;                    // a string has been moved to the buffer's start
  std::optional<std::string> taken_key_;  // the member whose value that string still is
  std::size_t taken_length_ = 0;
  const char* text_ = nullptr;
  const char* end_ = nullptr;
  std::size_t capacity_ = 0;
};

// A buffer for the Reader: kFront blanks and room for `size` bytes of text.
std::string text_buffer(std::size_t size) {
  std::string buffer;
  zelvik::reserve_large(buffer, kFront + size + simdjson::SIMDJSON_PADDING);
  buffer.assign(kFront, ' ');
  return buffer;
}

// The text the fast reader refused, read by the generic bounded reader: its
// failure text, or its value should it read one.
zelvik::Result<json> read_refused(std::string_view text) {
  auto generic = zelvik::parse_json_bounded(text);
  if (!generic) return generic.error();
  return std::move(*generic);
}

// The value of the text in `buffer` (see text_buffer), or none.
std::optional<json> read_buffer(std::string buffer) {
  // A raw NUL byte is never valid JSON, and the parser would take one for the
  // end of a number or a word.
  if (std::memchr(buffer.data() + kFront, '\0', buffer.size() - kFront)) return std::nullopt;
  try {
    Reader reader(std::move(buffer));
    return reader.read();
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

}  // namespace

zelvik::Result<json> parse_call_args(std::string_view text) {
  std::string buffer = text_buffer(text.size());
  buffer.append(text);
  if (auto value = read_buffer(std::move(buffer))) return std::move(*value);
  return read_refused(text);
}

zelvik::Result<json> parse_call_args_file(int fd) {
  // Sealed against writing, growing and shrinking: neither its size nor its
  // bytes can change while it is read.
  constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const int seals = fd < 0 ? -1 : ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return zelvik::Error{"the argument file is not a sealed memory file"};
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxArgsFile) {
    return zelvik::Error{"the argument file holds more than " + std::to_string(kMaxArgsFile) +
                         " bytes"};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  auto fill = [fd, size](char* out) {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::string buffer = text_buffer(size);
  buffer.resize(kFront + size);
  if (!fill(buffer.data() + kFront)) return zelvik::Error{"the argument file cannot be read"};
  if (auto value = read_buffer(std::move(buffer))) return std::move(*value);
  // Refused: read once more (sealed, so the same bytes) for the failure text.
  std::string text(size, '\0');
  if (!fill(text.data())) return zelvik::Error{"the argument file cannot be read"};
  return read_refused(text);
}

}  // namespace fw
