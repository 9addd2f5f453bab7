#include "config/app_context.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "build_config.h"
#include "config/permissions.h"
#include "framework/scripts.h"
#include "test_tls_cert.h"

extern const std::uint8_t zelvik_icon_32_rgba[];
extern const std::size_t zelvik_icon_32_rgba_size;

namespace zelvik::config {

namespace {

Result<fw::SemVer> parse_semver(const std::string& text) {
  fw::SemVer v;
  unsigned long long parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = text.find('.', pos);
    if (i < 2 && end == std::string::npos) return Error{"invalid version: " + text};
    std::string part = text.substr(pos, i < 2 ? end - pos : std::string::npos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
        (part.size() > 1 && part[0] == '0')) {
      return Error{"invalid version: " + text};
    }
    parts[i] = std::stoull(part);
    pos = end + 1;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

// Host part of "host" or "host:port" (the certificate is accepted per host).
std::string host_only(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos || host_port.find(']') != std::string::npos) return host_port;
  return host_port.substr(0, colon);
}

}  // namespace

Result<fw::AppContext> build_app_context(fw::AssetTable assets) {
  fw::AppContext ctx;
  auto& c = ctx.config;
  c.product_name = "Zelvik App";
  c.main_binary_name = "zelvik_app";
  c.version = "1.3.3";
  c.identifier = kBaseIdentifier;

  fw::WindowSettings main;
  main.label = "main";
  main.url = std::string("https://") + ZELVIK_WEBAPP_HOST +
             "/?platform=desktop&native_shell=1&desktop_auth=true";
#if ZELVIK_TEST_HOOKS
  // Test builds only: end-to-end tests start the window on one of the
  // shell's own pages, which no web page may navigate to.
  if (const char* start = std::getenv("ZELVIK_TEST_START_URL"); start && *start) main.url = start;
#endif
  if (!boost::urls::parse_absolute_uri(main.url))
    return Error{"invalid start address: " + main.url};
  main.title = "Zelvik App";
  main.width = 1280.0;
  main.height = 800.0;
  main.maximized = true;
  main.create = true;
  c.windows.push_back(main);

  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.global_scripts = true;

  c.updater.endpoints = {std::string("https://") + ZELVIK_UPDATE_HOST +
                         "/{{target}}/{{arch}}/latest.json"};
  c.updater.pubkey = ZELVIK_UPDATE_PUBKEY;
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";

  ctx.assets = std::move(assets);

  auto version = parse_semver("1.3.3");
  if (!version) return version.error();
  ctx.product.name = "Zelvik App";
  ctx.product.version = *version;
  ctx.product.authors = "Zelvik";
  ctx.product.description =
      "Zelvik native shell — hosts the Zelvik web app in a WebView and bridges "
      "printing/Viettel/FCM/OAuth for Windows, macOS and Android";
  ctx.product.package_name = "zelvik_native_shell";

  ctx.authority = build_command_authority(ZELVIK_WEBAPP_HOST, ZELVIK_PICKER_HOST);

  ctx.icon_name = "com.zelvik.nativeshell";
  ctx.default_icon = fw::Icon{{zelvik_icon_32_rgba, zelvik_icon_32_rgba_size}, 32, 32};
  ctx.script_bundles = {fw::scripts::page_api, fw::scripts::log, fw::scripts::opener,
                        fw::scripts::updater};

  std::string cert = kTestTlsCertPem;
  if (!cert.empty()) {
    ctx.test_tls_certificate = cert;
    ctx.test_tls_hosts = {host_only(ZELVIK_WEBAPP_HOST), host_only(ZELVIK_PICKER_HOST)};
  }
  return ctx;
}

Result<fw::AppContext> create_app_context(fw::AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace zelvik::config
