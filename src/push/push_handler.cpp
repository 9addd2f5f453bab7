#include "push/push_handler.h"

#include <nlohmann/json.hpp>

#include "push/secret_json.h"
#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/log.h"

namespace zelvik::push {

namespace {

using json = nlohmann::json;

}  // namespace

std::string notification_event_script(const std::string& body_json) {
  SecretString literal(secret_json_literal(body_json));
  return "try { window.dispatchEvent(new CustomEvent('desktopFCMNotification', { detail: " +
         literal.str() + " })); } catch (e) {}";
}

void handle_push_message(const PushHost& host, std::string_view content) {
  json payload;
  json body;
  // The decrypted message is wiped whichever way the handling ends.
  struct Wipe {
    json& a;
    json& b;
    ~Wipe() {
      wipe_json_strings(a);
      wipe_json_strings(b);
    }
  } wipe_on_exit{payload, body};
  auto parsed = parse_json_bounded(content);
  if (!parsed) {
    log::warn(kFcmTarget,
              "[FCM Desktop] Failed to parse push payload as JSON: " + parsed.error_text());
    return;
  }
  payload = std::move(*parsed);

  body = payload.is_object() && payload.contains("data") ? payload["data"] : payload;
  if (payload.is_object() && body.is_object()) {
    auto n = payload.find("notification");
    if (n != payload.end() && n->is_object()) {
      for (const char* key : {"title", "body"}) {
        if (!body.contains(key) && n->contains(key)) body[key] = (*n)[key];
      }
    }
  }

  if (body.is_object()) {
    auto code = body.find("code_message");
    if (code != body.end() && code->is_string()) {
      const auto& c = code->get_ref<const std::string&>();
      if (c == "employee_drive_access_revoked") {
        if (host.clear_viettel_token) (void)host.clear_viettel_token();
      } else if (c == "invoice_access_changed" || c == "invoice_access_revoked" ||
                 c == "invoice_token_grant") {
        log::info(kFcmTarget,
                  "[FCM Desktop] Viettel access changed; invalidating RAM and notifying UI");
        if (host.clear_viettel_token) {
          if (auto r = host.clear_viettel_token(); !r) {
            log::warn(kFcmTarget,
                      "[FCM Desktop] Failed to clear shared Viettel token: " + r.error_text());
          }
        }
        if (c == "invoice_token_grant") return;
      }
    }
  }

  log::info(kFcmTarget, "[FCM Desktop] Message received, forwarding to webview");
  if (!host.post_to_main && !host.eval_in_main) return;
  SecretString text(dump_valid_utf8(body));
  SecretString script(notification_event_script(text.str()));
  if (host.post_to_main) {
    host.post_to_main(std::move(script));
    return;
  }
  report_notification_dispatch(host.eval_in_main(script.str()));
}

void report_notification_dispatch(const std::optional<Result<void>>& outcome) {
  if (outcome && !*outcome) {
    log::warn(kFcmTarget,
              "[FCM Desktop] Failed to dispatch notification event: " + outcome->error_text());
  }
}

}  // namespace zelvik::push
