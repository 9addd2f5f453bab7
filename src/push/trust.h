// The root certificates the push client trusts: a PEM set compiled into the
// binary (config: ZELVIK_PUSH_ROOTS_FILE), plus an extra CA that only the
// headless tools may add. The operating system's store, SSL_CERT_FILE and
// SSL_CERT_DIR are never consulted for the push connection.
#pragma once

#include <memory>
#include <string>

#include "runtime/https_client.h"
#include "runtime/result.h"

namespace zelvik::push {

// The compiled-in set, joined with the extra CA when one was set. Parsed
// once; an error when it holds no certificate.
Result<std::shared_ptr<const https::CaRoots>> push_roots();

// Tools only, before the first use of push_roots(): a PEM file whose
// certificates are trusted besides the compiled-in set.
Result<void> set_extra_ca_file(const std::string& path);

}  // namespace zelvik::push
