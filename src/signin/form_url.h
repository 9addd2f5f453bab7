// URL helpers shared by the sign-in and picker flows: the
// application/x-www-form-urlencoded reader and writer for query strings and
// token forms, and the parsing of callback request targets.
#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.h"

namespace zelvik::auth {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on '&', skips empty pieces, splits each at its first '=', turns '+'
// into a blank and decodes percent escapes (a '%' not followed by two hex
// digits stays as it is). Names and values are decoded bytes.
FormPairs parse_form_pairs(std::string_view encoded);

// Each pair as name=value joined with '&': ASCII letters, digits and "*-._"
// stay, a blank becomes '+', every other byte is %XX (upper-case hex).
std::string encode_form(const FormPairs& pairs);
void append_form_component(std::string& out, std::string_view text);

// The value of the first pair with this name.
std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name);
// Every pair with this name, in order.
FormPairs pairs_named(const FormPairs& pairs, std::string_view name);

// Parses an absolute URL. The error is the parser's description.
Result<boost::urls::url> parse_url(std::string_view text);

// Parses `base` (scheme and authority) joined directly with a request target
// as a client sent it. Bytes a URL may not hold (blanks, quotes, braces,
// non-ASCII, a stray '%', a second '#') are percent-encoded first, as browsers
// do, so only a target that cannot form a URL at all fails.
Result<boost::urls::url> parse_request_target(std::string_view base, std::string_view target);

// The URL as a WHATWG URL parser (a browser's) holds it, for comparing its
// parts: scheme and host in lower case, the host's escapes of unreserved
// characters decoded, and the path's "." and ".." segments resolved ("%2e"
// is a dot; ".." above the root stays there: "/x/../callback" and
// "/../callback" are "/callback"). Nothing else in the path is decoded.
boost::urls::url normalized_url(const boost::urls::url_view_base& u);

// The query pairs of a URL (none when it has no query).
FormPairs query_pairs(const boost::urls::url_view_base& u);

}  // namespace zelvik::auth
