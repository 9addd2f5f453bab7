#include "push/register.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>

#include "push/base64url.h"
#include "push/checkin.h"
#include "push/push_error.h"
#include "push/webpush_crypto.h"
#include "runtime/hex.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/utf8.h"

namespace zelvik::push {

namespace {

constexpr const char* kTarget = "push_client::register";
constexpr int kLegacyAttempts = 11;

// {"heartbeats": [], "version": 2} in URL-safe base64 without padding.
std::string firebase_client_header() {
  return "x-firebase-client: " + b64url_encode(R"({"heartbeats": [], "version": 2})");
}

std::string form_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

LegacyAnswer classify_legacy_answer(std::string_view body) {
  if (body.size() <= 5) return {false, "no reasons given"};
  if (body.substr(0, 6) == "token=") {
    while (body.substr(0, 6) == "token=") body.remove_prefix(6);
    // White space as Unicode has it (no-break and em spaces included).
    return {true, std::string(trim_unicode_white_space(body))};
  }
  if (body.substr(0, 6) == "Error=") return {false, std::string(body.substr(6))};
  return {false, "no reasons given"};
}

std::string random_uuid_v4() {
  std::unique_ptr<gchar, decltype(&g_free)> uuid(g_uuid_string_random(), &g_free);
  return uuid.get();
}

std::string make_x_subtype(const std::string& receiver_domain) {
  return "wp:" + receiver_domain + "#" + random_uuid_v4();
}

boost::asio::awaitable<Result<Registration>> fcm_register(const PushHttpClient& client,
                                                          const PushClientConfig& config,
                                                          const PushEndpoints& endpoints,
                                                          RegisterTiming timing) {
  // 1. Check-in.
  log::debug(kTarget, "Checking in to GCM");
  auto checkin = device_checkin(client, endpoints.checkin_host, std::nullopt);
  auto session = co_await std::move(checkin);
  if (!session) co_return session.error();

  // 2. Legacy registration.
  const std::string subtype = make_x_subtype(config.receiver_domain);
  log::debug(kTarget, "Registering to GCM");
  const std::string device = std::to_string(session->android_id);
  const SecretString auth("Authorization: AidLogin " + device + ":" +
                          std::to_string(session->security_token));
  const std::string form = "app=org.chromium.linux&X-subtype=" + form_escape(subtype) +
                           "&device=" + form_escape(device) +
                           "&sender=" + form_escape(config.sender_key);
  SecretString legacy_token;
  std::string last_reason;
  bool accepted = false;
  for (int n = 0; n < kLegacyAttempts && !accepted; ++n) {
    if (n > 0) {
      auto pause = sleep_for(timing.legacy_pause);
      co_await std::move(pause);
    }
    auto attempt_client = PushHttpClient::build(timing.legacy_timeout);
    if (!attempt_client) co_return api_request("GCM registration", attempt_client.error_text());
    HttpRequest req;
    req.url = "https://" + endpoints.register_host + "/c2dm/register3";
    req.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    req.headers.push_back(auth);
    req.body = SecretString(form);
    auto exchange = attempt_client->post(std::move(req));
    HttpOutcome outcome = co_await std::move(exchange);
    auto body = body_or_error(std::move(outcome), "GCM registration");
    if (!body) co_return body.error();
    // The answer is text: bytes that are not UTF-8 make it unreadable, like a
    // body that could not be read at all (the task retries the registration
    // later). Neither a token nor a reason of such bytes goes any further.
    if (!is_valid_utf8(body->str())) {
      co_return api_response("GCM registration", "response body is not valid UTF-8");
    }
    LegacyAnswer a = classify_legacy_answer(body->str());
    if (a.accepted) {
      legacy_token = SecretString(std::move(a.token_or_reason));
      accepted = true;
    } else {
      std::cerr << "[retry test] attempt " << n << ": " << a.token_or_reason << "\n" << std::flush;
      last_reason = std::move(a.token_or_reason);
    }
  }
  if (!accepted) co_return api_rejected("GCM registration", last_reason);

  // 3. Installation.
  log::debug(kTarget, "Getting Firebase installation token");
  SecretString fis_token;
  {
    HttpRequest req;
    req.url = "https://" + endpoints.installations_host + "/v1/projects/" + config.project_id +
              "/installations";
    req.headers.emplace_back("Content-Type: application/json");
    req.headers.emplace_back(firebase_client_header());
    req.headers.emplace_back("x-goog-api-key: " + config.api_key.str());
    req.body = SecretString(write_installation_request(config.app_id, generate_installation_id()));
    auto exchange = client.post(std::move(req));
    HttpOutcome outcome = co_await std::move(exchange);
    auto body = body_or_error(std::move(outcome), "Firebase installation");
    if (!body) co_return body.error();
    auto token = read_installation_response(body->str());
    if (!token) co_return api_response("Firebase installation", token.error_text());
    fis_token = std::move(*token);
  }

  // 4. Keys.
  log::debug(kTarget, "Calling FCM register");
  WebPushKeys keys = webpush_generate_keys();

  // 5. Web Push registration.
  SecretString fcm_token;
  {
    const std::string endpoint = endpoints.send_origin + "/fcm/send/" + legacy_token.str();
    HttpRequest req;
    req.url = "https://" + endpoints.registrations_host + "/v1/projects/" + config.project_id +
              "/registrations";
    req.headers.emplace_back("Content-Type: application/json");
    req.headers.emplace_back("x-goog-api-key: " + config.api_key.str());
    req.headers.emplace_back("x-goog-firebase-installations-auth: " + fis_token.str());
    req.body = SecretString(write_registration_request(endpoint, keys));
    auto exchange = client.post(std::move(req));
    HttpOutcome outcome = co_await std::move(exchange);
    auto body = body_or_error(std::move(outcome), "FCM Registration");
    if (!body) co_return body.error();
    auto token = read_register_response(body->str());
    if (!token) co_return api_response("FCM Registration", token.error_text());
    fcm_token = std::move(*token);
  }

  log::debug(kTarget, "Registration complete");
  Registration reg;
  reg.fcm_token = std::move(fcm_token);
  reg.gcm = *session;
  reg.keys = std::move(keys);
  co_return reg;
}

}  // namespace zelvik::push
