/*
 * Turns bytes into lowercase hex and draws random bytes from getrandom. random_hex and
 * random_hex_id build on random_bytes, and random_alnum draws one byte at a time.
 */
#include "runtime/hex.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace zelvik {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the count is added and the rest requested
    // again; EINTR retries and any other error aborts.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  fill_random(v);
  return v;
}

std::string random_hex(std::size_t n_bytes) {
  auto bytes = random_bytes(n_bytes);
  return to_hex(bytes);
}

std::string random_hex_id() { return random_hex(16); }

std::string random_alnum(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint8_t b = 0;
    fill_random(std::span<std::uint8_t>(&b, 1));
    // Bytes 0 to 247 map to each of the 62 characters exactly four times. For example, 250 is
    // drawn again, and 63 gives 63 % 62 = 1, which is 'B'.
    if (b >= 248) continue;  // 248 = 4 * 62: keep the choice uniform
    out.push_back(kChars[b % 62]);
  }
  return out;
}

}  // namespace zelvik
