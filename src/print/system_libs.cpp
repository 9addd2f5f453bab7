#include "print/system_libs.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace zelvik::printer {

namespace system_libs {

namespace {

struct Entry {
  Lib lib;
  const char* name;
  void* address = nullptr;
};

// Filled during static initialisation only, read after the libraries loaded.
std::vector<Entry>& entries() {
  static std::vector<Entry> e;
  return e;
}

const char* file_of(Lib lib) { return lib == Lib::cups ? "libcups.so.2" : "libcairo.so.2"; }

Result<void> load() {
  void* handles[2] = {};
  for (Lib lib : {Lib::cups, Lib::cairo}) {
    // Never unloaded: the libraries keep threads and state for the process.
    void* h = ::dlopen(file_of(lib), RTLD_NOW | RTLD_LOCAL);
    if (!h) return Error{std::string("cannot load ") + file_of(lib) + ": " + ::dlerror()};
    handles[static_cast<int>(lib)] = h;
  }
  for (Entry& e : entries()) {
    e.address = ::dlsym(handles[static_cast<int>(e.lib)], e.name);
    if (!e.address) return Error{std::string(file_of(e.lib)) + " has no function " + e.name};
  }
  return ok_result();
}

}  // namespace

std::size_t add(Lib lib, const char* name) {
  entries().push_back({lib, name});
  return entries().size() - 1;
}

void* address(std::size_t index) {
  if (auto loaded = load_system_libs(); !loaded) {
    // Only a call that skipped load_system_libs gets here.
    std::fprintf(stderr, "zelvik: %s\n", loaded.error_text().c_str());
    std::abort();
  }
  return entries()[index].address;
}

}  // namespace system_libs

Result<void> load_system_libs() {
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] { outcome = system_libs::load(); });
  return outcome;
}

}  // namespace zelvik::printer
