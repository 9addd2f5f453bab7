#include "signin/picker_flow.h"

#include <algorithm>
#include <memory>

#include "build_config.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "signin/browser_open.h"
#include "signin/form_url.h"
#include "signin/sign_in.h"

namespace zelvik::drive_picker {

using auth::CancelFlag;
using auth::FormPairs;
using auth::LoopbackServer;

namespace {

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "host", "host:port" or "[v6]:port" → the host alone, lower-case.
std::string host_of(std::string_view configured) {
  std::string_view host = configured;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return ascii_lower(std::string(host));
}

PickerResult failed(std::string_view message, std::string_view error_code) {
  return PickerResult{std::nullopt, false, std::string(message), std::string(error_code)};
}

}  // namespace

std::string picker_bind_address() { return "127.0.0.1:" + std::to_string(kPickerPort); }

std::vector<std::string> PickerOptions::default_picker_hosts() {
  return {host_of(ZELVIK_WEBAPP_HOST), host_of(ZELVIK_PICKER_HOST)};
}

nlohmann::ordered_json to_json(const PickerResult& r) {
  auto text = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["selected_ids"] = text(r.selected_ids);
  j["cancelled"] = r.cancelled;
  j["error"] = text(r.error);
  j["error_code"] = text(r.error_code);
  return j;
}

std::string picker_callback_page() {
  std::string page = "<!DOCTYPE html><html><meta charset=\"UTF-8\"><body>";
  page += "<h2>Đã nhận kết quả chọn file.</h2>";
  page += "<p>Bạn có thể quay lại Zelvik và đóng tab này.</p>";
  page += "<a href=\"";
  page += auth::kReturnLink;
  page += "\">Quay lại Zelvik</a><script>window.location.href='";
  page += auth::kReturnLink;
  page += "';</script></body></html>";
  return page;
}

std::string with_picker_state(const boost::urls::url_view_base& url, std::string_view nonce) {
  FormPairs pairs;
  for (auto& p : auth::query_pairs(url)) {
    if (p.first != "picker_state") pairs.push_back(std::move(p));
  }
  pairs.emplace_back("picker_state", std::string(nonce));
  boost::urls::url rebuilt(url);
  rebuilt.set_encoded_query(auth::encode_form(pairs));
  return std::string(rebuilt.buffer());
}

std::variant<PickerSession, PickerError> start_drive_picker(std::string_view picker_url,
                                                            const PickerOptions& options) {
  // 1-2. Only the picker page on one of the two allowed hosts, over https.
  // Scheme, host and path are compared as the URL parser normalises them
  // ("HTTPS://HOST/a/../drive_picker.html" is the picker page), and the page
  // is opened at that normal form.
  auto parsed = auth::parse_url(picker_url);
  if (!parsed) return PickerError{std::string(text::kUrlInvalid), std::string(code::kUrlInvalid)};
  const boost::urls::url url = auth::normalized_url(*parsed);
  std::string host = ascii_lower(std::string(url.host()));
  bool allowed_host = url.has_authority() &&
                      std::find(options.allowed_hosts.begin(), options.allowed_hosts.end(), host) !=
                          options.allowed_hosts.end();
  if (url.scheme() != "https" || !allowed_host || url.encoded_path() != kPickerPath) {
    return PickerError{std::string(text::kUrlUnsupported), std::string(code::kUrlInvalid)};
  }

  // 3. The slot of this process.
  auto claim = auth::active_picker_cancel().claim();
  if (auto* failure = std::get_if<auth::ClaimFailure>(&claim)) {
    if (*failure == auth::ClaimFailure::poisoned) {
      return PickerError{std::string(text::kInternal), std::string(code::kInternal)};
    }
    return PickerError{std::string(text::kSessionBusy), std::string(code::kBusy)};
  }
  auto& claimed = std::get<auth::Claimed>(claim);
  auth::SessionGuard guard = std::move(claimed.guard);

  // 4. The port: another profile's picker may hold it. Releasing the guard on
  // the way out raises the new flag and empties the slot.
  auto bound = LoopbackServer::bind(options.bind_address, options.limits);
  if (auto* failure = std::get_if<auth::BindFailure>(&bound)) {
    guard.release();
    if (failure->address_in_use) {
      return PickerError{std::string(text::kPortBusy), std::string(code::kBusy)};
    }
    return PickerError{failure->text, std::string(code::kInternal)};
  }

  // 5-6. A fresh nonce in place of any picker_state the page address carried.
  std::string nonce = random_hex(32);
  std::string target = with_picker_state(url, nonce);

  // 7. The browser.
  if (!auth::open_with_default_handler(target)) {
    guard.release();
    return PickerError{std::string(text::kBrowserFailed), std::string(code::kBrowserFailed)};
  }
  return PickerSession{std::move(nonce), std::move(std::get<LoopbackServer>(bound)),
                       std::move(guard), claimed.flag, std::move(target)};
}

PickerCallbackVerdict judge_picker_callback(std::string_view method, std::string_view target,
                                            std::string_view nonce) {
  auto url = auth::parse_request_target("http://127.0.0.1", target);
  if (!url) return PickerCallbackUnreadable{};
  auto pairs = auth::query_pairs(*url);
  auto states = auth::pairs_named(pairs, "picker_state");
  auto cancelled = auth::pairs_named(pairs, "cancelled");
  auto selected = auth::pairs_named(pairs, "selected_ids");
  bool valid =
      method == "GET" && auth::normalized_url(*url).encoded_path() == "/callback" &&
      states.size() == 1 && states[0].second == nonce && cancelled.size() == 1 &&
      (cancelled[0].second == "true" ||
       (cancelled[0].second == "false" && selected.size() == 1 && !selected[0].second.empty()));
  if (!valid) return PickerCallbackRefused{};
  if (cancelled[0].second == "true") {
    return PickerResult{std::nullopt, true, std::nullopt, std::nullopt};
  }
  return PickerResult{std::move(selected[0].second), false, std::nullopt, std::nullopt};
}

std::variant<PickerResult, std::string> wait_for_picker_callback(
    LoopbackServer server, std::string nonce, CancelFlag cancel,
    std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auth::is_raised(cancel))
      return PickerResult{std::nullopt, true, std::nullopt, std::nullopt};
    if (std::chrono::steady_clock::now() - start >= timeout) return std::string(text::kTimedOut);
    auto received = server.receive(kPickerSlice);
    if (!received) return received.error_text();
    if (!received->has_value()) continue;
    auth::HttpRequest& request = **received;
    auto verdict = judge_picker_callback(request.method(), request.target(), nonce);
    // A target that cannot form a URL ends the wait; the request itself is
    // answered with an empty 500 when it is dropped.
    if (std::holds_alternative<PickerCallbackUnreadable>(verdict)) {
      return std::string(text::kBadCallback);
    }
    if (std::holds_alternative<PickerCallbackRefused>(verdict)) {
      (void)request.respond(400, text::kInvalidSession);
      continue;
    }
    (void)request.respond(200, picker_callback_page(), auth::kHtmlType);
    return std::move(std::get<PickerResult>(verdict));
  }
}

