// The permission data compiled into the shell: the application's own manifest
// (one permission per command), the manifests of the framework's modules and
// components, and the grant table that two capabilities resolve to:
//   local: window "main", local pages only, the framework core's default set;
//   main:  window "main", local pages and the web app's and picker page's
//          HTTPS origins, the framework core's default set, the sixteen
//          application permissions, and seven window permissions.
// Duplicates are kept on purpose: a command granted through two permissions of
// one capability gets two runs of entries.
#include "config/permissions.h"

#include <algorithm>

namespace zelvik::config {

namespace {

using fw::CommandAuthority;
using fw::CommandGrant;
using fw::OriginContext;
using fw::Permission;
using fw::PermissionManifest;

std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

struct ModuleDef {
  std::string key;                       // manifest key and command prefix
  std::vector<std::string> commands;     // every command, in order
  std::vector<std::string> default_set;  // members of "default", in order
};

// Application commands and the members of the application's default set.
const std::vector<std::string> kAppCommands = {"cancel_auth_code",        "cancel_drive_picker",
                                               "clear_viettel_token",     "create_profile_shortcut",
                                               "exchange_auth_code",      "get_viettel_status",
                                               "log_from_webview",        "open_new_profile",
                                               "print_helper_request",    "profile_info",
                                               "refresh_token",           "request_auth_code",
                                               "request_drive_picker",    "rotate_fcm_registration",
                                               "viettel_device_identity", "viettel_request"};

const std::vector<std::string> kAppDefaultSet = {
    "log_from_webview",     "request_auth_code",    "exchange_auth_code",
    "refresh_token",        "request_drive_picker", "cancel_drive_picker",
    "print_helper_request", "viettel_request",      "viettel_device_identity",
    "clear_viettel_token",  "get_viettel_status",   "rotate_fcm_registration"};

const std::vector<std::string> kWindowQueries = {"list",
                                                 "scale_factor",
                                                 "inner_position",
                                                 "outer_position",
                                                 "inner_size",
                                                 "outer_size",
                                                 "is_fullscreen",
                                                 "is_minimized",
                                                 "is_maximized",
                                                 "is_focused",
                                                 "is_decorated",
                                                 "is_resizable",
                                                 "is_maximizable",
                                                 "is_minimizable",
                                                 "is_closable",
                                                 "is_visible",
                                                 "is_enabled",
                                                 "title",
                                                 "current_monitor",
                                                 "primary_monitor",
                                                 "monitor_at_point",
                                                 "monitors",
                                                 "cursor_position",
                                                 "theme",
                                                 "is_always_on_top",
                                                 "activity_name",
                                                 "scene_identifier"};

const std::vector<std::string> kWindowActions = {"center",
                                                 "close",
                                                 "create",
                                                 "destroy",
                                                 "hide",
                                                 "show",
                                                 "maximize",
                                                 "unmaximize",
                                                 "minimize",
                                                 "unminimize",
                                                 "toggle_maximize",
                                                 "request_attention",
                                                 "set_always_on_bottom",
                                                 "set_always_on_top",
                                                 "set_background_color",
                                                 "set_badge_count",
                                                 "set_badge_label",
                                                 "set_closable",
                                                 "set_content_protected",
                                                 "set_cursor_grab",
                                                 "set_cursor_icon",
                                                 "set_cursor_position",
                                                 "set_cursor_visible",
                                                 "set_decorations",
                                                 "set_effects",
                                                 "set_enabled",
                                                 "set_focus",
                                                 "set_focusable",
                                                 "set_fullscreen",
                                                 "set_icon",
                                                 "set_ignore_cursor_events",
                                                 "set_max_size",
                                                 "set_maximizable",
                                                 "set_min_size",
                                                 "set_minimizable",
                                                 "set_overlay_icon",
                                                 "set_position",
                                                 "set_progress_bar",
                                                 "set_resizable",
                                                 "set_shadow",
                                                 "set_simple_fullscreen",
                                                 "set_size",
                                                 "set_size_constraints",
                                                 "set_skip_taskbar",
                                                 "set_theme",
                                                 "set_title",
                                                 "set_title_bar_style",
                                                 "set_visible_on_all_workspaces",
                                                 "start_dragging",
                                                 "start_resize_dragging"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<ModuleDef> module_defs() {
  std::vector<std::string> window_default = kWindowQueries;
  window_default.push_back("toggle_maximize_internal");
  std::vector<std::string> window_all = concat(window_default, kWindowActions);

  std::vector<std::string> app_default = {"version",           "name",
                                          "framework_version", "identifier",
                                          "bundle_type",       "register_listener",
                                          "remove_listener",   "supports_multiple_windows"};
  std::vector<std::string> event_all = {"listen", "unlisten", "emit", "emit_to"};
  std::vector<std::string> image_all = {"new", "from_bytes", "from_path", "rgba", "size"};
  std::vector<std::string> menu_all = {"new",
                                       "append",
                                       "prepend",
                                       "insert",
                                       "remove",
                                       "remove_at",
                                       "items",
                                       "get",
                                       "popup",
                                       "create_default",
                                       "set_as_app_menu",
                                       "set_as_window_menu",
                                       "text",
                                       "set_text",
                                       "is_enabled",
                                       "set_enabled",
                                       "set_accelerator",
                                       "set_as_windows_menu",
                                       "set_as_help_menu",
                                       "is_checked",
                                       "set_checked",
                                       "set_icon"};
  std::vector<std::string> path_all = {"resolve_directory", "resolve", "normalize", "join",
                                       "dirname",           "extname", "basename",  "is_absolute"};
  std::vector<std::string> tray_all = {"new",
                                       "get_by_id",
                                       "remove_by_id",
                                       "set_icon",
                                       "set_menu",
                                       "set_tooltip",
                                       "set_title",
                                       "set_visible",
                                       "set_temp_dir_path",
                                       "set_icon_as_template",
                                       "set_icon_with_as_template",
                                       "set_show_menu_on_left_click"};
  std::vector<std::string> webview_default = {"list", "position", "size", "toggle_devtools"};
  std::vector<std::string> webview_rest = {"create",
                                           "create_window",
                                           "close",
                                           "hide",
                                           "show",
                                           "set_position",
                                           "set_size",
                                           "set_focus",
                                           "set_zoom",
                                           "set_auto_resize",
                                           "set_background_color",
                                           "reparent",
                                           "clear_all_browsing_data",
                                           "print"};

  return {
      {"app",
       concat(app_default, {"hide", "show", "default_window_icon", "fetch_data_store_identifiers",
                            "remove_data_store", "set_app_theme", "set_dock_visibility"}),
       app_default},
      {"event", event_all, event_all},
      {"image", image_all, image_all},
      {"menu", menu_all, menu_all},
      {"path", path_all, path_all},
      {"resources", {"close"}, {"close"}},
      {"tray", tray_all, tray_all},
      {"webview", concat(webview_default, webview_rest), webview_default},
      {"window", window_all, window_default},
      {"log", {"write"}, {"write"}},
      {"opener",
       {"open_url", "open_path", "reveal_item_in_dir"},
       {"open_url", "reveal_item_in_dir"}},
      {"updater",
       {"check", "download", "install", "download_and_install"},
       {"check", "download", "install", "download_and_install"}},
  };
}

PermissionManifest module_manifest(const ModuleDef& m) {
  PermissionManifest pm;
  for (const auto& c : m.commands) {
    pm.permissions["allow-" + dashed(c)] = Permission{{m.key + "." + c}, {}, {}};
    pm.permissions["deny-" + dashed(c)] = Permission{{}, {m.key + "." + c}, {}};
  }
  for (const auto& c : m.default_set) pm.default_set.push_back("allow-" + dashed(c));
  if (m.key == "opener") {
    // The one permission with a scope: the URLs the link opener may open.
    pm.permissions["allow-default-urls"] =
        Permission{{}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}};
    pm.default_set.push_back("allow-default-urls");
  }
  return pm;
}

// Commands a manifest's default set allows, in member order.
std::vector<std::string> default_commands(const PermissionManifest& pm) {
  std::vector<std::string> out;
  for (const auto& id : pm.default_set) {
    const auto& p = pm.permissions.at(id);
    out.insert(out.end(), p.allow.begin(), p.allow.end());
  }
  return out;
}

}  // namespace

CommandAuthority build_command_authority(const std::string& webapp_host,
                                         const std::string& picker_host) {
  CommandAuthority auth;

  PermissionManifest app;
  for (const auto& c : kAppCommands)
    app.permissions["allow-" + dashed(c)] = Permission{{c}, {}, {}};
  for (const auto& c : kAppDefaultSet) app.default_set.push_back("allow-" + dashed(c));
  auth.manifests.emplace_back("__app__", app);

  // The framework core: its default set is the default sets of nine modules.
  PermissionManifest core;
  for (const char* m :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set.push_back(std::string(m) + ":default");
  }
  auth.manifests.emplace_back("core", core);

  std::map<std::string, PermissionManifest> modules;
  for (const auto& def : module_defs()) {
    modules[def.key] = module_manifest(def);
  }
  for (const char* m : {"app", "event", "image", "menu", "path", "resources", "tray", "webview",
                        "window", "log", "opener", "updater"}) {
    auth.manifests.emplace_back(m, modules.at(m));
  }

  std::vector<std::string> core_default;
  for (const auto& member : core.default_set) {
    std::string module = member.substr(0, member.find(':'));
    auto cmds = default_commands(modules.at(module));
    core_default.insert(core_default.end(), cmds.begin(), cmds.end());
  }

  const OriginContext local{OriginContext::Kind::Local, ""};
  const OriginContext web{OriginContext::Kind::Remote, "https://" + webapp_host + "/*"};
  const OriginContext picker{OriginContext::Kind::Remote, "https://" + picker_host + "/*"};

  auto grant = [&](const std::vector<std::string>& commands,
                   const std::vector<OriginContext>& origins) {
    for (const auto& cmd : commands) {
      auto& list = auth.grants[cmd];
      for (const auto& o : origins) list.push_back(CommandGrant{{"main"}, {}, o, std::nullopt});
    }
  };

  // The local capability.
  grant(core_default, {local});
  // The main capability: core default set, the application's twelve default
  // permissions and its four others, then seven window permissions.
  const std::vector<OriginContext> main_origins = {local, web, picker};
  grant(core_default, main_origins);
  grant(kAppDefaultSet, main_origins);
  grant({"cancel_auth_code", "create_profile_shortcut", "open_new_profile", "profile_info"},
        main_origins);
  grant({"window.center", "window.maximize", "window.unmaximize", "window.set_fullscreen",
         "window.set_size", "window.is_fullscreen", "window.is_maximized"},
        main_origins);

  auth.has_app_manifest = true;
  return auth;
}

const std::vector<std::string>& application_commands() { return kAppCommands; }

}  // namespace zelvik::config
