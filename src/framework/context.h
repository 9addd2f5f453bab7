// The application context the framework is built from: configuration, product
// information, icon, permission data, embedded assets and page script bundles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // start address, already checked to parse as a URL
  double width = 800.0;
  double height = 600.0;
  bool maximized = false;
  bool create = true;  // created by the framework at start-up when set
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool always_on_top = false;
  bool center = false;
  bool drag_drop = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string windows_install_mode = "passive";
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string frontend_dist;
  std::vector<WindowSettings> windows;
  std::vector<std::string> bundle_icons;
  bool global_scripts = true;
  UpdaterSettings updater;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32x32 RGBA, rows top to bottom, alpha not premultiplied.
struct Icon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// One embedded file: its path key and its Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::vector<EmbeddedAsset> entries;
  std::vector<std::string> global_csp_hashes;
  std::map<std::string, std::vector<std::string>> page_csp_hashes;
  const EmbeddedAsset* find(std::string_view key) const;
};

// --- Permission data ---------------------------------------------------------

struct OriginContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string pattern;  // Remote only: "https://host[:port]/*"
  bool operator==(const OriginContext&) const = default;
};

struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  OriginContext origin;
  std::optional<std::string> scope;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
using DenyTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct Permission {
  std::vector<std::string> allow;  // command keys allowed
  std::vector<std::string> deny;   // command keys denied
  std::vector<std::string> scope_urls;
};

struct PermissionManifest {
  std::map<std::string, Permission> permissions;  // by identifier, byte order
  std::vector<std::string> default_set;           // members of "default", in order
};

struct CommandAuthority {
  // Manifests in the order they were added.
  std::vector<std::pair<std::string, PermissionManifest>> manifests;
  GrantTable grants;
  DenyTable denies;
  std::map<std::string, std::vector<std::string>> command_scopes;
  std::vector<std::string> global_scopes;
  bool has_app_manifest = false;
};

// The shell's own pages are served under this scheme and host; this origin,
// and no other address of the scheme, is the "Local" origin of the gate.
inline constexpr const char* kLocalScheme = "zelvik";
inline constexpr const char* kLocalHost = "localhost";

// True when `url` belongs to exactly the Local origin: scheme `kLocalScheme`,
// host `kLocalHost`, no port and no user information. A serialized origin
// ("zelvik://localhost") is such a URL too.
bool is_local_origin(std::string_view url);

// Where a call came from: the security origin of the calling document,
// serialized as the web engine writes it ("https://host[:port]", "null" for an
// opaque origin), and whether that is the Local origin.
struct CallOrigin {
  bool local = false;
  std::string origin;
};

// Scheme, host and port of a serialized origin (the port made explicit for
// http and https). None for anything else: an opaque origin ("null"), or text
// with a path, query, fragment or user information.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const OriginParts&) const = default;
};
std::optional<OriginParts> parse_origin(std::string_view serialized);

// The caller as the gate sees it, from the serialized origin of the calling
// document: Local only for exactly the Local origin.
CallOrigin call_origin_of(std::string_view serialized);

// A caller's origin as the bridge reads it once per call: what the gate sees
// and its parts (none when opaque or malformed), so that neither the gate's
// entries nor the second line parse it again.
struct ParsedCallOrigin {
  CallOrigin call;
  std::optional<OriginParts> parts;
};
ParsedCallOrigin parse_call_origin(std::string_view serialized);

// The second line of the gate, for calls and answers of a web view's main
// frame: the caller's origin must be the origin of the document the view has
// committed. Opaque or missing origins never match; calls of child frames
// pass (the first line judged them).
bool main_frame_caller_matches(std::string_view committed_origin, bool is_main,
                               std::string_view caller_origin);
// The same with both origins parsed already (see Window::committed_origin_parts).
bool main_frame_caller_matches(const std::optional<OriginParts>& committed, bool is_main,
                               const std::optional<OriginParts>& caller);

// True when the remote grant pattern "scheme://host[:port]/*" admits every
// page of `origin`. A pattern narrower than a whole origin admits no origin.
bool origin_matches_pattern(std::string_view pattern, std::string_view origin);

// The framework's gate: true when an entry of `key` matches the caller and no
// deny entry does.
bool is_call_allowed(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const CallOrigin& origin);
bool is_call_allowed(const CommandAuthority& authority, std::string_view key,
                     std::string_view window_label, std::string_view webview_label,
                     const ParsedCallOrigin& origin);

// True when some grant entry of any command matches the caller: the page is
// one that the grant table knows for this window.
bool has_any_grant(const CommandAuthority& authority, std::string_view window_label,
                   std::string_view webview_label, const CallOrigin& origin);
bool has_any_grant(const CommandAuthority& authority, std::string_view window_label,
                   std::string_view webview_label, const ParsedCallOrigin& origin);

// Every origin that holds a grant, the Local origin included, serialized as
// the web engine writes origins; the web process uses them to tell documents
// of those origins from the rest without asking.
std::vector<std::string> granted_origins(const CommandAuthority& authority);

// `parts` serialized as the web engine writes an origin: the scheme's default
// port left out.
std::string serialize_origin(const OriginParts& parts);

// The longest command name a page call may carry, in bytes.
inline constexpr std::size_t kMaxCommandName = 256;

// True when `name` is a command name a page call may carry: at most
// kMaxCommandName bytes of valid UTF-8 without NUL. Anything else is refused
// before it is copied or judged.
bool is_command_name(std::string_view name);

// Text of a refused call. A name that is not a command name
// (is_command_name) is shown only in part: its first 64 characters, made
// valid UTF-8, and "…".
std::string not_allowed_text(std::string_view key);

// Simple glob with '*' and '?'.
bool glob_match(std::string_view pattern, std::string_view text);

struct AppContext {
  AppConfig config;
  ProductInfo product;
  // The window icon: the theme icon of this name when the icon theme has it
  // (installed copies), else the compiled-in pixels.
  std::string icon_name;
  Icon default_icon;
  CommandAuthority authority;
  AssetTable assets;
  std::vector<std::string_view> script_bundles;
  // Certificate (PEM) that the web view accepts for the configured hosts; test builds only.
  std::string test_tls_certificate;
  std::vector<std::string> test_tls_hosts;
};

}  // namespace fw
