// The root certificates the push client trusts: a PEM set compiled into the
// binary (config: ZELVIK_PUSH_ROOTS_FILE), plus an extra CA that only the
// headless tools may add. The operating system's store, SSL_CERT_FILE and
// SSL_CERT_DIR are never consulted for the push connection.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::push {

class RootSet {
 public:
  // Every certificate of a PEM text; an error when there is none.
  static Result<std::shared_ptr<const RootSet>> from_pem(std::string_view pem);
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // Adds every certificate to a verification store.
  void add_to(X509_STORE* store) const;
  std::size_t size() const { return certs_.size(); }

 private:
  RootSet() = default;
  std::vector<X509*> certs_;
};

// The compiled-in set, joined with the extra CA when one was set. Parsed once.
Result<std::shared_ptr<const RootSet>> push_roots();

// Tools only, before the first use of push_roots(): a PEM file whose
// certificates are trusted besides the compiled-in set.
Result<void> set_extra_ca_file(const std::string& path);

}  // namespace zelvik::push
