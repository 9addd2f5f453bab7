#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "runtime/json_limited.h"
#include "update/semver.h"

namespace zelvik::update {

namespace {

// The feed's manifest is small; deeper or larger input is not one.
constexpr std::size_t kMaxDepth = 16;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string compiler_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown target architecture"
#endif
}

Result<std::string> text_field(const nlohmann::json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    return Error{std::string("the release manifest has no `") + key + "` " + where};
  }
  if (!it->is_string()) {
    return Error{std::string("the release manifest's `") + key + "` " + where + " is not a string"};
  }
  return it->get<std::string>();
}

std::string keys_text(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + keys[i] + "\"";
  }
  return out + "]";
}

}  // namespace

Platform this_platform() { return Platform{ZELVIK_UPDATE_TARGET, compiler_arch(), "tar"}; }

std::string feed_url(std::string_view url_template, std::string_view current_version,
                     const Platform& platform) {
  std::string url(url_template);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", current_version);
  replace_all(url, "%7B%7Btarget%7D%7D", platform.target);
  replace_all(url, "%7B%7Barch%7D%7D", platform.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", platform.bundle_type);
  replace_all(url, "{{current_version}}", current_version);
  replace_all(url, "{{target}}", platform.target);
  replace_all(url, "{{arch}}", platform.arch);
  replace_all(url, "{{bundle_type}}", platform.bundle_type);
  return url;
}

std::vector<std::string> platform_keys(const Platform& platform) {
  std::string base = platform.target + "-" + platform.arch;
  return {base + "-" + platform.bundle_type, base};
}

Result<Release> read_manifest(std::string_view body, const std::vector<std::string>& keys) {
  auto parsed = parse_json_bounded(body, JsonLimits{kMaxDepth});
  if (!parsed) return Error{"the release manifest is not readable JSON: " + parsed.error_text()};
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error{"the release manifest is not a JSON object"};
  Release r;
  auto version = text_field(j, "version", "");
  if (!version) return version.error();
  if (!parse_version(*version)) {
    return Error{"the release manifest's version is not a semantic version: " + *version};
  }
  r.version = *version;
  auto platforms = j.find("platforms");
  if (platforms != j.end()) {
    if (!platforms->is_object())
      return Error{"the release manifest's `platforms` is not an object"};
    for (const auto& key : keys) {
      auto entry = platforms->find(key);
      if (entry == platforms->end()) continue;
      if (!entry->is_object()) return Error{"the platform entry " + key + " is not an object"};
      auto url = text_field(*entry, "url", "in its platform entry");
      if (!url) return url.error();
      auto sig = text_field(*entry, "signature", "in its platform entry");
      if (!sig) return sig.error();
      r.url = *url;
      r.signature = *sig;
      return r;
    }
    return Error{"None of the fallback platforms `" + keys_text(keys) +
                 "` were found in the response `platforms` object"};
  }
  auto url = text_field(j, "url", "");
  if (!url) return url.error();
  auto sig = text_field(j, "signature", "");
  if (!sig) return sig.error();
  r.url = *url;
  r.signature = *sig;
  return r;
}

}  // namespace zelvik::update
