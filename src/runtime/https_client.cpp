#include "runtime/https_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>

#include "runtime/runtime.h"

namespace zelvik::https {

namespace {

std::once_flag g_curl_once;

void ensure_curl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// What the callbacks of one exchange share.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const ClientOptions* options = nullptr;
  Response* out = nullptr;
  bool head_done = false;        // a final (not 1xx) response head arrived whole
  bool stopped_at_head = false;  // an error status whose body was not wanted
  bool too_large = false;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The blank line that ends a head; 1xx heads are followed by another.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n') &&
      response_code(t->curl) >= 200) {
    t->head_done = true;
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->request->read_error_body && !is_success(response_code(t->curl))) {
    t->stopped_at_head = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string& body = t->out->body;
  if (body.size() + len > t->options->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (body.size() + len > body.capacity()) {
    // Grow by hand so that the old buffer is wiped, not just freed.
    std::string bigger;
    bigger.reserve(std::max(body.capacity() * 2, body.size() + len));
    bigger.assign(body);
    wipe(body);
    body.swap(bigger);
  }
  body.append(data, len);
  if (t->request->on_body_piece) t->request->on_body_piece(std::string_view(data, len));
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->abort->load() ? 1 : 0;
}

// Adds the extra roots to the store libcurl loaded the system's roots into.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return t->options->extra_roots->add_to(store) > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool is_header_line(const std::string& line) {
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

struct SlistFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* h = list; h; h = h->next) secure_zero(h->data, std::strlen(h->data));
    curl_slist_free_all(list);
  }
};

// Sets every option of one exchange on a handle just reset; false when
// libcurl refuses one.
bool set_options(CURL* c, const ClientOptions& o, const Request& r, curl_slist* headers,
                 Transfer& t, char* errbuf) {
  auto set = [](CURLcode rc) { return rc == CURLE_OK; };
  bool ok = set(curl_easy_setopt(c, CURLOPT_URL, r.url.c_str())) &&
            set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https")) &&
            set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L)) &&
            set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf)) &&
            set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L)) &&
            set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L)) &&
            set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.time_limit.count()))) &&
            set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers)) &&
            set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header)) &&
            set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t)) &&
            set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body)) &&
            set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  if (o.max_redirects > 0) {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L)) &&
         set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects)) &&
         set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  } else {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  }
  if (o.refuse_declared_oversize) {
    ok = ok &&
         set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.max_body)));
  }
  if (!o.user_agent.empty()) {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str()));
  }
  if (o.ignore_proxy_settings) ok = ok && set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  if (o.extra_roots) {
    // A CA store that libcurl keeps for later handshakes never receives them.
    ok = ok && set(curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L)) &&
         set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx)) &&
         set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t));
  }
  if (r.abort) {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L)) &&
         set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress)) &&
         set(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  }
  if (r.method == Method::kPost) {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_POST, 1L)) &&
         set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data())) &&
         set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(r.body.size())));
  }
  return ok;
}

}  // namespace

void init_process() { ensure_curl(); }

// --- trusted roots -------------------------------------------------------

std::shared_ptr<const CaRoots> CaRoots::from_pem(std::string_view pem) {
  std::shared_ptr<CaRoots> roots(new CaRoots());
  BIO* bio = pem.empty() ? nullptr : BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      roots->certs_.push_back(cert);
    }
    BIO_free(bio);
  }
  return roots;
}

Result<std::shared_ptr<const CaRoots>> CaRoots::from_file(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return Error{"cannot read the CA file " + path};
  std::shared_ptr<CaRoots> roots(new CaRoots());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    roots->certs_.push_back(cert);
  }
  BIO_free(bio);
  if (roots->empty()) return Error{"no certificate in the CA file " + path};
  return std::shared_ptr<const CaRoots>(std::move(roots));
}

CaRoots::~CaRoots() {
  for (X509* c : certs_) X509_free(c);
}

int CaRoots::add_to(X509_STORE* store) const {
  int added = 0;
  for (X509* c : certs_) {
    if (X509_STORE_add_cert(store, c) == 1) ++added;
  }
  return added;
}

// --- the client ------------------------------------------------------------

Client::Client(ClientOptions options) : options_(std::move(options)) {
  ensure_curl();
  handle_ = curl_easy_init();
}

Client::~Client() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Response Client::perform(const Request& request) {
  std::lock_guard lock(mu_);
  Response out;
  CURL* curl = static_cast<CURL*>(handle_);
  if (!curl) {
    out.failure = Failure::kNoClient;
    return out;
  }
  // Every option is set anew; the handle keeps its connections and caches.
  curl_easy_reset(curl);
  std::unique_ptr<curl_slist, SlistFree> headers;
  bool built = true;
  for (const auto& h : request.headers) {
    built = built && is_header_line(h.str());
    if (curl_slist* next = curl_slist_append(headers.get(), h.str().c_str())) {
      headers.release();
      headers.reset(next);
    } else {
      built = false;
    }
  }
  // Never wait for a "100 Continue" before sending a body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(next);
  } else {
    built = false;
  }
  Transfer t{curl, &request, &options_, &out};
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (!built || !set_options(curl, options_, request, headers.get(), t, errbuf)) {
    out.failure = Failure::kBadRequest;
    curl_easy_reset(curl);
    return out;
  }
  const CURLcode rc = curl_easy_perform(curl);
  out.status = response_code(curl);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    out.detail = errbuf;
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    out.failure = Failure::kTooLarge;
  } else if (t.stopped_at_head ||
             (rc == CURLE_OK && !request.read_error_body && !is_success(out.status))) {
    out.failure = Failure::kErrorStatus;
  } else if (!t.head_done) {
    out.failure = Failure::kNoAnswer;
  } else if (rc != CURLE_OK) {
    out.failure = Failure::kBody;
  }
  if (out.failure != Failure::kNone) wipe(out.body);
  // Nothing of this exchange (headers, body, callbacks) stays on the handle.
  curl_easy_reset(curl);
  return out;
}

// --- awaiting an exchange ----------------------------------------------------

namespace {

// Runs the exchange on the blocking pool and resumes the caller on its own
// executor. A cancellation of the caller sets the abort flag, which the
// transfer's progress callback sees.
template <class Handler>
void start_exchange(Handler handler, std::shared_ptr<Client> client,
                    std::shared_ptr<Request> request,
                    std::shared_ptr<std::optional<Response>> out) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  request->abort = abort.get();
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([abort](boost::asio::cancellation_type) { abort->store(true); });
  }
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  Runtime::get().blocking().post([abort, client, request, out, handler = std::move(handler),
                                  work = std::move(work)]() mutable {
    try {
      out->emplace(client->perform(*request));
    } catch (const std::exception& e) {
      out->emplace();
      (*out)->failure = Failure::kNoAnswer;
      (*out)->error = e.what();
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

boost::asio::awaitable<Response> perform_async(std::shared_ptr<Client> client, Request request) {
  auto req = std::make_shared<Request>(std::move(request));
  auto out = std::make_shared<std::optional<Response>>();
  auto init = [client, req, out](auto handler) {
    start_exchange(std::move(handler), client, req, out);
  };
  auto wait = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(init), boost::asio::use_awaitable);
  co_await std::move(wait);
  if (!*out) {
    Response abandoned;
    abandoned.failure = Failure::kNoAnswer;
    abandoned.error = "the request was abandoned";
    co_return abandoned;
  }
  co_return std::move(**out);
}

}  // namespace zelvik::https
