// Lowercase hexadecimal text of bytes, and random identifiers made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelvik {

// Each byte as two lowercase hex digits, high nibble first; empty in, empty out.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Bytes from the operating system's cryptographically secure generator.
// Aborts the process if the kernel cannot give randomness (never expected).
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t n);

// n random bytes as 2n lowercase hex characters.
std::string random_hex(std::size_t n_bytes);

// 16 random bytes as 32 hex characters (revisions, grant ids, request versions).
std::string random_hex_id();

// n random characters from [A-Za-z0-9], for temporary file names.
std::string random_alnum(std::size_t n);

}  // namespace zelvik
