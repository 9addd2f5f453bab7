// Reading JSON that comes from outside the shell (pages, servers, files,
// standard input). nlohmann's copies, comparisons and dumps recurse once per
// nesting level, so a value nested tens of thousands of levels deep would
// exhaust a thread's stack long after it was parsed. Every reader of outside
// JSON parses through here: the parse itself is iterative and stops at the
// nesting limit before a deeper value is ever built, so every later walk over
// the value is bounded.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik {

// The nesting limit that every reader of outside JSON applies: arrays and
// objects inside one another, the outermost counting as level 1.
inline constexpr std::size_t kJsonNestingLimit = 128;

struct JsonLimits {
  std::size_t max_depth = kJsonNestingLimit;
  // Objects up to this level refuse a key given twice (0: a repeated key
  // keeps its last value; 1: only the outermost object refuses; kEveryLevel).
  std::size_t unique_keys_to_depth = 0;
  // Keys that the outermost object refuses to hold twice, whatever the level
  // above: the declared keys of a record that skips what it does not declare.
  std::span<const std::string_view> unique_top_keys = {};
  static constexpr std::size_t kEveryLevel = std::numeric_limits<std::size_t>::max();
};

// One JSON value followed only by blanks, tabs, line feeds and carriage
// returns; a NUL byte anywhere refuses the text. Failure texts: the parser's
// own message without its "[json.exception...] " prefix, "nesting deeper than
// N levels", "duplicate field `KEY`", or nul_byte_error_text. A partly built
// value is wiped before it is freed.
Result<nlohmann::json> parse_json_bounded(std::string_view text, JsonLimits limits = {});
Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          JsonLimits limits = {});

// The text of a refused NUL byte at `offset` (counted from 0).
std::string nul_byte_error_text(std::size_t offset);

// The text of a value nested deeper than the limit.
std::string nesting_error_text(std::size_t max_depth);

// Overwrites every string value inside the value with zeros (keys are not
// secret). Iterative: any depth is safe.
void wipe_json(nlohmann::json& value);
void wipe_json(nlohmann::ordered_json& value);

}  // namespace zelvik
