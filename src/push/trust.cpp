#include "push/trust.h"

#include <openssl/pem.h>

#include <fstream>
#include <mutex>
#include <sstream>

// The compiled-in root set (generated from ZELVIK_PUSH_ROOTS_FILE).
extern const std::uint8_t zelvik_push_roots_pem[];
extern const std::size_t zelvik_push_roots_pem_size;

namespace zelvik::push {

namespace {

std::mutex g_mu;
std::string g_extra_pem;
std::shared_ptr<const RootSet> g_roots;

}  // namespace

Result<std::shared_ptr<const RootSet>> RootSet::from_pem(std::string_view pem) {
  std::shared_ptr<RootSet> set(new RootSet());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error{"cannot read the root certificates"};
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    set->certs_.push_back(cert);
  BIO_free(bio);
  if (set->certs_.empty()) return Error{"no root certificate in the push root set"};
  return std::shared_ptr<const RootSet>(std::move(set));
}

RootSet::~RootSet() {
  for (X509* c : certs_) X509_free(c);
}

void RootSet::add_to(X509_STORE* store) const {
  for (X509* c : certs_) X509_STORE_add_cert(store, c);
}

Result<std::shared_ptr<const RootSet>> push_roots() {
  std::lock_guard lock(g_mu);
  if (g_roots) return g_roots;
  std::string pem(reinterpret_cast<const char*>(zelvik_push_roots_pem), zelvik_push_roots_pem_size);
  pem.append("\n");
  pem.append(g_extra_pem);
  auto set = RootSet::from_pem(pem);
  if (!set) return set.error();
  g_roots = *set;
  return g_roots;
}

Result<void> set_extra_ca_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error{"cannot open the CA file " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  auto check = RootSet::from_pem(ss.str());
  if (!check) return Error{"no certificate in the CA file " + path};
  std::lock_guard lock(g_mu);
  g_extra_pem = ss.str();
  g_roots.reset();
  return {};
}

}  // namespace zelvik::push
