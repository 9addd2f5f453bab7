// Strict protobuf decoding of the push messages. Before a body is parsed it
// is walked against the message's descriptor: a known field that arrives with
// another wire type, invalid UTF-8 in a text field, a malformed tag, varint or
// length, or nesting deeper than 32 is an error with a short fixed text.
// Unknown fields are skipped.
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "runtime/result.h"
#include "runtime/utf8.h"

namespace zelvik::push {

// Checks `body` against the message's descriptor, then parses it into `out`.
Result<void> decode_strict(std::string_view body, google::protobuf::Message& out);

// The check a text field passes: well-formed UTF-8.
inline bool is_utf8(std::string_view s) { return is_valid_utf8(s); }

}  // namespace zelvik::push
