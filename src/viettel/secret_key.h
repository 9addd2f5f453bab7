// Fixed-size secret key bytes that are overwritten with zeros when released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/secret.h"

namespace zelvik::viettel {

struct SecretKey32 {
  static constexpr std::size_t kSize = 32;
  std::array<std::uint8_t, kSize> bytes{};

  SecretKey32() = default;
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32() { secure_zero(bytes.data(), bytes.size()); }

  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return kSize; }
  std::span<const std::uint8_t> span() const { return bytes; }
};

}  // namespace zelvik::viettel
