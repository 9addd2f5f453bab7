#include "push/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "push/push_error.h"
#include "runtime/runtime.h"

namespace zelvik::push {

namespace {

constexpr std::size_t kMaxBody = 1u << 20;

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const std::atomic<bool>* abort = nullptr;
  const RootSet* roots = nullptr;
  bool head_done = false;
  bool too_large = false;
  long status = 0;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done = true;
      t->status = code;
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->body.size() + len > kMaxBody) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body.size() + len > t->body.capacity()) {
    // Grow by hand so that the old buffer is wiped, not just freed.
    std::string bigger;
    bigger.reserve(std::max(t->body.capacity() * 2, t->body.size() + len));
    bigger.assign(t->body);
    wipe(t->body);
    t->body.swap(bigger);
  }
  t->body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort->load() ? 1 : 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->roots->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// One blocking exchange.
HttpOutcome perform(const HttpRequest& req, std::chrono::milliseconds timeout, const RootSet& roots,
                    const std::atomic<bool>& abort) {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return HttpFailure{false, "failed to build the HTTP client"};
  Transfer t;
  t.curl = curl;
  t.abort = &abort;
  t.roots = &roots;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool built = true;
  for (const auto& h : req.headers) {
    for (char c : h.str()) built = built && c != '\r' && c != '\n' && c != '\0';
    if (curl_slist* next = curl_slist_append(headers, h.str().c_str())) {
      headers = next;
    } else {
      built = false;
    }
  }
  if (curl_slist* next = curl_slist_append(headers, "Expect:")) headers = next;
  const std::string& body = req.body.str();
  built =
      built && curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
          CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &t) == CURLE_OK;
  HttpOutcome out = HttpFailure{false, "failed to build the HTTP request"};
  if (built) {
    const CURLcode rc = curl_easy_perform(curl);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.too_large) text = "response body larger than 1 MiB";
    if (rc == CURLE_OK && t.head_done) {
      HttpAnswer a;
      a.status = t.status;
      a.body = SecretString(std::move(t.body));
      out = std::move(a);
    } else {
      out = HttpFailure{t.head_done, std::move(text)};
    }
  }
  wipe(t.body);
  for (curl_slist* h = headers; h; h = h->next) OPENSSL_cleanse(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Runs the exchange on the blocking pool and resumes the caller on its own
// executor. A cancellation of the caller sets the abort flag, which the
// transfer's progress callback sees.
template <class Handler>
void start_exchange(Handler handler, std::shared_ptr<const HttpRequest> req,
                    std::chrono::milliseconds timeout, std::shared_ptr<const RootSet> roots,
                    std::shared_ptr<std::optional<HttpOutcome>> out) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([abort](boost::asio::cancellation_type) { abort->store(true); });
  }
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  Runtime::get().blocking().post([abort, req, timeout, roots, out, handler = std::move(handler),
                                  work = std::move(work)]() mutable {
    try {
      out->emplace(perform(*req, timeout, *roots, *abort));
    } catch (const std::exception& e) {
      out->emplace(HttpFailure{false, e.what()});
    }
    auto ex = work.get_executor();
    boost::asio::dispatch(ex, [handler = std::move(handler)]() mutable {
      auto s = boost::asio::get_associated_cancellation_slot(handler);
      if (s.is_connected()) s.clear();
      std::move(handler)();
    });
  });
}

}  // namespace

Result<SecretString> body_or_error(HttpOutcome outcome, std::string_view api) {
  if (auto* f = std::get_if<HttpFailure>(&outcome)) {
    return f->head_received ? api_response(api, f->text) : api_request(api, f->text);
  }
  return std::move(std::get<HttpAnswer>(outcome).body);
}

Result<PushHttpClient> PushHttpClient::build(std::chrono::milliseconds timeout) {
  auto roots = push_roots();
  if (!roots) return roots.error();
  PushHttpClient c;
  c.timeout_ = timeout;
  c.roots_ = *roots;
  return c;
}

boost::asio::awaitable<HttpOutcome> PushHttpClient::post(HttpRequest request) const {
  auto req = std::make_shared<const HttpRequest>(std::move(request));
  auto out = std::make_shared<std::optional<HttpOutcome>>();
  auto init = [req, timeout = timeout_, roots = roots_, out](auto handler) {
    start_exchange(std::move(handler), req, timeout, roots, out);
  };
  auto wait = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(init), boost::asio::use_awaitable);
  co_await std::move(wait);
  if (!*out) co_return HttpFailure{false, "the request was abandoned"};
  co_return std::move(**out);
}

}  // namespace zelvik::push
