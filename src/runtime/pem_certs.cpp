/*
 * Adds PEM certificates read from a BIO to an OpenSSL store.
 */
#include "runtime/pem_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace zelvik {

int add_pem_certificates(X509_STORE* store, BIO* bio) {
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store keeps its own reference, so each copy read here is freed.
    X509_free(cert);
  }
  return added;
}

}  // namespace zelvik
