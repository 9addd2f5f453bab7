#include "viettel/session.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <limits>

#include "viettel/log.h"
#include "viettel/login.h"

namespace zelvik::viettel {

namespace {

std::atomic<std::uint64_t> g_generation{0};
constexpr std::int64_t kMaxLeaseSeconds = 86400;

}  // namespace

namespace detail {

PoisonMutex& session_mutex() {
  static PoisonMutex* m = new PoisonMutex();
  return *m;
}

std::optional<ViettelRamSession>& session_slot() {
  static auto* s = new std::optional<ViettelRamSession>();
  return *s;
}

}  // namespace detail

std::uint64_t session_generation() { return g_generation.load(); }

Result<void> clear_session() {
  return with_session([](std::optional<ViettelRamSession>& slot) {
    g_generation.fetch_add(1);
    slot.reset();  // credentials and token wipe themselves
  });
}

Result<ViettelStatus> read_viettel_status() {
  return with_session([](std::optional<ViettelRamSession>& slot) -> Result<ViettelStatus> {
    ViettelStatus s;
    if (slot) {
      s.mst = slot->credentials.mst.str();
      s.has_token = MonoClock::now() < slot->token_expires &&
                    (slot->owner_entered || (slot->lease && slot->lease->in_force()));
    }
    return s;
  });
}

nlohmann::ordered_json viettel_status_json(const ViettelStatus& s) {
  nlohmann::ordered_json j;
  j["has_token"] = s.has_token;
  j["mst"] = s.mst;
  j["expires_at"] = s.expires_at;
  return j;
}

std::string write_viettel_status(const ViettelStatus& s) {
  return viettel_status_json(s).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> store_ram_session(std::uint64_t generation, std::optional<ViettelRamSession> session) {
  return with_session([&](std::optional<ViettelRamSession>& slot) -> Result<void> {
    if (g_generation.load() != generation) return Error{kSessionReset};
    slot = std::move(session);
    return {};
  });
  // `session`, when refused, is released here with its secrets wiped.
}

Result<void> check_session_generation(std::uint64_t generation) {
  if (g_generation.load() != generation) return Error{kSessionReset};
  return {};
}

bool ram_session_valid(const ViettelRamSession& s, const Context& context) {
  return !s.owner_entered && s.owner_email == context.owner_email.str() &&
         s.deployment_id == context.deployment_id.str() && s.lease && s.lease->in_force();
}

bool ram_session_matches(const std::optional<ViettelRamSession>& s, const GrantBinding& b,
                         const Context& context) {
  if (!s) return false;
  return s->caller == b.email && s->owner_email == context.owner_email.str() &&
         s->deployment_id == context.deployment_id.str() && s->revision == b.revision &&
         s->grant_id == b.grant_id && MonoClock::now() < s->token_expires;
}

Result<SessionLease> grant_session_ttl(std::int64_t server_now, std::int64_t expires_at,
                                       const RequestStart& start) {
  std::int64_t seconds = kMaxLeaseSeconds;
  if (expires_at != 0) {
    if (expires_at <= server_now) {
      return Error{"VIETTEL_DEVICE_NOT_AUTHORIZED: Quyền thiết bị đã hết hạn"};
    }
    std::int64_t diff = 0;
    if (__builtin_sub_overflow(expires_at, server_now, &diff)) {
      diff = std::numeric_limits<std::int64_t>::max();
    }
    seconds = diff < kMaxLeaseSeconds ? diff : kMaxLeaseSeconds;
  }
  return SessionLease{start.wall + std::chrono::seconds(seconds),
                      start.mono + std::chrono::seconds(seconds)};
}

boost::asio::awaitable<Result<std::optional<nlohmann::json>>> use_ram_session(
    const Context& context, std::uint64_t generation) {
  using Out = Result<std::optional<nlohmann::json>>;
  if (auto g = check_session_generation(generation); !g) co_return g.error();
  std::optional<Credentials> relogin;
  auto first = with_session([&](std::optional<ViettelRamSession>& slot) -> Out {
    if (!slot || !ram_session_valid(*slot, context)) return std::optional<nlohmann::json>();
    if (MonoClock::now() < slot->token_expires) {
      log_info("[Viettel] Using verified RAM session; backend verification skipped");
      return std::optional<nlohmann::json>(slot->template_value);
    }
    relogin = slot->credentials;
    return std::optional<nlohmann::json>();
  });
  if (!first) co_return first.error();
  if (!relogin) co_return std::move(*first);

  auto pending44 = viettel_login(*relogin);
  auto login = co_await std::move(pending44);
  relogin.reset();
  if (!login) co_return login.error();
  LoginToken fresh = std::move(*login);
  co_return with_session([&](std::optional<ViettelRamSession>& slot) -> Out {
    if (g_generation.load() != generation) return Error{kSessionReset};
    if (slot && ram_session_valid(*slot, context)) {
      slot->token = std::move(fresh.token);
      slot->token_expires = fresh.expires;
      log_info("[Viettel] Renewed Viettel token; permission lease unchanged");
      return std::optional<nlohmann::json>(slot->template_value);
    }
    return std::optional<nlohmann::json>();
  });
}

namespace testing {

void poison_session_lock() { detail::session_mutex().poison(); }

void reset_session_state() {
  detail::session_mutex().clear_poison_for_tests();
  (void)with_session([](std::optional<ViettelRamSession>& slot) { slot.reset(); });
}

}  // namespace testing

}  // namespace zelvik::viettel
