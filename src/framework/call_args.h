// The argument text of a page call read into a JSON value. Page calls can
// carry megabytes (a print job in base64 inside a request text), so the text
// is read with a parser that works at memory speed and copies each string
// once, straight into its place.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace fw {

// Spare capacity kept after long strings (1 KiB and more), so that a command
// that parses one again in place (the print request) needs no copy of it.
inline constexpr std::size_t kLongStringPadding = 64;

// The JSON value of `text`, or an empty object when it is not one JSON value
// or nests deeper than 128 levels. Objects keep the last of repeated keys.
nlohmann::json parse_call_args(std::string_view text);

}  // namespace fw
