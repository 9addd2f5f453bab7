// JSON text that is always valid UTF-8. nlohmann's dump throws on a string
// holding bytes that are not UTF-8, and outside bytes reach strings easily: a
// parser's error text quotes the bytes it stopped at, a server's answer is
// quoted in a failure. Every answer, and every line a tool writes, is dumped
// here: such strings (and keys) are written with the runtime's lossy repair
// (utf8_lossy: each ill-formed stretch becomes U+FFFD) and the dump never
// fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelvik {

// The compact JSON text of the value (as dump()), valid UTF-8 whatever its
// strings hold.
std::string dump_valid_utf8(const nlohmann::json& value);
std::string dump_valid_utf8(const nlohmann::ordered_json& value);

}  // namespace zelvik
