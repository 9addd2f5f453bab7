#include "update/http_get.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "runtime/pem_certs.h"

namespace zelvik::update {

namespace {

constexpr long kMaxRedirects = 5;

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const GetRequest* request = nullptr;
  GetAnswer* answer = nullptr;
  CURL* curl = nullptr;
  bool too_large = false;
  bool error_status = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    // The body of a failed answer is never wanted.
    t->error_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->answer->body.size() + len > t->request->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->answer->body.append(data, len);
  return len;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  if (pem->empty()) return CURLE_OK;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const int added = add_pem_certificates(store, bio);
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Result<GetAnswer> http_get(const GetRequest& request) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"failed to create the HTTP client"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const std::string& h : {"Accept: " + request.accept}) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return Error{"failed to create the HTTP client"};
    headers.release();
    headers.reset(next);
  }
  GetAnswer answer;
  Transfer t{&request, &answer, curl.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  bool built = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(request.time_limit.count())) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(request.max_body)) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &request.extra_ca_pem) == CURLE_OK;
  if (!built) return Error{"failed to create the HTTP client"};
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) return Error{request.too_large_text};
  if (t.error_status || (rc == CURLE_OK && (answer.status < 200 || answer.status > 299))) {
    answer.body.clear();
    return answer;
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += ": " + std::string(errbuf);
    return Error{"error sending request for url (" + request.url + "): " + text};
  }
  return answer;
}

}  // namespace zelvik::update
