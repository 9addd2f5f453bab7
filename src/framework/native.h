// Pieces of the GTK + WebKitGTK implementation shared by the framework's own
// files (never included outside src/framework/): the application's native
// state and the hooks that each file installs on the web context or view.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <set>
#include <string>

#include "framework/app.h"
#include "framework/engine_limits.h"

namespace fw {

struct App::Native : App::NativePart {
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::set<std::string> notification_origins;
  std::filesystem::path notification_file;
  // What the engine may take of the machine (set when the context is made).
  EngineLimits limits;
  // Test builds: the certificate the context accepts for the test hosts.
  GTlsCertificate* test_certificate = nullptr;

  // window_ops.cpp
  bool window_op(App& app, const CommandCall& call, const std::string& module,
                 const std::string& op) override;
  void run_scripts(Window& window, ScriptTarget target, std::vector<zelvik::SecretString> scripts,
                   ScriptsDone done) override;
};

inline App::Native* App::native() const { return static_cast<Native*>(native_.get()); }

// window.cpp: the origin of an address, serialized as the engine writes a
// document's origin; empty for an address without one.
std::string origin_of_address(const char* uri);

// downloads.cpp: the origin of the document that started the download whose
// request is `req`, serialized, where the engine tells it; empty otherwise.
std::string download_initiator(WebKitURIRequest* req);

// downloads.cpp: keeps every download of `view` one that a page started (the
// context menu offers none).
void keep_downloads_to_pages(WebKitWebView* view);

// asset_scheme.cpp: serves the embedded assets of `app` under kLocalScheme.
void register_asset_scheme(WebKitWebContext* context, App* app);

// downloads.cpp: routes the context's downloads to the download rule of the
// window whose web view started them.
void connect_downloads(WebKitWebContext* context, App* app);

// notifications.cpp: reads the remembered notification origins of this
// profile and grants them on the context.
void load_notification_origins(WebKitWebContext* context, const std::filesystem::path& file,
                               std::set<std::string>& origins);

// bridge.cpp: receives the page calls that the web-process extension sends
// for the frames of `window`'s web view.
void connect_page_bridge(WebKitWebView* view, Window* window);

// web_process_death.cpp: when the web process behind `view` ends, logs why
// and loads the page again, within the window's reload budget (a web process
// ended at its memory limit of `limit_mib` says so).
void connect_web_process_death(WebKitWebView* view, Window* window, unsigned limit_mib);

// web_process_death.cpp: the network process ended (its limit
// `network_limit_mib`): logs it for `view`'s window and loads its page again,
// within the window's reload budget.
void network_process_ended(WebKitWebView* view, unsigned network_limit_mib);

// window_ops.cpp: the script that tells the page API its window's label.
std::string label_script(const std::string& label);

}  // namespace fw
