// Extra trusted roots for TLS clients: certificates in PEM form added to an
// OpenSSL certificate store.
#pragma once

#include <openssl/types.h>

namespace zelvik {

// Adds every PEM certificate that `bio` holds to `store`; gives how many were
// added (0 when none could be read).
int add_pem_certificates(X509_STORE* store, BIO* bio);

}  // namespace zelvik
