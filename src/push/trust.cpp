#include "push/trust.h"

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
std::shared_ptr<const https::CaRoots> g_roots;

}  // namespace

Result<std::shared_ptr<const https::CaRoots>> push_roots() {
  std::lock_guard lock(g_mu);
  if (g_roots) return g_roots;
  std::string pem(reinterpret_cast<const char*>(zelvik_push_roots_pem), zelvik_push_roots_pem_size);
  pem.append("\n");
  pem.append(g_extra_pem);
  auto set = https::CaRoots::from_pem(pem);
  if (set->empty()) return Error{"no root certificate in the push root set"};
  g_roots = std::move(set);
  return g_roots;
}

Result<void> set_extra_ca_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error{"cannot open the CA file " + path};
  std::stringstream ss;
  ss << in.rdbuf();
  if (https::CaRoots::from_pem(ss.str())->empty()) {
    return Error{"no certificate in the CA file " + path};
  }
  std::lock_guard lock(g_mu);
  g_extra_pem = ss.str();
  g_roots.reset();
  return {};
}

}  // namespace zelvik::push
