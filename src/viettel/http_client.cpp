#include "viettel/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/endpoints.h"
#include "runtime/pem_certs.h"

namespace zelvik::viettel {

namespace {

constexpr std::size_t kMaxBody = 64u << 20;  // an answer larger than this is refused

std::atomic<long long> g_time_limit_ms{45000};

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpPost* request = nullptr;
  HttpExchange* out = nullptr;
  CURL* curl = nullptr;
  bool head_done = false;
  bool stopped_at_head = false;
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // the end of a final (not 1xx) response head
      t->head_done = true;
      t->out->status = code;
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->request->read_body_of_error_status && (t->out->status < 200 || t->out->status > 299)) {
    t->stopped_at_head = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string& body = t->out->body;
  if (body.size() + len > kMaxBody) {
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
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  const std::string& file = endpoints().extra_ca_file;
  if (file.empty()) return CURLE_OK;
  BIO* bio = BIO_new_file(file.c_str(), "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const int added = add_pem_certificates(store, bio);
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool is_header_value(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::chrono::milliseconds http_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load());
}

namespace testing {
void set_http_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }
}  // namespace testing

void http_post(const HttpPost& request, HttpExchange& out) {
  ensure_curl();
  out.outcome = HttpExchange::Outcome::kNoAnswer;
  out.status = 0;
  wipe(out.body);
  for (const auto& h : request.headers) {
    if (!is_header_value(h.str())) return;  // never let CR/LF reach the request
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.outcome = HttpExchange::Outcome::kClientUnavailable;
    return;
  }
  curl_slist* headers = nullptr;
  bool built = true;
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers, h.str().c_str());
    if (!next)
      built = false;
    else
      headers = next;
  }
  for (const char* fixed : {"Expect:", "Accept:"}) {
    curl_slist* next = curl_slist_append(headers, fixed);
    if (!next)
      built = false;
    else
      headers = next;
  }
  Transfer t{&request, &out, curl};
  static const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  built = built && curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_time_limit_ms.load()) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body.size())) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK;
  if (!built) {
    out.outcome = HttpExchange::Outcome::kClientUnavailable;
  } else {
    CURLcode rc = curl_easy_perform(curl);
    if (!t.head_done) {
      out.outcome = HttpExchange::Outcome::kNoAnswer;
    } else if (t.stopped_at_head || (rc == CURLE_OK && !request.read_body_of_error_status &&
                                     (out.status < 200 || out.status > 299))) {
      out.outcome = HttpExchange::Outcome::kHead;
      wipe(out.body);
    } else if (rc != CURLE_OK || t.too_large) {
      out.outcome = HttpExchange::Outcome::kBodyFailed;
      wipe(out.body);
    } else {
      out.outcome = HttpExchange::Outcome::kComplete;
    }
  }
  for (curl_slist* h = headers; h; h = h->next) secure_zero(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace zelvik::viettel
