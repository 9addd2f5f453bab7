// The shell's one HTTPS client, over libcurl: HTTPS only (redirects too),
// the system CA store plus extra trusted roots when given, one time limit for
// the whole exchange, a cap on the body, header lines never carrying a line
// break, and every failure as a value (what went wrong and libcurl's own
// texts). Each subsystem keeps its own texts, limits and headers.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::https {

// Roots trusted besides the system store (a test CA, the push root set).
class CaRoots {
 public:
  // Every certificate of a PEM text (none when it holds none).
  static std::shared_ptr<const CaRoots> from_pem(std::string_view pem);
  // Every certificate of a PEM file. Fails with "cannot read the CA file P"
  // or "no certificate in the CA file P".
  static Result<std::shared_ptr<const CaRoots>> from_file(const std::string& path);
  ~CaRoots();
  CaRoots(const CaRoots&) = delete;
  CaRoots& operator=(const CaRoots&) = delete;

  bool empty() const { return certs_.empty(); }
  // Adds every certificate to a verification store; how many it took.
  int add_to(X509_STORE* store) const;

 private:
  CaRoots() = default;
  std::vector<X509*> certs_;
};

struct ClientOptions {
  std::chrono::milliseconds time_limit{0};  // of the whole exchange; 0: none
  std::uint64_t max_body = 1u << 20;        // a longer body fails (Failure::kTooLarge)
  // Also refuse, as soon as its head is complete, an answer declaring a longer
  // body (kTooLarge). The status is judged first: an error status whose body
  // is not wanted is kErrorStatus, whatever length it declares.
  bool refuse_declared_oversize = false;
  long max_redirects = 0;  // 0: a redirect is the answer; otherwise followed, to https only
  std::string user_agent;  // empty: none sent
  bool ignore_proxy_settings = false;  // never go through a proxy the environment names
  // Trusted besides the system store; a set without certificates trusts
  // nothing, so every handshake fails.
  std::shared_ptr<const CaRoots> extra_roots;
  // When bytes_per_second is set: an exchange during which fewer than
  // bytes_per_second * over bytes arrive in any stretch of `over` ends
  // (Failure::kTooSlow).
  struct MinSpeed {
    std::uint64_t bytes_per_second = 0;
    std::chrono::seconds over{0};
  } min_speed;
};

enum class Method { kGet, kPost };

struct Request {
  std::string url;
  Method method = Method::kGet;
  // "Name: value" lines sent in this order ("Name:" alone removes a header
  // libcurl would add); zeroed once the exchange is over.
  std::vector<SecretString> headers;
  std::string_view body;  // sent as is with kPost; must outlive the exchange
  // false: an answer outside 200-299 ends as soon as its head is complete,
  // its body never waited for nor read (a redirect that is followed is not
  // the answer).
  bool read_error_body = true;
  // When set, the exchange stops within a second of it turning true.
  const std::atomic<bool>* abort = nullptr;
  // When set, the body of a 200-299 answer goes here instead of into
  // Response::body: each piece in order while the rest is still arriving (a
  // download is written out and hashed as it comes in), with the length the
  // head declared (-1 when it declared none). Never sees bytes beyond
  // max_body, nor the body of a redirect that is followed. A failure it
  // returns ends the exchange (Failure::kSink).
  std::function<Result<void>(std::string_view piece, std::int64_t declared)> body_sink;
};

enum class Failure {
  kNone,
  kNoClient,     // libcurl could not make a handle
  kBadRequest,   // a header line holds CR, LF or NUL, or libcurl refused an option: nothing sent
  kNoAnswer,     // no whole final response head (connection, TLS, time limit, abort)
  kErrorStatus,  // an answer outside 200-299 ended at its head (read_error_body false)
  kTooLarge,     // the body was longer than max_body
  kBody,         // the head arrived, the body could not be read whole
  kTooSlow,      // less arrived than ClientOptions::min_speed asks
  kSink,         // the body sink refused a piece (its text in Response::error)
  kRedirectRefused,  // a redirect to another scheme than https
};

struct Response {
  Failure failure = Failure::kNone;
  long status = 0;     // the last response code libcurl saw; 0 when none
  std::string body;    // zeroed when dropped: it may hold tokens
  std::string error;   // libcurl's text for its result when the exchange failed
                       // (kSink: the sink's text)
  std::string detail;  // libcurl's error buffer: more about the failure, or empty

  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  ~Response() { wipe(body); }
};

// One client keeps one libcurl handle, and with it the connections it made,
// for the exchanges that follow. Exchanges run one at a time: a blocking call
// from another thread waits for the one in progress; an exchange started
// while one of perform_async is in progress fails at once (kNoClient).
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking: call it on the blocking pool.
  Response perform(const Request& request);

  // What perform_async drives: libcurl's multi handle, the sockets it asked
  // to watch, the exchange in progress.
  struct Multi;

 private:
  friend boost::asio::awaitable<Response> perform_async(std::shared_ptr<Client>, Request);
  ClientOptions options_;
  std::mutex mu_;
  void* handle_ = nullptr;        // CURL*
  bool busy_ = false;             // an exchange of perform_async is in progress (under mu_)
  std::unique_ptr<Multi> multi_;  // made by the first perform_async
};

// Process-wide TLS set-up of the client's library: call it once, before any
// other thread exists (a client otherwise does it on first use).
void init_process();

// Runs the exchange on the caller's own executor with libcurl's multi
// interface: the client's sockets and libcurl's timer are waited on there,
// and no other thread takes part (but libcurl's own resolver thread for a
// host name other than an IP literal or localhost). The bounds are those of
// perform(). Cancelling the caller ends the exchange at once (kNoAnswer or
// kBody, "Operation was aborted by an application callback"); so does
// destroying the awaiting coroutine.
boost::asio::awaitable<Response> perform_async(std::shared_ptr<Client> client, Request request);

}  // namespace zelvik::https
