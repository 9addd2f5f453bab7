#include "runtime/https_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>

namespace zelvik::https {

namespace {

std::once_flag g_curl_once;

// True when libcurl's CA path is a folder of hashed certificate links (as
// update-ca-certificates keeps /etc/ssl/certs): the system's roots can then be
// looked up there one by one as a handshake needs them.
bool g_hashed_roots = false;

bool is_hashed_name(const char* name) {
  // <8 hex digits>.<digit>
  for (int i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return name[8] == '.' && name[9] >= '0' && name[9] <= '9' && name[10] == '\0';
}

bool has_hashed_roots(CURL* probe) {
  char* path = nullptr;
  if (!probe || curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) != CURLE_OK || !path) {
    return false;
  }
  DIR* dir = ::opendir(path);
  if (!dir) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (is_hashed_name(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void ensure_curl() {
  std::call_once(g_curl_once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* probe = curl_easy_init();
    g_hashed_roots = has_hashed_roots(probe);
    if (probe) curl_easy_cleanup(probe);
  });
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
  // What the head being read says so far (each head starts them anew).
  bool location = false;       // it names a Location
  bool chunked = false;        // its body comes in chunks: a declared length does not count
  std::uint64_t declared = 0;  // the Content-Length it declares
  bool declared_set = false;
  std::uint64_t body_bytes = 0;  // of the body kept or handed to the sink
  std::optional<std::string> sink_error;
  // The minimum speed: the bytes received at the start of the current
  // stretch, and when it began.
  curl_off_t speed_mark_bytes = 0;
  std::chrono::steady_clock::time_point speed_mark;
  bool too_slow = false;
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool starts_with_name(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::string_view header_value(std::string_view line, std::size_t name_size) {
  line.remove_prefix(name_size);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Notes what a header line of the head being read says.
void note_header(Transfer& t, std::string_view line) {
  if (starts_with_name(line, "http/")) {
    t.location = t.chunked = t.declared_set = false;
    t.declared = 0;
  } else if (starts_with_name(line, "location:")) {
    t.location = true;
  } else if (starts_with_name(line, "transfer-encoding:")) {
    std::string value(header_value(line, 18));
    for (char& c : value) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    t.chunked = t.chunked || value.find("chunked") != std::string::npos;
  } else if (starts_with_name(line, "content-length:")) {
    const std::string_view value = header_value(line, 15);
    std::uint64_t n = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    if (digits) {
      t.declared = n;
      t.declared_set = true;
    }
  }
}

// A final head is complete: its status is judged first, then the length it
// declares. False ends the exchange here, its body never read.
bool judge_head(Transfer& t, long status) {
  // A redirect that libcurl is going to follow: the head that counts comes later.
  if (t.options->max_redirects > 0 && status >= 300 && status <= 399 && t.location) return true;
  if (!is_success(status) && !t.request->read_error_body) {
    t.stopped_at_head = true;
    return false;
  }
  if (t.options->refuse_declared_oversize && t.declared_set && !t.chunked &&
      t.declared > t.options->max_body) {
    t.too_large = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  note_header(*t, std::string_view(data, len));
  // The blank line that ends a head; 1xx heads are followed by another.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    const long status = response_code(t->curl);
    if (status >= 200) {
      t->head_done = true;
      // Anything but the line's own length makes libcurl end the exchange.
      if (!judge_head(*t, status)) return 0;
    }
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
  if (t->body_bytes + len > t->options->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const bool first = t->body_bytes == 0;
  t->body_bytes += len;
  // The length the head declared (a chunked body declares none).
  const std::int64_t declared =
      t->declared_set && !t->chunked && t->declared <= static_cast<std::uint64_t>(INT64_MAX)
          ? static_cast<std::int64_t>(t->declared)
          : -1;
  if (t->request->body_sink) {
    auto taken = t->request->body_sink(std::string_view(data, len), declared);
    if (!taken) {
      t->sink_error = taken.error_text();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  std::string& body = t->out->body;
  // Room for the whole declared body at once (never past the cap); without a
  // declared length the buffer doubles.
  if (first && declared > 0) {
    body.reserve(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(declared), t->options->max_body));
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

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->abort && t->request->abort->load()) return 1;
  const auto& floor = t->options->min_speed;
  if (floor.bytes_per_second == 0) return 0;
  // Each stretch that brings its share starts the next one; a stretch of
  // `over` without it ends the exchange. libcurl calls back at least once a
  // second while nothing arrives.
  const auto now = std::chrono::steady_clock::now();
  const auto share = static_cast<curl_off_t>(floor.bytes_per_second * floor.over.count());
  if (received < t->speed_mark_bytes || received - t->speed_mark_bytes >= share) {
    t->speed_mark_bytes = received;
    t->speed_mark = now;
  } else if (now - t->speed_mark >= floor.over) {
    t->too_slow = true;
    return 1;
  }
  return 0;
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
  if (!o.user_agent.empty()) {
    ok = ok && set(curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str()));
  }
  if (o.ignore_proxy_settings) ok = ok && set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  if (g_hashed_roots) {
    // The system's roots are looked up in the hashed folder as the handshake
    // needs them (as the curl tool does), instead of parsing the whole bundle
    // of about 140 certificates at every handshake (20 to 30 ms each). The
    // roots trusted are the same: update-ca-certificates makes both.
    ok = ok && set(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
  }
  if (o.extra_roots) {
    // A CA store that libcurl keeps for later handshakes never receives them.
    ok = ok && set(curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L)) &&
         set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx)) &&
         set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t));
  }
  if (r.abort || o.min_speed.bytes_per_second > 0) {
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

namespace {

// One exchange's own parts, kept on the handle until it ends: the header
// list, the callbacks' state and libcurl's error buffer.
struct Prepared {
  std::unique_ptr<curl_slist, SlistFree> headers;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Resets the handle and sets every option of `request`; false (and the
// handle reset again) when a header line or an option was refused.
bool prepare(CURL* curl, const ClientOptions& options, const Request& request, Response& out,
             Prepared& p) {
  // Every option is set anew; the handle keeps its connections and caches.
  curl_easy_reset(curl);
  bool built = true;
  for (const auto& h : request.headers) {
    built = built && is_header_line(h.str());
    if (curl_slist* next = curl_slist_append(p.headers.get(), h.str().c_str())) {
      p.headers.release();
      p.headers.reset(next);
    } else {
      built = false;
    }
  }
  // Never wait for a "100 Continue" before sending a body.
  if (curl_slist* next = curl_slist_append(p.headers.get(), "Expect:")) {
    p.headers.release();
    p.headers.reset(next);
  } else {
    built = false;
  }
  p.t = Transfer{};
  p.t.curl = curl;
  p.t.request = &request;
  p.t.options = &options;
  p.t.out = &out;
  p.t.speed_mark = std::chrono::steady_clock::now();
  if (!built || !set_options(curl, options, request, p.headers.get(), p.t, p.errbuf)) {
    out.failure = Failure::kBadRequest;
    curl_easy_reset(curl);
    return false;
  }
  return true;
}

// What the exchange's end means, from libcurl's result and the callbacks'.
void conclude(CURL* curl, CURLcode rc, const Request& request, Prepared& p, Response& out) {
  out.status = response_code(curl);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    out.detail = p.errbuf;
  }
  if (p.t.too_large) {
    out.failure = Failure::kTooLarge;
  } else if (p.t.too_slow) {
    out.failure = Failure::kTooSlow;
  } else if (p.t.sink_error) {
    out.failure = Failure::kSink;
    out.error = *p.t.sink_error;
  } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && out.status >= 300 && out.status <= 399) {
    // Only https is allowed, so the redirect went elsewhere.
    out.failure = Failure::kRedirectRefused;
  } else if (p.t.stopped_at_head ||
             (rc == CURLE_OK && !request.read_error_body && !is_success(out.status))) {
    out.failure = Failure::kErrorStatus;
  } else if (!p.t.head_done) {
    out.failure = Failure::kNoAnswer;
  } else if (rc != CURLE_OK) {
    out.failure = Failure::kBody;
  }
  if (out.failure != Failure::kNone) wipe(out.body);
  // Nothing of this exchange (headers, body, callbacks) stays on the handle.
  curl_easy_reset(curl);
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  ensure_curl();
  handle_ = curl_easy_init();
}

Response Client::perform(const Request& request) {
  std::lock_guard lock(mu_);
  Response out;
  CURL* curl = static_cast<CURL*>(handle_);
  if (!curl || busy_) {
    out.failure = Failure::kNoClient;
    return out;
  }
  Prepared p;
  if (!prepare(curl, options_, request, out, p)) return out;
  const CURLcode rc = curl_easy_perform(curl);
  conclude(curl, rc, request, p, out);
  return out;
}

// --- awaiting an exchange ----------------------------------------------------
//
// libcurl's multi interface tells, through its socket callback, which of its
// sockets to watch for what, and through its timer callback when to call it
// back anyway. The watches are asio waits on the caller's executor, made when
// an exchange starts and let go of (without closing the sockets, which stay
// libcurl's) when it ends; between exchanges the client remembers what
// libcurl asked for, so that a connection kept for reuse is watched again by
// the next exchange.

namespace asio = boost::asio;

namespace {
struct Exchange;
}

struct Client::Multi {
  struct Watch {
    int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
    // The socket, during an exchange only; released, never closed.
    std::unique_ptr<asio::posix::stream_descriptor> fd;
    bool reading = false;  // a wait for each direction is pending
    bool writing = false;
    unsigned generation = 0;  // waits of an older generation are stale
  };
  CURLM* multi = nullptr;
  std::map<curl_socket_t, Watch> sockets;
  Exchange* current = nullptr;

  ~Multi() {
    for (auto& [s, w] : sockets) {
      if (w.fd) (void)w.fd->release();
    }
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

void let_go(Client::Multi::Watch& w) {
  if (!w.fd) return;
  (void)w.fd->release();  // stops watching; the socket stays open
  w.fd.reset();
  w.reading = w.writing = false;
  ++w.generation;
}

struct Exchange : std::enable_shared_from_this<Exchange> {
  Exchange(asio::any_io_executor ex, std::shared_ptr<Client> c, Client::Multi* m, CURL* e)
      : executor(ex), client(std::move(c)), multi(m), easy(e), timer(ex), done(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<Client> client;  // keeps the handles alive for late callbacks
  Client::Multi* multi;
  CURL* easy;
  asio::steady_timer timer;  // libcurl's timeout
  unsigned timer_generation = 0;
  asio::steady_timer done;  // cancelled when the exchange ends; the caller waits on it
  bool started = false;
  bool finished = false;
  bool watch_failed = false;
  CURLcode result = CURLE_OK;

  void start() {
    done.expires_at(asio::steady_timer::time_point::max());
    multi->current = this;
    // Connections kept from earlier exchanges that libcurl still watches; a
    // socket that can no longer be watched is forgotten.
    for (auto it = multi->sockets.begin(); it != multi->sockets.end();) {
      it = watch(it->first, it->second) ? std::next(it) : multi->sockets.erase(it);
    }
    watch_failed = false;
    if (curl_multi_add_handle(multi->multi, easy) != CURLM_OK) {
      multi->current = nullptr;
      finished = true;
      result = CURLE_FAILED_INIT;
      return;
    }
    started = true;
    // libcurl asks for a call at once for a new transfer; ask for it here
    // too, in case it found that time equal to one it gave before.
    set_timer(0);
  }

  // Waits for what libcurl wants of the socket; false (and the exchange
  // marked failed) when the socket cannot be watched.
  bool watch(curl_socket_t s, Client::Multi::Watch& w) {
    if (!w.fd) {
      auto fd = std::make_unique<asio::posix::stream_descriptor>(executor);
      boost::system::error_code ec;
      fd->assign(s, ec);
      if (ec) {
        (void)fd->release();
        watch_failed = true;
        return false;
      }
      w.fd = std::move(fd);
    }
    auto self = shared_from_this();
    const unsigned gen = w.generation;
    if ((w.what & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.fd->async_wait(asio::posix::descriptor_base::wait_read,
                       [self, s, gen](boost::system::error_code ec) {
                         self->ready(s, gen, CURL_CSELECT_IN, ec);
                       });
    }
    if ((w.what & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.fd->async_wait(asio::posix::descriptor_base::wait_write,
                       [self, s, gen](boost::system::error_code ec) {
                         self->ready(s, gen, CURL_CSELECT_OUT, ec);
                       });
    }
    return true;
  }

  void ready(curl_socket_t s, unsigned gen, int direction, boost::system::error_code ec) {
    if (finished || ec) return;
    auto it = multi->sockets.find(s);
    if (it == multi->sockets.end() || it->second.generation != gen) return;
    (direction == CURL_CSELECT_IN ? it->second.reading : it->second.writing) = false;
    act(s, direction);
    if (finished) return;
    // Wait again for what libcurl still wants of this socket.
    it = multi->sockets.find(s);
    if (it != multi->sockets.end() && it->second.generation == gen) (void)watch(s, it->second);
    check_done();
  }

  void set_timer(long ms) {
    ++timer_generation;
    timer.cancel();
    if (ms < 0) return;
    timer.expires_after(std::chrono::milliseconds(ms));
    auto self = shared_from_this();
    const unsigned gen = timer_generation;
    timer.async_wait([self, gen](boost::system::error_code ec) {
      if (ec || self->finished || gen != self->timer_generation) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
      self->check_done();
    });
  }

  void act(curl_socket_t s, int direction) {
    int running = 0;
    curl_multi_socket_action(multi->multi, s, direction, &running);
  }

  void check_done() {
    if (finished) return;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        finish(m->data.result);
        return;
      }
    }
    if (watch_failed) finish(CURLE_COULDNT_CONNECT);
  }

  // Ends the exchange (also when the caller gave up): the handle leaves the
  // multi handle, every wait ends, the caller resumes.
  void finish(CURLcode rc) {
    if (finished) return;
    finished = true;
    result = rc;
    if (started) curl_multi_remove_handle(multi->multi, easy);
    for (auto& [s, w] : multi->sockets) let_go(w);
    multi->current = nullptr;
    ++timer_generation;
    timer.cancel();
    done.cancel();
  }
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* m = static_cast<Client::Multi*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = m->sockets.find(s);
    if (it != m->sockets.end()) {
      let_go(it->second);
      m->sockets.erase(it);
    }
    return 0;
  }
  Client::Multi::Watch& w = m->sockets[s];
  if (w.what == what) return 0;
  w.what = what;
  if (w.fd) {
    // Waits for what is no longer wanted end; the new ones start below.
    boost::system::error_code ec;
    w.fd->cancel(ec);
    w.reading = w.writing = false;
    ++w.generation;
  }
  if (m->current) (void)m->current->watch(s, w);
  return 0;
}

int on_timer(CURLM*, long ms, void* user) {
  auto* m = static_cast<Client::Multi*>(user);
  if (m->current) m->current->set_timer(ms);
  return 0;
}

// Leaves the client ready for its next exchange, also when the awaiting
// coroutine is destroyed without resuming (its executor went away).
struct EndGuard {
  std::mutex& mu;
  bool& busy;
  CURL* easy;
  std::shared_ptr<Exchange> x;
  ~EndGuard() {
    if (x) {
      x->finish(CURLE_ABORTED_BY_CALLBACK);
      curl_easy_reset(easy);
    }
    std::lock_guard lock(mu);
    busy = false;
  }
};

}  // namespace

Client::~Client() {
  multi_.reset();
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

boost::asio::awaitable<Response> perform_async(std::shared_ptr<Client> client, Request request) {
  Response out;
  CURL* curl = static_cast<CURL*>(client->handle_);
  {
    std::lock_guard lock(client->mu_);
    if (!curl || client->busy_) {
      out.failure = Failure::kNoClient;
      co_return out;
    }
    if (!client->multi_) {
      auto m = std::make_unique<Client::Multi>();
      m->multi = curl_multi_init();
      if (!m->multi ||
          curl_multi_setopt(m->multi, CURLMOPT_SOCKETFUNCTION, on_socket) != CURLM_OK ||
          curl_multi_setopt(m->multi, CURLMOPT_SOCKETDATA, m.get()) != CURLM_OK ||
          curl_multi_setopt(m->multi, CURLMOPT_TIMERFUNCTION, on_timer) != CURLM_OK ||
          curl_multi_setopt(m->multi, CURLMOPT_TIMERDATA, m.get()) != CURLM_OK) {
        out.failure = Failure::kNoClient;
        co_return out;
      }
      client->multi_ = std::move(m);
    }
    client->busy_ = true;
  }
  // Declared first, dropped last: the handle points into it until it is reset.
  Prepared p;
  EndGuard guard{client->mu_, client->busy_, curl, nullptr};
  if (!prepare(curl, client->options_, request, out, p)) co_return out;
  auto ex = co_await asio::this_coro::executor;
  guard.x = std::make_shared<Exchange>(ex, client, client->multi_.get(), curl);
  std::shared_ptr<Exchange> x = guard.x;
  x->start();
  if (!x->finished) {
    auto wait = x->done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
  // Still running: the caller was cancelled.
  x->finish(CURLE_ABORTED_BY_CALLBACK);
  guard.x.reset();
  conclude(curl, x->result, request, p, out);
  co_return out;
}

}  // namespace zelvik::https
