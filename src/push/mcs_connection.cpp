#include "push/mcs_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "push/checkin.h"
#include "push/mcs_messages.h"
#include "push/push_error.h"
#include "push/trust.h"
#include "runtime/log.h"

namespace zelvik::push {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct McsStream {
  TlsStream& tls;
  // The registration's keys, parsed once for every data message of this
  // connection (a rotation ends the connection; the next one parses the new
  // registration's keys).
  WebPushReceiver keys;
  FrameBuffer buffer;
};

// The cancellation state of the running coroutine says it lost a race.
asio::awaitable<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Runs `op` until `deadline`; none when the deadline came first. `op` must
// not throw: every failure is in its value.
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto race = std::move(op) || timer.async_wait(kNoThrow);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Reads the next frame. Bytes already read stay in the buffer when the read
// loses a race: a frame is only taken off the buffer by a read that is not
// cancelled, so nothing is lost to a deadline.
asio::awaitable<Result<McsFrame>> read_frame(McsStream& s) {
  for (;;) {
    auto was_cancelled = cancelled();
    if (co_await std::move(was_cancelled)) co_return Error{"cancelled"};
    FrameBuffer::Raw raw;
    std::string error;
    switch (s.buffer.next(raw, error)) {
      case FrameBuffer::Step::kFrame:
        co_return interpret_frame(raw.tag, std::move(raw.body), s.keys);
      case FrameBuffer::Step::kEnd:
        co_return McsFrame{EndOfStream{}};
      case FrameBuffer::Step::kError:
        co_return tcp_error(error);
      case FrameBuffer::Step::kNeedMore:
        break;
    }
    const std::size_t missing = s.buffer.bytes_needed() - s.buffer.size();
    const std::size_t want = std::max<std::size_t>(missing, 16 * 1024);
    char* area = s.buffer.prepare(want);
    auto read = s.tls.async_read_some(asio::buffer(area, want), kNoThrow);
    auto [ec, n] = co_await std::move(read);
    s.buffer.commit(n);
    if (ec == asio::error::operation_aborted) co_return Error{"cancelled"};
    const bool orderly_end = ec == asio::error::eof || ec == ssl::error::stream_truncated;
    if (ec && !orderly_end) {
      s.buffer.end();
      co_return tcp_error(ec.message());
    }
    if (n == 0) {
      s.buffer.end();
      co_return McsFrame{EndOfStream{}};
    }
  }
}

// The next frame when the buffer holds it whole (or the stream's end or an
// error is known): no read, no timer. None when more bytes are needed.
std::optional<Result<McsFrame>> buffered_frame(McsStream& s) {
  FrameBuffer::Raw raw;
  std::string error;
  switch (s.buffer.next(raw, error)) {
    case FrameBuffer::Step::kFrame:
      return interpret_frame(raw.tag, std::move(raw.body), s.keys);
    case FrameBuffer::Step::kEnd:
      return Result<McsFrame>(McsFrame{EndOfStream{}});
    case FrameBuffer::Step::kError:
      return Result<McsFrame>(tcp_error(error));
    case FrameBuffer::Step::kNeedMore:
      break;
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> write_all(TlsStream& tls, std::string bytes) {
  auto write = asio::async_write(tls, asio::buffer(bytes), kNoThrow);
  auto [ec, n] = co_await std::move(write);
  (void)n;
  if (ec) co_return tcp_error(ec.message());
  co_return Result<void>{};
}

// Steps 5 to 10: resolve, connect, handshake, login frame, version byte.
asio::awaitable<Result<void>> open_stream(TlsStream& tls, const PushEndpoints& ep,
                                          std::string login_frame) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolve = resolver.async_resolve(ep.mcs_host, std::to_string(ep.mcs_port), kNoThrow);
  auto [rec, results] = co_await std::move(resolve);
  if (rec) co_return tcp_error(rec.message());
  if (results.empty()) co_return tcp_error("could not resolve to any address");
  auto connect = asio::async_connect(tls.next_layer(), results, kNoThrow);
  auto [cec, endpoint] = co_await std::move(connect);
  (void)endpoint;
  if (cec) co_return tcp_error(cec.message());
  auto handshake = tls.async_handshake(ssl::stream_base::client, kNoThrow);
  auto [hec] = co_await std::move(handshake);
  if (hec == asio::error::eof || hec == ssl::error::stream_truncated) {
    co_return tcp_error("tls handshake eof");
  }
  if (hec) co_return tcp_error(hec.message());
  auto login = write_all(tls, std::move(login_frame));
  auto written = co_await std::move(login);
  if (!written) co_return written;
  char version = 0;
  auto read = asio::async_read(tls, asio::buffer(&version, 1), kNoThrow);
  auto [vec, n] = co_await std::move(read);
  (void)n;
  if (vec == asio::error::eof || vec == ssl::error::stream_truncated) {
    co_return tcp_error("unexpected end of file");
  }
  if (vec) co_return tcp_error(vec.message());
  co_return Result<void>{};
}

// Keeps the received ids' file at most `delay` behind.
struct IdSaver {
  const ConnectionSetup& setup;
  const std::deque<std::string>& ids;
  bool dirty = false;
  Clock::time_point due{};

  void changed() {
    if (!dirty) due = Clock::now() + setup.timing.persist_delay;
    dirty = true;
  }
  void flush() {
    if (dirty && setup.save_ids) setup.save_ids(ids);
    dirty = false;
  }
};

asio::awaitable<Result<void>> connection(const ConnectionSetup& setup,
                                         const Registration& registration,
                                         std::deque<std::string>& ids, IdSaver& saver) {
  const auto& t = setup.timing;
  // 1-2. Check-in with the stored identity; its answer logs this connection in.
  std::optional<PushHttpClient> own;
  if (!setup.checkin_client) {
    auto built = PushHttpClient::build(t.http_timeout);
    if (!built) co_return api_request("FCM checkin client", built.error_text());
    own = std::move(*built);
  }
  const PushHttpClient& client = setup.checkin_client ? *setup.checkin_client : *own;
  auto checkin = device_checkin(client, setup.endpoints.checkin_host, registration.gcm);
  auto session = co_await std::move(checkin);
  if (!session) co_return session.error();
  // 3. The ids as they are now.
  const std::deque<std::string> snapshot = ids;

  // 4-11. Connect phase under one deadline.
  const auto connect_deadline = Clock::now() + t.connect;
  if (!valid_server_name(setup.endpoints.mcs_host)) {
    co_return api_error("name resolution", "unable to resolve google talk host name");
  }
  auto roots = push_roots();
  if (!roots) co_return tcp_error(roots.error_text());
  ssl::context tls_ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls_ctx.native_handle(), TLS1_2_VERSION);
  (*roots)->add_to(SSL_CTX_get_cert_store(tls_ctx.native_handle()));
  tls_ctx.set_verify_mode(ssl::verify_peer);
  TlsStream tls(co_await asio::this_coro::executor, tls_ctx);
  tls.set_verify_callback(ssl::host_name_verification(setup.endpoints.mcs_host));
  boost::system::error_code addr_ec;
  asio::ip::make_address(setup.endpoints.mcs_host, addr_ec);
  if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), setup.endpoints.mcs_host.c_str());

  std::string frame =
      encode_login_frame(build_login_request(*session, snapshot, setup.login_domain));
  auto open = open_stream(tls, setup.endpoints, std::move(frame));
  auto opened = until(std::move(open), connect_deadline);
  auto opened_r = co_await std::move(opened);
  if (!opened_r) co_return tcp_error("FCM connection timeout");
  if (!*opened_r) co_return opened_r->error();
  McsStream s{tls, WebPushReceiver(registration.keys), FrameBuffer{}};

  // 12. Login.
  auto first = until(read_frame(s), Clock::now() + t.login);
  auto first_r = co_await std::move(first);
  if (!first_r) co_return tcp_error("FCM login timeout");
  if (!*first_r) co_return first_r->error();
  {
    McsFrame& f = first_r->value();
    if (std::holds_alternative<EndOfStream>(f)) co_return tcp_error("FCM closed before login");
    auto* other = std::get_if<OtherFrame>(&f);
    if (!other || other->tag != kLoginResponseTag) {
      co_return api_error("MCS login", "unexpected response");
    }
  }
  log::info(kFcmTarget, "[FCM Desktop] MCS login accepted; receiver connected");

  // 13-16. Receiving.
  auto idle_deadline = Clock::now() + t.idle;
  for (;;) {
    const bool persist_first = saver.dirty && saver.due < idle_deadline;
    if (persist_first && Clock::now() >= saver.due) {
      saver.flush();
      continue;
    }
    // Frames that arrived together are taken off the buffer without a race
    // against a timer each; only a wait for bytes races the deadline.
    std::optional<Result<McsFrame>> got = buffered_frame(s);
    if (!got) {
      auto wait = until(read_frame(s), persist_first ? saver.due : idle_deadline);
      std::optional<Result<McsFrame>> read = co_await std::move(wait);
      got = std::move(read);
      if (!got && persist_first) {
        saver.flush();
        continue;
      }
    }
    if (!got) {
      auto ping = until(write_all(tls, encode_heartbeat_ping()), Clock::now() + t.heartbeat);
      auto ping_r = co_await std::move(ping);
      if (!ping_r) co_return tcp_error("FCM heartbeat write timeout");
      if (!*ping_r) co_return *ping_r;
      auto answer = until(read_frame(s), Clock::now() + t.heartbeat);
      std::optional<Result<McsFrame>> answered = co_await std::move(answer);
      got = std::move(answered);
      if (!got) co_return tcp_error("FCM heartbeat response timeout");
    }
    if (!*got) co_return got->error();
    McsFrame& frame = got->value();
    if (std::holds_alternative<EndOfStream>(frame)) co_return Result<void>{};
    if (std::holds_alternative<PingFrame>(frame)) {
      auto ack = until(write_all(tls, encode_heartbeat_ack()), Clock::now() + t.heartbeat);
      auto ack_r = co_await std::move(ack);
      if (!ack_r) co_return tcp_error("FCM heartbeat ack timeout");
      if (!*ack_r) co_return *ack_r;
    } else if (auto* data = std::get_if<DataFrame>(&frame)) {
      if (data->persistent_id) {
        record_received_id(ids, *data->persistent_id);
        saver.changed();
      }
      if (setup.on_message) setup.on_message(data->content.str());
    } else if (auto* skipped = std::get_if<SkippedFrame>(&frame)) {
      log::warn(kFcmTarget, "[FCM Desktop] Skipped a push message: " + skipped->error);
      if (skipped->persistent_id) {
        record_received_id(ids, *skipped->persistent_id);
        saver.changed();
      }
    } else if (auto* other = std::get_if<OtherFrame>(&frame)) {
      if (other->tag == kHeartbeatAckTag) {
        log::debug(kFcmTarget, "[FCM Desktop] Heartbeat acknowledged");
      }
    }
    idle_deadline = Clock::now() + t.idle;
  }
}

}  // namespace

bool valid_server_name(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return label > 0 && host.back() != '-';
}

boost::asio::awaitable<Result<void>> run_mcs_connection(const ConnectionSetup& setup,
                                                        const Registration& registration,
                                                        std::deque<std::string>& received_ids) {
  IdSaver saver{setup, received_ids};
  Result<void> out;
  try {
    auto body = connection(setup, registration, received_ids, saver);
    Result<void> ended = co_await std::move(body);
    out = std::move(ended);
  } catch (const std::exception& e) {
    // A cancelled connection (a rotation) ends here too; its result is dropped.
    out = tcp_error(e.what());
  }
  saver.flush();
  co_return out;
}

}  // namespace zelvik::push
