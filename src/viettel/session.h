// The in-memory Viettel session: one process-wide slot behind a lock, and the
// session generation that every clear advances so that a request begun before
// a clear can neither store a session nor answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "viettel/backend.h"
#include "viettel/records.h"

namespace zelvik::viettel {

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct SessionLease {
  WallClock::time_point expires_wall;
  MonoClock::time_point expires_mono;
  bool in_force() const {
    return WallClock::now() < expires_wall && MonoClock::now() < expires_mono;
  }
};

struct ViettelRamSession {
  std::string caller;
  std::string owner_email;
  std::string deployment_id;
  std::string revision;
  std::string grant_id;
  Credentials credentials;
  SecretString token;
  MonoClock::time_point token_expires;
  std::optional<SessionLease> lease;
  nlohmann::json template_value;
  bool owner_entered = false;
};

struct ViettelStatus {
  bool has_token = false;
  std::string mst;
  std::int64_t expires_at = 0;
};

struct RequestStart {
  MonoClock::time_point mono;
  WallClock::time_point wall;
};

inline constexpr const char* kSessionReset = "Viettel session was reset";
inline constexpr const char* kSessionLock = "Session lock";

Result<void> clear_session();  // clear_viettel_token's operation
Result<ViettelStatus> read_viettel_status();
std::string write_viettel_status(const ViettelStatus& s);
nlohmann::ordered_json viettel_status_json(const ViettelStatus& s);

std::uint64_t session_generation();
Result<void> store_ram_session(std::uint64_t generation, std::optional<ViettelRamSession> session);
Result<void> check_session_generation(std::uint64_t generation);
bool ram_session_valid(const ViettelRamSession& s, const Context& context);
bool ram_session_matches(const std::optional<ViettelRamSession>& s, const GrantBinding& b,
                         const Context& context);
Result<SessionLease> grant_session_ttl(std::int64_t server_now, std::int64_t expires_at,
                                       const RequestStart& start);
// The session's template when a valid leased session serves this context
// (renewing its token when only the token has expired); nothing otherwise.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> use_ram_session(
    const Context& context, std::uint64_t generation);

// Runs f(std::optional<ViettelRamSession>& slot) under the session lock;
// "Session lock" when the lock is poisoned.
template <class F>
auto with_session(F&& f);

namespace testing {
void poison_session_lock();
void reset_session_state();  // empties the slot and clears poisoning
}  // namespace testing

}  // namespace zelvik::viettel

#include "viettel/session_impl.h"
