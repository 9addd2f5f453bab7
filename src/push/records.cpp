#include "push/records.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "push/base64url.h"
#include "push/secret_json.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"

namespace zelvik::push {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 64;

// A parsed document whose strings are wiped when it goes.
struct Doc {
  json value;
  ~Doc() { wipe_json_strings(value); }
};

// The declared keys of a record, in declared order (also the order of its
// positional array form), each with the record its value holds, if any.
struct Record {
  std::vector<std::pair<std::string_view, const Record*>> fields;
};

const Record kSessionRecord{{{"android_id", nullptr}, {"security_token", nullptr}}};
const Record kKeysRecord{
    {{"public_key", nullptr}, {"private_key", nullptr}, {"auth_secret", nullptr}}};
const Record kStoredRecord{{{"registration_version", nullptr},
                            {"fcm_token", nullptr},
                            {"gcm", &kSessionRecord},
                            {"keys", &kKeysRecord}}};
const Record kAuthTokenRecord{{{"token", nullptr}}};
const Record kInstallationRecord{{{"authToken", &kAuthTokenRecord}}};
const Record kRegisterRecord{{{"token", nullptr}}};

// Walks a text that already parsed and refuses a declared key given twice in
// its record, at whatever level the record sits. Keys that no record
// declares, and everything inside their values, may repeat: a record skips
// what it does not declare.
class DeclaredKeys {
 public:
  using J = nlohmann::json;
  explicit DeclaredKeys(const Record* top) : pending_(top) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(J::number_integer_t) { return value(); }
  bool number_unsigned(J::number_unsigned_t) { return value(); }
  bool number_float(J::number_float_t, const J::string_t&) { return value(); }
  bool string(J::string_t&) { return value(); }
  bool binary(J::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    open(true);
    return true;
  }
  bool key(J::string_t& k) {
    Frame& f = frames_.back();
    pending_ = nullptr;
    if (!f.record) return true;
    for (std::size_t i = 0; i < f.record->fields.size(); ++i) {
      if (f.record->fields[i].first != k) continue;
      if (f.seen[i]) {
        error_ = "duplicate field `" + k + "`";
        return false;
      }
      f.seen[i] = true;
      pending_ = f.record->fields[i].second;
    }
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open(false);
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    const Record* record;
    bool object;
    std::vector<bool> seen;
    std::size_t index = 0;
  };
  // The record of the value that begins now: the one its key names in an
  // object, its position's in an array (the positional form of a record).
  const Record* take() {
    if (!frames_.empty() && !frames_.back().object) {
      Frame& f = frames_.back();
      const Record* r = f.record && f.index < f.record->fields.size()
                            ? f.record->fields[f.index].second
                            : nullptr;
      ++f.index;
      return r;
    }
    const Record* r = pending_;
    pending_ = nullptr;
    return r;
  }
  bool value() {
    take();
    return true;
  }
  void open(bool object) {
    const Record* r = take();
    frames_.push_back(Frame{r, object, std::vector<bool>(r ? r->fields.size() : 0), 0});
  }

  const Record* pending_;
  std::vector<Frame> frames_;
  std::string error_;
};

// Parses JSON text within the nesting limit; a declared key of `record` (or
// of a record inside it) given twice is an error.
Result<void> parse_strict(std::string_view text, const Record& record, Doc& doc) {
  auto parsed = parse_json_bounded(text, JsonLimits{kMaxDepth});
  if (!parsed) return parsed.error();
  doc.value = std::move(*parsed);
  DeclaredKeys keys(&record);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &keys);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return Error{keys.error().empty() ? std::string("invalid JSON") : keys.error()};
  return {};
}

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point `" + dump_valid_utf8(v) + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump_valid_utf8(v) + "`";
    default:
      return "value";
  }
}

Error wrong_type(const json& v, std::string_view expected) {
  return Error{"invalid type: " + kind_of(v) + ", expected " + std::string(expected)};
}

// The values of a record's fields in declared order, from an object or an array.
Result<std::vector<const json*>> fields_of(const json& v, std::initializer_list<const char*> names,
                                           std::string_view expecting) {
  std::vector<const json*> out;
  if (v.is_object()) {
    for (const char* n : names) {
      auto it = v.find(n);
      if (it == v.end()) return Error{std::string("missing field `") + n + "`"};
      out.push_back(&*it);
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != names.size()) {
      return Error{"invalid length " + std::to_string(v.size()) + ", expected " +
                   std::string(expecting) + " with " + std::to_string(names.size()) + " elements"};
    }
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  return wrong_type(v, expecting);
}

Result<std::string> string_of(const json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

Result<std::string> bytes_of(const json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  auto r = b64url_decode(v.get_ref<const std::string&>());
  if (!r) return Error{"invalid value: " + r.error_text()};
  return r;
}

// A JSON string literal of the text; bytes that are not UTF-8 are written as
// U+FFFD instead of making the dump throw.
std::string quoted(std::string_view s) { return dump_valid_utf8(json(std::string(s))); }

Result<Session> session_from(const json& v) {
  auto f = fields_of(v, {"android_id", "security_token"}, "struct Session");
  if (!f) return f.error();
  if (!(*f)[0]->is_string()) return wrong_type(*(*f)[0], "a string");
  if (!(*f)[1]->is_string()) return wrong_type(*(*f)[1], "a string");
  auto id = parse_signed_decimal((*f)[0]->get_ref<const std::string&>());
  if (!id) return id.error();
  auto token = parse_unsigned_decimal((*f)[1]->get_ref<const std::string&>());
  if (!token) return token.error();
  return Session{*id, *token};
}

Result<WebPushKeys> keys_from(const json& v) {
  auto f = fields_of(v, {"public_key", "private_key", "auth_secret"}, "struct WebPushKeys");
  if (!f) return f.error();
  WebPushKeys k;
  auto pub = bytes_of(*(*f)[0]);
  if (!pub) return pub.error();
  k.public_key = std::move(*pub);
  auto priv = bytes_of(*(*f)[1]);
  if (!priv) return priv.error();
  k.private_key = SecretString(std::move(*priv));
  auto auth = bytes_of(*(*f)[2]);
  if (!auth) return auth.error();
  k.auth_secret = SecretString(std::move(*auth));
  return k;
}

}  // namespace

Result<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error{"cannot parse integer from empty string"};
  const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{"invalid digit found in string"};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) {
      return Error{negative ? "number too small to fit in target type"
                            : "number too large to fit in target type"};
    }
    magnitude = magnitude * 10 + d;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
}

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error{"cannot parse integer from empty string"};
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{"invalid digit found in string"};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return Error{"number too large to fit in target type"};
    value = value * 10 + d;
  }
  return value;
}

