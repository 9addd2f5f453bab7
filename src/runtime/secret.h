// Secrets (credentials, keys, tokens, decrypted texts) are overwritten with
// zeros before their memory is released.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelvik {

void secure_zero(void* data, std::size_t n);
// Zeroes the whole capacity of the string (not only its size), then empties it.
void wipe(std::string& s);
void wipe(std::vector<unsigned char>& v);

// A string that wipes itself when destroyed or reassigned.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe(s_);
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe(s_);
      s_ = std::move(o.s_);
      wipe(o.s_);
    }
    return *this;
  }
  ~SecretString() { wipe(s_); }

  const std::string& str() const { return s_; }
  std::string& mut() { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace zelvik
