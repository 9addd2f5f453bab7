// The local asset scheme: the embedded front-end pages, Brotli-compressed at
// build time, decoded once at their first request and served as the Local
// origin, to the shell's own pages only.
#include <brotli/decode.h>
#include <gio/gio.h>

#include <optional>
#include <span>
#include <unordered_map>

#include "framework/native.h"

namespace fw {

namespace {

std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Answer for an address that names no asset (or another host): a fixed page
// that repeats nothing of the address.
constexpr std::string_view kNotFoundPage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<meta name=\"color-scheme\" content=\"light dark\"><title>404</title></head>"
    "<body>Not found</body></html>";

GBytes* bytes_of(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// The decoded body of an embedded asset: decoded at its first request and
// kept, so a page asking again costs no decoding. UI thread only (the
// scheme's requests are served there). Null when it does not decode.
GBytes* decoded(const EmbeddedAsset& asset) {
  static std::unordered_map<const EmbeddedAsset*, GBytes*> bodies;
  auto it = bodies.find(&asset);
  if (it != bodies.end()) return it->second;
  std::optional<std::string> body = brotli_decode(asset.brotli);
  GBytes* bytes = body ? bytes_of(std::move(*body)) : nullptr;
  bodies.emplace(&asset, bytes);
  return bytes;
}

// Answers `request` with `bytes` (not taken).
void finish(WebKitURISchemeRequest* request, int status, GBytes* bytes, const char* mime) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset =
      uri && is_local_origin(uri) ? app->context().assets.find(path) : nullptr;
  GBytes* body = asset ? decoded(*asset) : nullptr;
  if (!body) {
    static GBytes* not_found = g_bytes_new_static(kNotFoundPage.data(), kNotFoundPage.size());
    finish(request, 404, not_found, "text/html");
    return;
  }
  finish(request, 200, body, mime_for(path).c_str());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, App* app) {
  webkit_web_context_register_uri_scheme(context, kLocalScheme, serve_asset, app, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kLocalScheme);
  // Only the scheme's own pages may load from it: the web process refuses a
  // request of any other document (a fetch, an image, a frame) before it is
  // made, so a page of another origin cannot make this thread serve it.
  // ("Local" would refuse them too, but also the shell's own pages' fetches
  // of their own assets.) Navigation of a window to the
  // scheme is refused by the window's policy as well (window.cpp).
  webkit_security_manager_register_uri_scheme_as_display_isolated(sec, kLocalScheme);
}

}  // namespace fw
