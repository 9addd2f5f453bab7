// The floor of the push throughput benchmark: OpenSSL's raw cost of what each
// Web Push message needs at least, P-256 ECDH with the message's own sender
// key (parsed from its 65 bytes) and AES-128-GCM decryption of its body, for
// N messages of the given content size. Prints the mean CPU time per message.
// Usage: push_crypto_floor N SIZE
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

EVP_PKEY* keygen() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

std::string public_octets(EVP_PKEY* k) {
  std::string out(65, '\0');
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY,
                                  reinterpret_cast<unsigned char*>(out.data()), out.size(), &len);
  return out;
}

EVP_PKEY* from_octets(const std::string& pub) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* k = nullptr;
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, p);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  return k;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 200;
  EVP_PKEY* receiver = keygen();
  struct Msg {
    std::string sender_pub, body;
  };
  std::vector<Msg> msgs(static_cast<std::size_t>(n));
  unsigned char key[16], nonce[12];
  RAND_bytes(key, sizeof key);
  RAND_bytes(nonce, sizeof nonce);
  for (auto& m : msgs) {
    EVP_PKEY* s = keygen();
    m.sender_pub = public_octets(s);
    EVP_PKEY_free(s);
    std::string plain(size + 2, 'p');
    m.body.resize(plain.size() + 16);
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(e, EVP_aes_128_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(e, reinterpret_cast<unsigned char*>(m.body.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(e, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, m.body.data() + plain.size());
    EVP_CIPHER_CTX_free(e);
  }
  int ok = 0;
  const double t0 = cpu_seconds();
  for (const auto& m : msgs) {
    EVP_PKEY* peer = from_octets(m.sender_pub);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(receiver, nullptr);
    unsigned char shared[32];
    size_t slen = sizeof shared;
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, peer);
    EVP_PKEY_derive(c, shared, &slen);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    std::string out(m.body.size() - 16, '\0');
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(d, EVP_aes_128_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(d, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(m.body.data()),
                      static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(m.body.data() + out.size()));
    ok += EVP_DecryptFinal_ex(d, nullptr, &len) == 1;
    EVP_CIPHER_CTX_free(d);
  }
  const double t1 = cpu_seconds();
  std::printf("{\"messages\": %d, \"decrypted\": %d, \"cpu_us_per_message\": %.2f}\n", n, ok,
              (t1 - t0) * 1e6 / n);
  EVP_PKEY_free(receiver);
  return ok == n ? 0 : 1;
}
