#include "signin/form_url.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <vector>

namespace zelvik::auth {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_pct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

FormPairs parse_form_pairs(std::string_view encoded) {
  FormPairs pairs;
  std::size_t pos = 0;
  while (pos <= encoded.size()) {
    auto amp = encoded.find('&', pos);
    auto piece = encoded.substr(pos, amp == std::string_view::npos ? encoded.npos : amp - pos);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return pairs;
}

void append_form_component(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_pct(out, c);
    }
  }
}

std::string encode_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_form_component(out, name);
    out.push_back('=');
    append_form_component(out, value);
  }
  return out;
}

std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

FormPairs pairs_named(const FormPairs& pairs, std::string_view name) {
  FormPairs out;
  for (const auto& p : pairs) {
    if (p.first == name) out.push_back(p);
  }
  return out;
}

Result<boost::urls::url> parse_url(std::string_view text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) return Error{r.error().message()};
  return boost::urls::url(*r);
}

Result<boost::urls::url> parse_request_target(std::string_view base, std::string_view target) {
  std::string text(base);
  bool in_fragment = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (c == '%') {
      if (i + 2 < target.size() && hex_value(target[i + 1]) >= 0 && hex_value(target[i + 2]) >= 0) {
        text.push_back('%');
      } else {
        append_pct(text, c);
      }
    } else if (c == '#' && !in_fragment) {
      in_fragment = true;
      text.push_back('#');
    } else if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' ||
               c == '?') {
      text.push_back(static_cast<char>(c));
    } else {
      append_pct(text, c);
    }
  }
  return parse_url(text);
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// Resolves the "." and ".." segments of an absolute path ("%2e" counts as a
// dot), ".." at the root staying at the root; a path that ends in such a
// segment ends with '/'. No other escape is decoded: "..%2F" is a name.
std::string without_dot_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> kept;
  bool ends_in_dir = false;
  std::size_t pos = 1;
  for (;;) {
    auto slash = path.find('/', pos);
    auto segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    const bool single = is_single_dot(segment), dots = is_double_dot(segment);
    ends_in_dir = single || dots;
    if (dots) {
      if (!kept.empty()) kept.pop_back();
    } else if (!single) {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty() || ends_in_dir) out += '/';
  return out;
}

}  // namespace

boost::urls::url normalized_url(const boost::urls::url_view_base& u) {
  boost::urls::url out(u);
  out.normalize_scheme();
  out.normalize_authority();
  if (!out.has_authority()) return out;
  const std::string path = without_dot_segments(out.encoded_path());
  if (path == out.encoded_path()) return out;
  // Written out and parsed again: the library's path setter inserts "/." in
  // front of some paths ("/" and "//x").
  std::string text =
      std::string(out.scheme()) + "://" + std::string(out.encoded_authority()) + path;
  // Appended piece by piece: GCC 12 at -O3 warns falsely about the
  // overlap of "?" + a temporary string.
  if (out.has_query()) text.append("?").append(out.encoded_query());
  if (out.has_fragment()) text.append("#").append(out.encoded_fragment());
  auto reparsed = boost::urls::parse_uri(text);
  return reparsed ? boost::urls::url(*reparsed) : out;
}

FormPairs query_pairs(const boost::urls::url_view_base& u) {
  if (!u.has_query()) return {};
  auto q = u.encoded_query();
  return parse_form_pairs(std::string_view(q.data(), q.size()));
}

}  // namespace zelvik::auth
