// The argument text of a page call read into a JSON value. Page calls can
// carry megabytes (a print job in base64 inside a request text), so the text
// is read with a parser that works at memory speed and copies each string
// once, straight into its place.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/result.h"

namespace fw {

// Spare capacity kept after long strings (1 KiB and more), so that a command
// that parses one again in place (the print request) needs no copy of it.
inline constexpr std::size_t kLongStringPadding = 64;

// The JSON value of `text`, read with the nesting limit of every reader of
// outside JSON (zelvik::kJsonNestingLimit levels, the outermost being the
// first). Objects keep the last of repeated keys. A text the fast reader
// refuses is read again by the generic bounded reader, whose failure text
// names the fault.
zelvik::Result<nlohmann::json> parse_call_args(std::string_view text);

// Largest argument text read from a file.
inline constexpr std::size_t kMaxArgsFile = std::size_t{256} << 20;

// The same for an argument text that the web process hands over in a memory
// file (large calls: the IPC message would copy megabytes several times),
// read straight into the reader's buffer. The file must be sealed against
// writing, growing and shrinking, so that it reads the same however long it
// is read, and hold at most kMaxArgsFile bytes. `fd` stays open.
zelvik::Result<nlohmann::json> parse_call_args_file(int fd);

}  // namespace fw
