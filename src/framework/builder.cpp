// Building a windowed application: GTK, the profile's web context with its
// own data manager, the web-process extension, the asset scheme, downloads
// and notification grants (managed state and components: app.cpp).
#include <gtk/gtk.h>
#include <unistd.h>

#include "framework/native.h"
#include "framework/notification_origins.h"
#include "runtime/own_temp_dir.h"
#include "runtime/private_files.h"

namespace fw {

namespace {

// Test builds: the web context accepts the test certificate for the test
// hosts (the network process keeps the allowance; a new one needs it again).
void allow_test_certificate(WebKitWebContext* context, GTlsCertificate* certificate,
                            const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
  }
}

}  // namespace

Result<AppHandle> Builder::build(AppContext ctx, bool headless) {
  if (headless) return build_headless(std::move(ctx));
  auto app = make(std::move(ctx), false);
  auto owned = std::make_unique<App::Native>();
  auto* native = owned.get();
  app->native_ = std::move(owned);

  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"failed to initialize GTK: cannot open the display"};
  }
  auto data_dir = app->local_data_dir();
  if (!data_dir) return data_dir.error();
  auto cache_dir = app->local_cache_dir();
  if (!cache_dir) return cache_dir.error();
  const std::filesystem::path web_dir = *data_dir / "webview";
  const std::filesystem::path web_cache = *cache_dir / "webview";

  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Error{"cannot find the running executable"};
  exe[n] = 0;
  const std::filesystem::path ext_dir = std::filesystem::path(exe).parent_path() / "webext";
  if (!std::filesystem::exists(ext_dir / "libzelvik_webext.so")) {
    return Error{"web process extension not found in " + ext_dir.string()};
  }

  // The web data holds cookies, storage and grants, and the web cache what
  // pages loaded: private to the user.
  for (const auto& d : {web_dir, web_dir / "data", web_cache}) {
    if (auto made = zelvik::make_private_dirs(d); !made) return made.error();
  }

  // What the engine may take of the machine (engine_limits.h): quotas on the
  // data manager, memory limits for the network process (set before any
  // data manager exists) and for the web processes.
  native->limits = machine_engine_limits(web_dir / "data");
  auto memory_limit = [](unsigned mib) {
    WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(m, mib);
    // The engine frees caches from half the limit on, more from three
    // quarters, and ends the process at the limit.
    // (Each is checked against the others as they stand: the kill first,
    // then the strict, then the conservative.)
    webkit_memory_pressure_settings_set_kill_threshold(m, 1.0);
    webkit_memory_pressure_settings_set_strict_threshold(m, 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(m, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(m, static_cast<double>(kMemoryPoll.count()));
    return m;
  };
  WebKitMemoryPressureSettings* network = memory_limit(native->limits.network_process_mib);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  native->data_manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                   (web_dir / "data").c_str(), "base-cache-directory", web_cache.c_str(),
                   "origin-storage-ratio", native->limits.origin_storage_ratio, nullptr));
  WebKitMemoryPressureSettings* web = memory_limit(native->limits.web_process_mib);
  native->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                    native->data_manager,
                                                    "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  webkit_web_context_set_web_extensions_directory(native->context, ext_dir.c_str());
  {
    // The extension learns which origins hold grants, to route their
    // documents' new-window requests through the bridge (the gate checks
    // them again).
    std::vector<const char*> strv;
    for (const auto& o : app->granted_origins_) strv.push_back(o.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        native->context, g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size())));
  }
  webkit_web_context_set_cache_model(native->context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

  // Remembered notification decisions of this profile.
  native->notification_file = web_dir / kNotificationOriginsFile;
  load_notification_origins(native->context, native->notification_file,
                            native->notification_origins);
  register_asset_scheme(native->context, app.get());

  if (!app->ctx_.test_tls_certificate.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_pem(app->ctx_.test_tls_certificate.c_str(), -1, &err);
    if (!cert) {
      std::string text = err ? err->message : "bad certificate";
      g_clear_error(&err);
      return Error{"invalid test certificate: " + text};
    }
    native->test_certificate = cert;
    allow_test_certificate(native->context, cert, app->ctx_.test_tls_hosts);
  }

  // The network process and its temporary files (in the process's own
  // folder) are watched. When the network process ends, each window's page
  // is loaded again (web_process_death.h); a new network process knows
  // nothing of the test certificate, which is allowed again first.
  std::weak_ptr<App> weak = app;
  auto network_ended = [weak] {
    App::run_on_ui([weak] {
      auto a = weak.lock();
      if (!a) return;
      if (a->native()->test_certificate) {
        allow_test_certificate(a->native()->context, a->native()->test_certificate,
                               a->ctx_.test_tls_hosts);
      }
      for (const auto& w : a->windows()) {
        if (!w->webview()) continue;
        network_process_ended(w->webview(), a->native()->limits.network_process_mib);
      }
    });
  };
  start_engine_watch(zelvik::own_temp_dir(), native->limits, network_ended);

  connect_downloads(native->context, app.get());
  return app;
}

}  // namespace fw