std::string write_session(const Session& s) {
  return "{\"android_id\":\"" + std::to_string(s.android_id) + "\",\"security_token\":\"" +
         std::to_string(s.security_token) + "\"}";
}

std::string write_web_push_keys(const WebPushKeys& k) {
  std::string priv = b64url_encode(k.private_key.str());
  std::string auth = b64url_encode(k.auth_secret.str());
  std::string out = "{\"public_key\":\"" + b64url_encode(k.public_key) + "\",\"private_key\":\"" +
                    priv + "\",\"auth_secret\":\"" + auth + "\"}";
  wipe(priv);
  wipe(auth);
  return out;
}

std::string write_stored_registration(const Registration& r) {
  std::string token = secret_json_literal(r.fcm_token.str());
  std::string keys = write_web_push_keys(r.keys);
  std::string out = "{\"registration_version\":2,\"fcm_token\":" + token +
                    ",\"gcm\":" + write_session(r.gcm) + ",\"keys\":" + keys + "}";
  wipe(token);
  wipe(keys);
  return out;
}

std::string write_installation_request(std::string_view app_id, std::string_view fid) {
  return "{\"appId\":" + quoted(app_id) + ",\"authVersion\":\"FIS_v2\",\"fid\":" + quoted(fid) +
         ",\"sdkVersion\":\"w:0.6.4\"}";
}

std::string write_registration_request(std::string_view endpoint, const WebPushKeys& keys) {
  return "{\"web\":{\"applicationPubKey\":null,\"endpoint\":" + quoted(endpoint) + ",\"auth\":\"" +
         b64url_encode(keys.auth_secret.str()) + "\",\"p256dh\":\"" +
         b64url_encode(keys.public_key) + "\"}}";
}

Result<Session> read_session(std::string_view json_text) {
  Doc doc;
  if (auto r = parse_strict(json_text, kSessionRecord, doc); !r) return r.error();
  return session_from(doc.value);
}

Result<WebPushKeys> read_web_push_keys(std::string_view json_text) {
  Doc doc;
  if (auto r = parse_strict(json_text, kKeysRecord, doc); !r) return r.error();
  return keys_from(doc.value);
}

Result<StoredRegistration> read_stored_registration(std::string_view json_text) {
  Doc doc;
  if (auto r = parse_strict(json_text, kStoredRecord, doc); !r) return r.error();
  auto f = fields_of(doc.value, {"registration_version", "fcm_token", "gcm", "keys"},
                     "struct StoredRegistration");
  if (!f) return f.error();
  const json& version = *(*f)[0];
  StoredRegistration out;
  if (version.is_number_unsigned() && version.get<std::uint64_t>() <= 255) {
    out.registration_version = static_cast<std::uint8_t>(version.get<std::uint64_t>());
  } else if (version.is_number_integer()) {
    return Error{"invalid value: integer `" + dump_valid_utf8(version) + "`, expected u8"};
  } else {
    return wrong_type(version, "u8");
  }
  auto token = string_of(*(*f)[1]);
  if (!token) return token.error();
  out.registration.fcm_token = SecretString(std::move(*token));
  auto gcm = session_from(*(*f)[2]);
  if (!gcm) return gcm.error();
  out.registration.gcm = *gcm;
  auto keys = keys_from(*(*f)[3]);
  if (!keys) return keys.error();
  out.registration.keys = std::move(*keys);
  return out;
}

Result<SecretString> read_installation_response(std::string_view json_text) {
  Doc doc;
  if (auto r = parse_strict(json_text, kInstallationRecord, doc); !r) return r.error();
  auto f = fields_of(doc.value, {"authToken"}, "struct InstallationResponse");
  if (!f) return f.error();
  auto t = fields_of(*(*f)[0], {"token"}, "struct InstallationAuthToken");
  if (!t) return t.error();
  auto token = string_of(*(*t)[0]);
  if (!token) return token.error();
  return SecretString(std::move(*token));
}

Result<SecretString> read_register_response(std::string_view json_text) {
  Doc doc;
  if (auto r = parse_strict(json_text, kRegisterRecord, doc); !r) return r.error();
  auto f = fields_of(doc.value, {"token"}, "struct RegisterResponse");
  if (!f) return f.error();
  auto token = string_of(*(*f)[0]);
  if (!token) return token.error();
  return SecretString(std::move(*token));
}

}  // namespace zelvik::push
