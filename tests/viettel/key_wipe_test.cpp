// The data and device keys (SecretKey32) are overwritten with zeros when they
// are released: watched in place (a key built in a buffer the test reads
// after its destructor) and on the heap, through the program's own operator
// delete (tests/free_watch.h), in every build configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/free_watch.h"
#include "viettel/secret_key.h"

namespace zelvik::viettel {
namespace {

// 32 bytes that no other block of the program holds, kept off the heap.
constexpr std::array<unsigned char, SecretKey32::kSize> kKey = [] {
  std::array<unsigned char, SecretKey32::kSize> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0xA5 ^ (i * 7 + 3));
  return k;
}();

std::string_view pattern() { return {reinterpret_cast<const char*>(kKey.data()), kKey.size()}; }

void fill(SecretKey32& k) { std::memcpy(k.data(), kKey.data(), kKey.size()); }

TEST(SecretKeyWipe, AKeyLeavesZerosWhereItWas) {
  alignas(SecretKey32) unsigned char buffer[sizeof(SecretKey32)];
  auto* key = new (buffer) SecretKey32();
  fill(*key);
  ASSERT_EQ(std::memcmp(buffer, kKey.data(), kKey.size()), 0);
  key->~SecretKey32();
  EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](unsigned char b) { return b == 0; }));
}

TEST(SecretKeyWipe, NoReleasedBlockHoldsAKey) {
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"a key of its own",
       [] {
         auto key = std::make_unique<SecretKey32>();
         fill(*key);
       }},
      {"a copy",
       [] {
         SecretKey32 original;
         fill(original);
         auto copy = std::make_unique<SecretKey32>(original);
       }},
      {"a key in an optional on the heap",
       [] {
         auto slot = std::make_unique<std::optional<SecretKey32>>(std::in_place);
         fill(**slot);
         slot->reset();
       }},
      {"keys left behind when a vector grows",
       [] {
         std::vector<SecretKey32> keys(1);
         fill(keys[0]);
         for (int i = 0; i < 8; ++i) keys.emplace_back(keys[0]);
       }},
  };
  for (const auto& c : cases) {
    test::FreeWatch watch(pattern());
    c.run();
    EXPECT_EQ(watch.hits(), 0) << c.name;
  }
  // The watch itself sees a block released with a key still in it.
  test::FreeWatch watch(pattern());
  {
    auto raw = std::make_unique<unsigned char[]>(SecretKey32::kSize);
    std::memcpy(raw.get(), kKey.data(), kKey.size());
  }
  EXPECT_EQ(watch.hits(), 1);
}

}  // namespace
}  // namespace zelvik::viettel