namespace {

// What the wait needs, owned by the command's frame while the wait runs.
struct PickerWaitState {
  LoopbackServer server;
  std::string nonce;
  CancelFlag flag;
  std::chrono::milliseconds timeout;
};

// picker_wait_task: the blocking job that runs the wait. It holds only a
// pointer, so nothing that owns memory is copied through the coroutines that
// carry it to the blocking pool.
struct PickerWaitJob {
  PickerWaitState* state;
  std::variant<PickerResult, std::string> operator()() const {
    return wait_for_picker_callback(std::move(state->server), std::move(state->nonce), state->flag,
                                    state->timeout);
  }
};

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> request_drive_picker_with(
    std::string picker_url, PickerOptions options) {
  auto started = start_drive_picker(picker_url, options);
  if (auto* error = std::get_if<PickerError>(&started)) {
    co_return to_json(failed(error->message, error->code));
  }
  auto& session = std::get<PickerSession>(started);
  auto wait_state = std::make_unique<PickerWaitState>(
      PickerWaitState{std::move(session.server), session.nonce, session.flag, options.timeout});
  auto task = run_blocking(PickerWaitJob{wait_state.get()});
  auto waited = co_await std::move(task);
  session.guard.release();
  if (!waited) co_return waited.error();
  if (auto* error = std::get_if<std::string>(&*waited)) {
    co_return to_json(failed(*error, code::kWaitFailed));
  }
  co_return to_json(std::get<PickerResult>(*waited));
}

}  // namespace zelvik::drive_picker
